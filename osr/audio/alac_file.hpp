#pragma once

// A CAF file of ALAC packets, encoded by libavcodec and framed here: the
// file header, its description (with the format flag of the depth), the
// encoder's magic cookie, the packets and, as the file closes, the packet
// table with the exact count of valid frames.

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVChannelLayout;
struct AVCodecContext;
struct AVFrame;

namespace osr::audio::detail {

// The depths the encoder writes exactly: 16 bits, and 24 bits carried in
// the top of 32-bit samples. No packaged encoder writes 20 or 32 bits.
bool is_written_alac_depth(int bits) noexcept;

// The most channels an ALAC file carries.
inline constexpr int alac_max_channels = 8;

// Frames in every packet but the last.
inline constexpr int alac_packet_frames = 4096;

// The description's format flag of ALAC's source depth (16, 20, 24 or 32
// bits).
std::uint32_t alac_format_flag(int bits) noexcept;

// The largest packet of `frames` frames: a verbatim element a channel, each
// with its frame count.
std::uint64_t alac_largest_packet(int channels, int bits, std::uint64_t frames) noexcept;

// The plane of libavcodec's `layout` (its encoder's or decoder's) that holds
// channel k of an ALAC file of `channels` channels, in the order of the
// file's elements (as libsndfile reads them); -1 when it holds none.
int alac_plane(const AVChannelLayout& layout, int channels, int k) noexcept;

class alac_file
{
public:
    // Writes the header through `io` (its write, seek and tell) at once.
    // Null when the encoder cannot be opened or the header cannot be
    // written; `error` then says why (a write's own reason is the system's,
    // which the caller's I/O keeps).
    static std::unique_ptr<alac_file> open(const SF_VIRTUAL_IO& io, void* user, int sample_rate,
                                           int channels, int bits, std::string& error) noexcept;

    ~alac_file();
    alac_file(const alac_file&) = delete;
    alac_file& operator=(const alac_file&) = delete;

    // Takes `frames` interleaved frames of integers as libsndfile's int
    // writes take them: the sample in the top `bits` of the 32. Returns the
    // frames taken; a short count is a failure that error() explains.
    sf_count_t write(const int* interleaved, sf_count_t frames) noexcept;

    // Encodes the last packet, appends the packet table and completes the
    // data chunk's size. 0 when everything was written.
    int close() noexcept;

    // Why the encoder or a write failed, or "".
    const std::string& error() const noexcept { return error_; }
    bool failed() const noexcept { return failed_; }

private:
    struct codec;
    alac_file(const SF_VIRTUAL_IO& io, void* user, int channels, int bits) noexcept;

    bool put(const void* bytes, std::size_t n) noexcept;
    bool encode_packet(bool flush) noexcept;
    bool drain(AVCodecContext* encoder, const AVFrame* sent) noexcept;
    void one_element_a_channel(const AVFrame& frame);
    void fail(std::string why) noexcept;

    SF_VIRTUAL_IO io_;
    void* user_;
    int channels_;
    int bits_;
    std::unique_ptr<codec> codec_;
    // Where each of our channels goes among the encoder's planes: the file
    // keeps the channels in their order, as ALAC's elements.
    std::vector<int> plane_of_;
    int pending_ = 0; // frames in the packet being filled
    std::uint64_t frames_ = 0;
    std::uint64_t data_bytes_ = 0;
    sf_count_t data_size_at_ = 0; // the data chunk's size field
    std::vector<std::uint32_t> packet_sizes_;
    std::vector<unsigned char> elements_; // a packet rebuilt
    std::string error_;
    bool failed_ = false;
    bool closed_ = false;
};

} // namespace osr::audio::detail
