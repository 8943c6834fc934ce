#pragma once

// An independent reader of the files the library writes: FFmpeg's
// demuxers and decoders (libavformat, libavcodec), beside libsndfile; and
// FFmpeg's ALAC encoder and CAF muxer, as another encoder's files.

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

// Writes `ints` (interleaved, each sample in the top `bits` of 32, the
// channels in the order of the file's elements) as ALAC of 16 or 24 bits
// in a CAF file, through FFmpeg's encoder and muxer; throws
// std::runtime_error with FFmpeg's reason.
void ffmpeg_write_alac(const std::filesystem::path& path, const std::vector<int>& ints,
                       int channels, int bits, int sample_rate);

} // namespace osr::test
