// Imports arbitrary bytes as a legacy text document, as the document reader
// does: detection, the seed, then the import. Any outcome but a record or a
// std::exception is a fault; the time and memory limits catch imports that
// run without bound.

#include "osr/format/record_writers.hpp"
#include "osr/format/upgrade.hpp"
#include "osr/format/v1/detect.hpp"
#include "osr/format/v1/load_txt.hpp"
#include "osr/format/v3/document.hpp"
#include "osr/util/log.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

namespace {

// The document as a load would write it again.
std::string written(const osr::format::v3::arrangement& a)
{
    osr::format::v3::document_record record;
    record.version = {1, 0, 0};
    record.arrangement = a;
    return osr::format::write_document_record(
        osr::format::upgrade_v9_to_v10(osr::format::upgrade_v3_to_v9(record)));
}

// A tempo of 0 makes section lengths of 0 / 0, and a record holding NaN is
// unequal even to itself: such records are compared by their written text.
bool same(const osr::format::v3::arrangement& a, const osr::format::v3::arrangement& b)
{
    return a == b || written(a) == written(b);
}

} // namespace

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
        if (!same(osr::format::v1::load_txt(again, seed), first)) {
            std::abort();
        }
    } catch (const std::exception&) {
    }
    return 0;
}
