#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "osr/util/enum_meta.hpp"

namespace cereal {
class JSONInputArchive;
class JSONOutputArchive;
} // namespace cereal

namespace osr::util {
class json_input_archive;
} // namespace osr::util

namespace osr::audio {

// libsamplerate's converter types.
enum class resampling_type : std::int32_t {
    best = 0,   // SRC_SINC_BEST_QUALITY
    medium = 1, // SRC_SINC_MEDIUM_QUALITY
    fast = 2,   // SRC_SINC_FASTEST
};

// How the back-ends and the engine report problems.
enum class error_type : std::int32_t {
    clear = 0, // withdraws an earlier configuration error; never logged
    system = 1,
    config = 2,
    file = 3,
};

// The audio device settings. A back-end reports what it actually opened
// through the prepare callback; the engine works with that copy.
struct settings
{
    std::string device; // output device, or target file for the file back-ends
    std::int32_t channels = 2;
    std::int32_t sample_rate = 44100;
    std::int64_t buffer_size = 1024; // frames per block
    resampling_type resampling = resampling_type::fast;
    std::int32_t bit_depth = 16;
    double compression = 0.25; // libsndfile's 0..1 scale, lossy formats
    std::string input_device;
    std::int32_t in_channels = 2;    // 0 or less opens no input
    std::int64_t system_latency = 0; // input latency in frames

    friend bool operator==(const settings&, const settings&) = default;
};

// The stream sizes a back-end accepts. Blocks are allocated from them, so a
// value outside is refused before anything is sized.
inline constexpr std::int64_t max_buffer_size = std::int64_t{1} << 20;
inline constexpr std::int32_t max_stream_channels = 1024;
inline constexpr std::int64_t max_block_samples = std::int64_t{1} << 24; // channels x frames
// Up to here the limiter's 5 ms look-ahead fits its delay lines.
inline constexpr std::int32_t max_sample_rate = 384000;
// The recorder keeps a ring of recorded_blocks blocks per input channel;
// their sum is bounded as well, since a stream's start reserves them all.
inline constexpr std::int64_t recorded_blocks = 256;
inline constexpr std::int64_t max_recording_ring_samples = std::int64_t{1} << 26; // 256 MiB

// Throws std::invalid_argument "invalid audio settings: ..." naming the first
// value outside those bounds: `buffer_size` 1 to max_buffer_size,
// `sample_rate` 1 to max_sample_rate, `channels` 0 to max_stream_channels,
// `in_channels` at most max_stream_channels (0 or less opens no input), at most
// max_block_samples samples in a block of either direction, and at most
// max_recording_ring_samples in the input rings (in_channels x buffer_size x
// recorded_blocks).
void check_stream_settings(const settings& s);
bool valid_stream_settings(const settings& s) noexcept;

// Writes the ten members into the current JSON object, in declaration order,
// `resampling` by name. Throws std::runtime_error "unknown enum value" for a
// resampling value without a name.
void save(cereal::JSONOutputArchive& ar, const settings& s);

// Reads the members that the current JSON object holds, found by name in any
// order, over the values already in `s`; absent members keep them. Integers
// must be JSON integers in range, `resampling` one of the names (else
// std::runtime_error "unknown enum name"); a member of the wrong kind throws
// the JSON reader's error. `s` may hold part of the input after a failure.
// The library's archive reads numbers as their text denotes; cereal's own
// may not.
void load(util::json_input_archive& ar, settings& s);
void load(cereal::JSONInputArchive& ar, settings& s);

// The settings as one pretty-printed JSON object, for log lines.
std::string to_json(const settings& s);

// "best", "medium", "fast" and "clear", "system", "config", "file"; throw
// std::runtime_error "unknown enum value" for any other value.
const char* name(resampling_type t);
const char* name(error_type t);

} // namespace osr::audio

template <> struct osr::util::enum_meta<osr::audio::resampling_type>
{
    static constexpr std::array<std::pair<const char*, osr::audio::resampling_type>, 3> items{{
        {"best", osr::audio::resampling_type::best},
        {"medium", osr::audio::resampling_type::medium},
        {"fast", osr::audio::resampling_type::fast},
    }};
};

template <> struct osr::util::enum_meta<osr::audio::error_type>
{
    static constexpr std::array<std::pair<const char*, osr::audio::error_type>, 4> items{{
        {"clear", osr::audio::error_type::clear},
        {"system", osr::audio::error_type::system},
        {"config", osr::audio::error_type::config},
        {"file", osr::audio::error_type::file},
    }};
};
