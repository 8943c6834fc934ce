// Imports arbitrary bytes as a legacy text document, as the document reader
// does: detection, the seed, then the import. Any outcome but a record or a
// std::exception is a fault; the time and memory limits catch imports that
// run without bound.

#include "osr/format/v1/detect.hpp"
#include "osr/format/v1/load_txt.hpp"
#include "osr/util/log.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        osr::util::logger()->set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;

    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    in.exceptions(std::ios::badbit);
    try {
        // Every input is imported, recognised or not, so the fuzzer reaches
        // the blocks without first finding a sections line.
        osr::format::v1::looks_like_txt(in);
        const std::uint64_t seed = osr::format::get_seed_for_stream(in);
        const auto first = osr::format::v1::load_txt(in, seed);
        std::istringstream again(std::string(reinterpret_cast<const char*>(data), size));
        if (!(osr::format::v1::load_txt(again, seed) == first)) {
            std::abort();
        }
    } catch (const std::exception&) {
    }
    return 0;
}
