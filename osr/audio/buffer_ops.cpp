#include "osr/audio/buffer_ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace osr::audio {

namespace {

constexpr double pi = 3.141592653589793;

bool empty_range(frames_t count, int channels)
{
    return count.value <= 0 || channels <= 0;
}

// One step of the ramp law: toward target, never past it. A step that cannot
// reach the target (zero, NaN, or pointing away from it) lands on it at once,
// so a ramp neither stalls nor produces NaN.
float advance(float current, float target, float step)
{
    if (current == target)
        return current;
    bool up = target > current;
    if (!(up ? step > 0.f : step < 0.f))
        return target;
    float next = current + step;
    return up ? std::min(next, target) : std::max(next, target);
}

// The slope of a ramp of ramp_ms that began at `start`. When that slope is
// useless (start already at target, or a ramp shorter than one frame) the
// ramp continues from `current` instead: over the same length, or within the
// first frame.
float ramp_step(float start, float current, float target, int sample_rate, double ramp_ms)
{
    auto n = static_cast<std::int32_t>(static_cast<double>(sample_rate) * ramp_ms / 1000.0);
    if (n <= 0)
        return target > current ? std::numeric_limits<float>::infinity()
                                : -std::numeric_limits<float>::infinity();
    float step = (target - start) / static_cast<float>(n);
    bool up = target > current;
    if (up ? step > 0.f : step < 0.f)
        return step;
    return (target - current) / static_cast<float>(n);
}

// The pan law's factors for one position, apart from the frames they apply to
// so that a pan that does not move computes them once per block.
struct pan_law
{
    bool left; // at or left of the centre
    double c, s;

    explicit pan_law(double p)
    {
        p = std::clamp(p, -1.0, 1.0);
        left = p <= 0;
        double theta = left ? (p + 1) * pi * 0.5 : p * pi * 0.5;
        c = std::cos(theta);
        s = std::sin(theta);
    }

    void apply(float& l, float& r) const
    {
        double dl = l;
        double dr = r;
        if (left) {
            l = static_cast<float>(dl + dr * c);
            r = static_cast<float>(dr * s);
        } else {
            r = static_cast<float>(dr + dl * s);
            l = static_cast<float>(dl * c);
        }
    }
};

void pan_frame(double p, float& l, float& r)
{
    pan_law{p}.apply(l, r);
}

} // namespace

void interleave(const float* const* in, float* out, frames_t frames, int channels)
{
    if (empty_range(frames, channels))
        return;
    for (int c = 0; c < channels; ++c)
        for (std::int64_t i = 0; i < frames.value; ++i)
            out[i * channels + c] = in[c][i];
}

void deinterleave(const float* in, float** out, frames_t frames, int channels)
{
    deinterleave(in, out, 0, frames, channels, channels);
}

void deinterleave(const float* in, float** out, frames_t offset, frames_t frames, int channels)
{
    deinterleave(in, out, offset, frames, channels, channels);
}

void deinterleave(const float* in, float** out, frames_t offset, frames_t frames, int in_channels,
                  int out_channels)
{
    int channels = std::min(in_channels, out_channels);
    if (empty_range(frames, channels))
        return;
    for (int c = 0; c < channels; ++c) {
        float* dst = out[c] + offset.value;
        for (std::int64_t i = 0; i < frames.value; ++i)
            dst[i] = in[i * in_channels + c];
    }
}

void merge(const float* const* src, float** dst, frames_t frames, int channels)
{
    if (empty_range(frames, channels))
        return;
    for (int c = 0; c < channels; ++c)
        for (std::int64_t i = 0; i < frames.value; ++i)
            dst[c][i] = 0.5f * src[c][i] + 0.5f * dst[c][i];
}

void mix(const float* const* src, float** dst, frames_t frames, int channels)
{
    mix(src, dst, 0, frames, channels);
}

