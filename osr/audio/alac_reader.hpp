#pragma once

// A CAF file of ALAC packets, decoded by libavcodec. libsndfile's decoder
// loses the top bits of a channel pair's second channel in every verbatim
// packet past 16 bits, which other encoders write wherever a block does not
// compress: every CAF/ALAC file is read here instead.

#include "osr/util/function_ref.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace osr::audio::detail {

// Reads up to n bytes at offset of the file; fewer only at its end (or
// where reading it failed).
using read_at_fn = util::function_ref<std::size_t(std::uint64_t, char*, std::size_t)>;

// The bytes that tell a CAF file of ALAC packets: the file header and the
// description, which comes first, up to its format.
inline constexpr std::size_t caf_alac_magic_size = 32;

// Whether the file is one, from its first caf_alac_magic_size bytes.
bool is_caf_alac(read_at_fn read_at);

// The bytes of a magic cookie read: the 'frma' and 'alac' atoms some
// writers put around the decoder's configuration, and the configuration.
inline constexpr std::size_t alac_cookie_read_size = 48;

// The packet table is read through a block of this many bytes.
inline constexpr std::size_t alac_table_block_size = 512;

// The most frames a packet may hold: the decoder's buffers grow with it.
inline constexpr std::uint32_t alac_max_packet_frames = 65536;

class alac_reader
{
public:
    // Reads the chunks of a file that is_caf_alac() tells, each header of a
    // fixed size and without allocating: its description, magic cookie, the
    // counts of its packet table and where its packets lie. Throws std::runtime_error naming the
    // file as `name` when it is cut short before them, or they are not
    // ALAC's or disagree. `read_at` and `name` outlive the reader.
    alac_reader(read_at_fn read_at, std::uint64_t size, std::string_view name);
    ~alac_reader();
    alac_reader(const alac_reader&) = delete;
    alac_reader& operator=(const alac_reader&) = delete;

    int sample_rate() const noexcept { return rate_; }
    int channels() const noexcept { return channels_; }
    // The frames its packet table counts (a table may count the whole of
    // a last packet that holds fewer).
    std::uint64_t frames() const noexcept { return valid_frames_; }

    // Decodes up to n frames of the first channel into `left` and of the
    // second into `right` (null for a file of one channel); fewer only after
    // the last packet. The first read reads the packet table and opens the
    // decoder. Throws std::runtime_error naming the file for a table or a
    // packet that is not one, and when the decoder or the table has no
    // memory (naming the bytes of the samples).
    std::size_t read(float* left, float* right, std::size_t n);

private:
    struct decoder;
    void start();
    void read_table();
    bool decode_next();
    [[noreturn]] void out_of_memory() const;

    read_at_fn read_at_;
    std::uint64_t size_;
    std::string_view name_;
    int rate_ = 0;
    int channels_ = 0;
    int bits_ = 0;
    std::uint32_t packet_frames_ = 0;
    unsigned char config_[24] = {};
    std::uint64_t packets_ = 0;
    std::uint64_t valid_frames_ = 0;
    std::uint64_t priming_ = 0;
    std::uint64_t table_at_ = 0;
    std::uint64_t table_bytes_ = 0;
    std::uint64_t data_at_ = 0;
    std::uint64_t data_bytes_ = 0;

    std::unique_ptr<decoder> decoder_;
    std::vector<std::uint32_t> packet_sizes_;
    std::vector<unsigned char> packet_;
    std::vector<unsigned char> split_; // a packet of 32-bit pairs rewritten
    std::uint64_t next_packet_ = 0;
    std::uint64_t next_offset_ = 0; // of the next packet in the data
    std::uint64_t to_skip_ = 0;     // priming frames still to drop
    std::uint64_t to_give_ = 0;     // frames the table counts still to give
    // The decoded packet's frames still to give: from `at_`, `held_` of them.
    std::size_t at_ = 0;
    std::size_t held_ = 0;
    bool started_ = false;
};

} // namespace osr::audio::detail
