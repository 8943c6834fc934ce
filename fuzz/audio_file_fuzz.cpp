// Reads arbitrary bytes as an audio file from memory: any outcome but a
// std::runtime_error or a buffer is a fault.

#include "osr/audio/audio_file.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A valid input of 64 KiB may decode to more than a gigabyte within the
    // default limit (FLAC of silence); with the sanitizers' own memory that
    // passes what the fuzzer may hold. Under this limit such an input ends
    // with its clear error, its peak well inside -rss_limit_mb.
    osr::audio::set_decode_limit(std::uint64_t{256} << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string content(reinterpret_cast<const char*>(data), size);
    try {
        const auto b = osr::audio::load_file_from_content(content);
        if (b.right.samples.size() < b.left.samples.size() ||
            b.left.sample_rate != b.right.sample_rate)
            std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
