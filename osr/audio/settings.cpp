/*
 * Checks audio settings against the stream bounds and converts them to and from JSON. Both
 * checking functions rest on one helper that describes the first bad value as text: one turns that
 * text into an exception, the other into a bool. The two load overloads share a template, so
 * either archive reads the same members, and to_json runs save on a string stream.
 */
#include "osr/audio/settings.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "osr/util/json.hpp"
#include "osr/util/json_archive.hpp"
#include "osr/util/json_optional.hpp"

namespace osr::audio {

const char* name(resampling_type t)
{
    return util::enum_to_name(t);
}
const char* name(error_type t)
{
    return util::enum_to_name(t);
}

namespace {

// The first value out of bounds, as text; empty when all are usable.
std::string stream_settings_problem(const settings& s)
{
    if (s.buffer_size < 1 || s.buffer_size > max_buffer_size)
        return fmt::format("buffer_size {} is outside 1 to {} frames", s.buffer_size,
                           max_buffer_size);
    if (s.sample_rate < 1 || s.sample_rate > max_sample_rate)
        return fmt::format("sample_rate {} is outside 1 to {} Hz", s.sample_rate, max_sample_rate);
    if (s.channels < 0 || s.channels > max_stream_channels)
        return fmt::format("channels {} is outside 0 to {}", s.channels, max_stream_channels);
    if (s.in_channels > max_stream_channels)
        return fmt::format("in_channels {} is above {}", s.in_channels, max_stream_channels);
    // The ranges were checked above, so this 64-bit product is at most 1024 x 2^20 = 2^30 and
    // cannot overflow. 16 channels of 2^20 frames give exactly 2^24 and pass; 17 fail.
    const std::int64_t widest = std::max(s.channels, s.in_channels);
    if (widest * s.buffer_size > max_block_samples)
        return fmt::format("a block of {} channels of {} frames is above {} samples", widest,
                           s.buffer_size, max_block_samples);
    // The quotient is 2^26 / 256 = 262144 samples per block over all inputs: 4 channels of 65536
    // frames just fit, 5 do not. Zero or negative in_channels opens no input and skips the test.
    if (s.in_channels > 0 &&
        s.in_channels * s.buffer_size > max_recording_ring_samples / recorded_blocks)
        return fmt::format("{} input channels of {} frames need recording rings of {} samples, "
                           "above {}",
                           s.in_channels, s.buffer_size,
                           s.in_channels * s.buffer_size * recorded_blocks,
                           max_recording_ring_samples);
    return {};
}

} // namespace

void check_stream_settings(const settings& s)
{
    if (auto problem = stream_settings_problem(s); !problem.empty())
        throw std::invalid_argument{"invalid audio settings: " + problem};
}

bool valid_stream_settings(const settings& s) noexcept
{
    // Building the text can throw, for example when memory runs out; the settings then count as
    // invalid instead of the exception ending the program at noexcept.
    try {
        return stream_settings_problem(s).empty();
    } catch (...) {
        return false;
    }
}

void save(cereal::JSONOutputArchive& ar, const settings& s)
{
    // name() runs while the arguments are built, so a resampling value without a name throws
    // before any member is written.
    ar(cereal::make_nvp("device", s.device), cereal::make_nvp("channels", s.channels),
       cereal::make_nvp("sample_rate", s.sample_rate),
       cereal::make_nvp("buffer_size", s.buffer_size),
       cereal::make_nvp("resampling", std::string{name(s.resampling)}),
       cereal::make_nvp("bit_depth", s.bit_depth), cereal::make_nvp("compression", s.compression),
       cereal::make_nvp("input_device", s.input_device),
       cereal::make_nvp("in_channels", s.in_channels),
       cereal::make_nvp("system_latency", s.system_latency));
}

namespace {

template <class Archive> void load_members(Archive& ar, settings& s)
{
    using util::load_optional_member;
    load_optional_member(ar, "device", s.device);
    load_optional_member(ar, "channels", s.channels);
    load_optional_member(ar, "sample_rate", s.sample_rate);
    load_optional_member(ar, "buffer_size", s.buffer_size);
    std::string resampling;
    // Read as text first, so s.resampling keeps its value when the member is absent or its name is
    // unknown.
    if (load_optional_member(ar, "resampling", resampling)) {
        s.resampling = util::enum_from_name_or_throw<resampling_type>(resampling);
    }
    load_optional_member(ar, "bit_depth", s.bit_depth);
    load_optional_member(ar, "compression", s.compression);
    load_optional_member(ar, "input_device", s.input_device);
    load_optional_member(ar, "in_channels", s.in_channels);
    load_optional_member(ar, "system_latency", s.system_latency);
}

} // namespace

void load(util::json_input_archive& ar, settings& s)
{
    load_members(ar, s);
}

void load(cereal::JSONInputArchive& ar, settings& s)
{
    load_members(ar, s);
}

std::string to_json(const settings& s)
{
    std::ostringstream out;
    {
        // The archive's destructor writes the closing brace, so this scope must end before the
        // text is taken.
        cereal::JSONOutputArchive ar{out};
        save(ar, s);
    }
    return out.str();
}

} // namespace osr::audio
