#pragma once

// The meter of one block of a track, shared by its track processor and its
// monitoring processor.

#include <atomic>
#include <cstdint>

#include "osr/audio/frames.hpp"

namespace osr::playback::detail {

// Frames of a block metered at a time once a sample proves not finite.
inline constexpr std::int64_t clean_chunk = 256;

// Meters the track's first `channels` (at most two) channels after gain and
// panning into `level`, and sets `clipped` when the block clipped. A sample
// that is not a finite number counts as silence, as in the master's meter:
// one infinite sample would otherwise hold the level at infinity for good.
// The audio itself is left alone (the master silences it in the mix).
void meter_track(std::atomic<float>& level, std::atomic<bool>& clipped, const float* const* data,
                 audio::frames_t frames, int channels, int sample_rate);

} // namespace osr::playback::detail
