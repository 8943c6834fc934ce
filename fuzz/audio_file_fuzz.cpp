// Reads arbitrary bytes as an audio file from memory: any outcome but a
// std::runtime_error or a buffer is a fault.

#include "osr/audio/audio_file.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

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
