#pragma once

// An independent reader of the files the library writes: FFmpeg's
// demuxers and decoders (libavformat, libavcodec), beside libsndfile.

#include <filesystem>
#include <string>
#include <vector>

namespace osr::test {

struct ffmpeg_audio
{
    int channels = 0;
    int sample_rate = 0;
    // Interleaved. An integer decode fills `ints`, each sample in the top
    // bits of 32 as libsndfile's sf_readf_int reads it; a float decode
    // fills `floats`. For ALAC, in the order of the file's elements (the
    // order libsndfile reads), not in FFmpeg's order of its layout.
    std::vector<int> ints;
    std::vector<float> floats;

    long frames() const
    {
        const auto n = ints.empty() ? floats.size() : ints.size();
        return channels ? static_cast<long>(n) / channels : 0;
    }
};

// Decodes the whole file; throws std::runtime_error with FFmpeg's reason
// when it cannot be opened or a packet does not decode.
ffmpeg_audio ffmpeg_read(const std::filesystem::path& path);

} // namespace osr::test
