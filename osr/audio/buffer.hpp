#pragma once

#include <algorithm>
#include <cstdint>

#include "osr/audio/frames.hpp"
#include "osr/persist/array.hpp"
#include "osr/persist/vector.hpp"

namespace osr::audio {

// One decoded channel. Copying shares the samples.
struct buffer
{
    persist::array<float> samples;
    std::int32_t sample_rate = 0;

    frames_t frames() const { return static_cast<std::int64_t>(samples.size()); }

    friend bool operator==(const buffer&, const buffer&) = default;
};

// Decoded audio as playback and the file code exchange it. The left channel's
// rate and length are those of the whole value; a mono source is one sample
// array referenced by both channels (test with is_mono, by identity).
struct stereo_buffer
{
    buffer left;
    buffer right;

    frames_t frames() const { return left.frames(); }
    std::int32_t sample_rate() const { return left.sample_rate; }
    bool empty() const { return left.samples.empty(); }
    bool is_mono() const { return left.samples.data() == right.samples.data(); }

    friend bool operator==(const stereo_buffer&, const stereo_buffer&) = default;
};

// Makes a mono stereo_buffer: both channels share the one array.
inline stereo_buffer make_mono_buffer(persist::array<float> samples, std::int32_t rate)
{
    buffer b{std::move(samples), rate};
    return stereo_buffer{b, b};
}

// The growing buffer of a recording in progress.
struct recording_buffer
{
    persist::vector<float> samples;
    std::int32_t sample_rate = 0;

    friend bool operator==(const recording_buffer&, const recording_buffer&) = default;
};

struct recording_stereo_buffer
{
    recording_buffer left;
    recording_buffer right;
    // The take has ended: these are all of its samples.
    bool ended = false;

    friend bool operator==(const recording_stereo_buffer&,
                           const recording_stereo_buffer&) = default;
};

// A recording's channels as one block each, as a decoded file's would be.
// Throws std::bad_alloc when there is no memory for the copy.
inline stereo_buffer as_one_block(const recording_stereo_buffer& recorded)
{
    auto to_array = [](const persist::vector<float>& v) {
        // Leaf by leaf into storage that is not zeroed first.
        return persist::array<float>::filled(v.size(), [&](float* out) {
            v.for_each_chunk(
                [&](const float* first, const float* last) { out = std::copy(first, last, out); });
            return v.size();
        });
    };
    return stereo_buffer{{to_array(recorded.left.samples), recorded.left.sample_rate},
                         {to_array(recorded.right.samples), recorded.right.sample_rate}};
}

} // namespace osr::audio