void mix(const float* const* src, float** dst, frames_t offset, frames_t count, int channels)
{
    if (empty_range(count, channels))
        return;
    for (int c = 0; c < channels; ++c) {
        const float* s = src[c] + offset.value;
        float* d = dst[c] + offset.value;
        for (std::int64_t i = 0; i < count.value; ++i)
            d[i] += s[i];
    }
}

void gain(float g, float** data, frames_t offset, frames_t count, int channels)
{
    if (empty_range(count, channels))
        return;
    for (int c = 0; c < channels; ++c) {
        float* d = data[c] + offset.value;
        for (std::int64_t i = 0; i < count.value; ++i)
            d[i] *= g;
    }
}

void zero_non_finite(float** data, frames_t count, int channels)
{
    if (empty_range(count, channels))
        return;
    constexpr float largest = std::numeric_limits<float>::max();
    for (int c = 0; c < channels; ++c) {
        float* d = data[c];
        // A comparison and a mask per sample, so the loop vectorises.
        for (std::int64_t i = 0; i < count.value; ++i)
            d[i] = std::fabs(d[i]) <= largest ? d[i] : 0.f;
    }
}

void zero(float** data, frames_t offset, frames_t count, int channels)
{
    if (empty_range(count, channels))
        return;
    for (int c = 0; c < channels; ++c)
        std::fill_n(data[c] + offset.value, count.value, 0.f);
}

void zero(float** data, frames_t count, int channels)
{
    zero(data, 0, count, channels);
}

float gain(float start, float current, float target, float** data, frames_t offset, frames_t count,
           int channels, int sample_rate, double ramp_ms)
{
    if (current == target || ramp_ms == 0) {
        gain(target, data, offset, count, channels);
        return target;
    }
    if (count.value <= 0)
        return current;
    return ramp_gain(current, target, ramp_step(start, current, target, sample_rate, ramp_ms), data,
                     offset, count, channels);
}

float ramp_gain(float current, float target, float step, float** data, frames_t offset,
                frames_t count, int channels)
{
    for (std::int64_t j = offset.value; j < offset.value + count.value; ++j) {
        for (int c = 0; c < channels; ++c)
            data[c][j] *= current;
        current = advance(current, target, step);
    }
    return current;
}

void panning(float pan, float** data, frames_t offset, frames_t count, int channels)
{
    if (channels < 2 || count.value <= 0)
        return;
    const pan_law law{pan};
    for (std::int64_t j = offset.value; j < offset.value + count.value; ++j)
        law.apply(data[0][j], data[1][j]);
}

float panning(float start, float current, float target, float** data, frames_t offset,
              frames_t count, int channels, int sample_rate, double ramp_ms)
{
    if (channels < 2)
        return target;
    if (current == target || ramp_ms == 0) {
        panning(target, data, offset, count, channels);
        return target;
    }
    if (count.value <= 0)
        return current;
    return ramp_panning(current, target, ramp_step(start, current, target, sample_rate, ramp_ms),
                        data, offset, count, channels);
}

float ramp_panning(float current, float target, float step, float** data, frames_t offset,
                   frames_t count, int channels)
{
    if (channels < 2)
        return target;
    for (std::int64_t j = offset.value; j < offset.value + count.value; ++j) {
        pan_frame(current, data[0][j], data[1][j]);
        current = advance(current, target, step);
    }
    return current;
}

std::pair<float, bool> meter(float level, const float* const* data, frames_t frames, int channels,
                             int sample_rate)
{
    float d = 0.75f / static_cast<float>(sample_rate);
    if (!data)
        return {std::max(level - d * static_cast<float>(frames.value), 0.f), false};
    if (frames.value <= 0)
        return {level, false};
    bool clipped = false;
    for (std::int64_t i = 0; i < frames.value; ++i) {
        level = std::max(level - d, 0.f);
        for (int c = 0; c < channels; ++c) {
            level = std::max(level, std::abs(data[c][i]));
            if (level > 1.0f)
                clipped = true;
        }
    }
    return {level, clipped};
}

} // namespace osr::audio
