#pragma once

#include <utility>

#include "osr/audio/frames.hpp"

// Loops over non-interleaved float channels for the audio thread: no
// allocation, no lock, no exception, no state kept between calls. The caller
// guarantees that every channel array holds the range; a count or a channel
// number of 0 or less leaves the data alone.
namespace osr::audio {

void interleave(const float* const* in, float* out, frames_t frames, int channels);
void deinterleave(const float* in, float** out, frames_t frames, int channels);
void deinterleave(const float* in, float** out, frames_t offset, frames_t frames, int channels);
void deinterleave(const float* in, float** out, frames_t offset, frames_t frames, int in_channels,
                  int out_channels);

// dst = (src + dst) / 2
void merge(const float* const* src, float** dst, frames_t frames, int channels);
// dst += src
void mix(const float* const* src, float** dst, frames_t frames, int channels);
void mix(const float* const* src, float** dst, frames_t offset, frames_t count, int channels);

void gain(float g, float** data, frames_t offset, frames_t count, int channels);
// NaN and infinite samples become 0; finite ones keep every bit.
void zero_non_finite(float** data, frames_t count, int channels);
void zero(float** data, frames_t offset, frames_t count, int channels);
void zero(float** data, frames_t count, int channels);

// Ramped gain: moves from `current` toward `target` with a slope that spans
// ramp_ms from `start`, and returns the value reached, to be passed back as
// `current` in the next block.
float gain(float start, float current, float target, float** data, frames_t offset, frames_t count,
           int channels, int sample_rate, double ramp_ms);
float ramp_gain(float current, float target, float step, float** data, frames_t offset,
                frames_t count, int channels);

// Pan law on the first two channels; p in [-1, 1], negative is left.
void panning(float pan, float** data, frames_t offset, frames_t count, int channels);
float panning(float start, float current, float target, float** data, frames_t offset,
              frames_t count, int channels, int sample_rate, double ramp_ms);
float ramp_panning(float current, float target, float step, float** data, frames_t offset,
                   frames_t count, int channels);

// The samples mix, gain and panning give in turn, in one pass: over
// [offset, offset + count) of the first `channels` (1 or 2) channels,
// dst = pan(gain * (dst + src_gain * src)), each factor skipped where it is 1
// (a pan of 0 is not skipped: the pan law moves a centred pair too).
void mix_gain_pan(const float* const* src, float src_gain, float** dst, frames_t offset,
                  frames_t count, int channels, float gain, float pan);

// Peak meter falling 0.75 of full scale per second. Returns the new level and
// whether the held level is above 1. Null data means a block without audio.
std::pair<float, bool> meter(float level, const float* const* data, frames_t frames, int channels,
                             int sample_rate);

namespace detail {
// The meter with the baseline instruction set's vectors whatever the
// processor has, so that the tests hold both widths to the same bits.
std::pair<float, bool> meter_baseline(float level, const float* const* data, frames_t frames,
                                      int channels, int sample_rate);
} // namespace detail

} // namespace osr::audio
