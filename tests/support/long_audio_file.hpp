#pragma once

// Audio files written a block at a time, so that making a long one holds
// little: for the tests and benchmarks of decodes that must hold little
// beside their result. Header only, as the benchmarks use it too.

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace osr::test {

// Writes `frames` frames of `channels` channels at `rate`, the sample of
// channel c at frame i being sample(i, c); format is a libsndfile
// SF_FORMAT_* value. Throws std::runtime_error when the file cannot be
// written whole.
template <class Sample>
void write_long_audio_file(const std::filesystem::path& path, int format, int rate, int channels,
                           sf_count_t frames, Sample sample)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
    constexpr sf_count_t block = 4096;
    std::vector<float> data(static_cast<std::size_t>(block * channels));
    for (sf_count_t at = 0; at < frames; at += block) {
        const sf_count_t n = std::min(block, frames - at);
        for (sf_count_t i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c)
                data[static_cast<std::size_t>(i * channels + c)] = sample(at + i, c);
        if (sf_writef_float(f, data.data(), n) != n) {
            const std::string why = sf_strerror(f);
            sf_close(f);
            throw std::runtime_error("cannot write " + path.string() + ": " + why);
        }
    }
    if (sf_close(f) != 0)
        throw std::runtime_error("cannot finish " + path.string());
}

// Two tones, one a channel, the second wavering.
inline float two_tones(sf_count_t frame, int channel)
{
    const auto t = static_cast<float>(frame);
    return channel == 0 ? 0.5f * std::sin(0.03f * t)
                        : 0.4f * std::sin(0.011f * t + 0.5f * std::sin(0.001f * t));
}

} // namespace osr::test
