#pragma once

#include <cstdint>

#include "osr/audio/communicator.hpp"
#include "osr/audio/frames.hpp"

namespace osr::audio {

// What a real-time state receives for one block.
struct context
{
    communicator::rt_context rt;
    std::int32_t sample_rate = 0;
    std::int32_t channels = 0;
    frames_t frames;          // never above the prepared buffer_size
    float** output = nullptr; // the engine's zeroed scratch for a source, the mix for an effect
    std::int32_t in_channels = 0;
    float** input = nullptr; // null (and in_channels 0) when the back-end has no input
    double time = 0;         // engine time in seconds at the start of the block
};

} // namespace osr::audio
