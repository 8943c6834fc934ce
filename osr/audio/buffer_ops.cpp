#include "osr/audio/buffer_ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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

bool detect_avx2() noexcept
{
    __builtin_cpu_init(); // may run before the runtime's own initialisation
    return __builtin_cpu_supports("avx2");
}

// Known when the library loads, so the audio thread never waits on a first
// use.
const bool has_avx2 = detect_avx2();

// The loops below are inlined into an entry for the baseline instruction set
// (SSE2) and one for AVX2, each vectorised for its set. The lanes compute the
// same operations on the same numbers (no fused multiply-add), so both
// entries give the same bits; AVX2 takes twice the samples to a vector.
[[gnu::always_inline]] inline void add_frames(const float* s, float* d, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        d[i] += s[i];
}

void add_narrow(const float* s, float* d, std::int64_t n)
{
    add_frames(s, d, n);
}

__attribute__((target("avx2"))) void add_wide(const float* s, float* d, std::int64_t n)
{
    add_frames(s, d, n);
}

[[gnu::always_inline]] inline void pan_frames(const pan_law& law, float* l, float* r,
                                              std::int64_t n)
{
    for (std::int64_t j = 0; j < n; ++j)
        law.apply(l[j], r[j]);
}

void pan_narrow(const pan_law& law, float* l, float* r, std::int64_t n)
{
    pan_frames(law, l, r, n);
}

__attribute__((target("avx2"))) void pan_wide(const pan_law& law, float* l, float* r,
                                              std::int64_t n)
{
    pan_frames(law, l, r, n);
}

} // namespace

void interleave(const float* const* in, float* out, frames_t frames, int channels)
{
    if (empty_range(frames, channels))
        return;
    if (channels == 2) {
        // Both channels in one pass: the pairs are stored whole, by vectors.
        const float* l = in[0];
        const float* r = in[1];
        for (std::int64_t i = 0; i < frames.value; ++i) {
            out[2 * i] = l[i];
            out[2 * i + 1] = r[i];
        }
        return;
    }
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
        if (has_avx2)
            add_wide(s, d, count.value);
        else
            add_narrow(s, d, count.value);
    }
}

void gain(float g, float** data, frames_t offset, frames_t count, int channels)
{
    // A gain of 1 changes no sample (the gate of an audible track, a track
    // or master at unity).
    if (empty_range(count, channels) || g == 1.0f)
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
    float* l = data[0] + offset.value;
    float* r = data[1] + offset.value;
    if (has_avx2)
        pan_wide(law, l, r, count.value);
    else
        pan_narrow(law, l, r, count.value);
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

namespace {

template <bool SourceGain, bool Gain, int Channels>
[[gnu::always_inline]] inline void
mix_gain_pan_frames(const float* const* src, float src_gain, float** dst, std::int64_t offset,
                    std::int64_t count, float gain, const pan_law& law)
{
    const float* s[2] = {src[0], Channels == 2 ? src[1] : src[0]};
    float* d[2] = {dst[0] + offset, Channels == 2 ? dst[1] + offset : dst[0] + offset};
    for (std::int64_t j = 0; j < count; ++j) {
        float v[2];
        for (int c = 0; c < Channels; ++c) {
            float x = s[c][j];
            if constexpr (SourceGain)
                x *= src_gain;
            x = d[c][j] + x;
            if constexpr (Gain)
                x *= gain;
            v[c] = x;
        }
        if constexpr (Channels == 2)
            law.apply(v[0], v[1]);
        for (int c = 0; c < Channels; ++c)
            d[c][j] = v[c];
    }
}

template <bool SourceGain, bool Gain>
[[gnu::always_inline]] inline void
mix_gain_pan_pick(const float* const* src, float src_gain, float** dst, std::int64_t offset,
                  std::int64_t count, int channels, float gain, const pan_law& law)
{
    if (channels == 2)
        mix_gain_pan_frames<SourceGain, Gain, 2>(src, src_gain, dst, offset, count, gain, law);
    else
        mix_gain_pan_frames<SourceGain, Gain, 1>(src, src_gain, dst, offset, count, gain, law);
}

// Every variant, inlined into an entry for each instruction set as above.
[[gnu::always_inline]] inline void mix_gain_pan_any(const float* const* src, float src_gain,
                                                    float** dst, std::int64_t offset,
                                                    std::int64_t count, int channels, float gain,
                                                    const pan_law& law)
{
    const bool sg = src_gain != 1.0f, g = gain != 1.0f;
    if (sg && g)
        mix_gain_pan_pick<true, true>(src, src_gain, dst, offset, count, channels, gain, law);
    else if (sg)
        mix_gain_pan_pick<true, false>(src, src_gain, dst, offset, count, channels, gain, law);
    else if (g)
        mix_gain_pan_pick<false, true>(src, src_gain, dst, offset, count, channels, gain, law);
    else
        mix_gain_pan_pick<false, false>(src, src_gain, dst, offset, count, channels, gain, law);
}

void mix_gain_pan_narrow(const float* const* src, float src_gain, float** dst, std::int64_t offset,
                         std::int64_t count, int channels, float gain, const pan_law& law)
{
    mix_gain_pan_any(src, src_gain, dst, offset, count, channels, gain, law);
}

__attribute__((target("avx2"))) void mix_gain_pan_wide(const float* const* src, float src_gain,
                                                       float** dst, std::int64_t offset,
                                                       std::int64_t count, int channels, float gain,
                                                       const pan_law& law)
{
    mix_gain_pan_any(src, src_gain, dst, offset, count, channels, gain, law);
}

} // namespace

void mix_gain_pan(const float* const* src, float src_gain, float** dst, frames_t offset,
                  frames_t count, int channels, float gain, float pan)
{
    if (count.value <= 0 || channels < 1)
        return;
    channels = std::min(channels, 2);
    const pan_law law{pan};
    if (has_avx2)
        mix_gain_pan_wide(src, src_gain, dst, offset.value, count.value, channels, gain, law);
    else
        mix_gain_pan_narrow(src, src_gain, dst, offset.value, count.value, channels, gain, law);
}

namespace {

// The meter's recurrence, frame by frame: the reference the fast path below
// reproduces exactly.
float meter_frames(float level, float d, const float* const* data, std::int64_t from,
                   std::int64_t to, int channels, bool& clipped)
{
    for (std::int64_t i = from; i < to; ++i) {
        level = std::max(level - d, 0.f);
        for (int c = 0; c < channels; ++c) {
            level = std::max(level, std::abs(data[c][i]));
            if (level > 1.0f)
                clipped = true;
        }
    }
    return level;
}

// The level a block leaves is the largest of its samples' peaks each decayed
// to the block's end (and of the previous level decayed over the block): the
// decay step is monotonic, so it commutes with the maximum. A peak far below
// the largest one, after allowing for the rounding of the decay steps, can
// be left out, so the exact recurrence only runs from the first peak that
// may win. Whatever the samples, the result is that of meter_frames.
float meter_chunk(float level, float d, const float* l, const float* r, std::int64_t n,
                  bool& clipped)
{
    using v4 = float __attribute__((vector_size(16)));
    constexpr std::int64_t chunk = 1024;
    // Each frame's peak and its key: the peak raised by the decay it is
    // spared, which orders the peaks by what is left of them at the end.
    float peak[chunk];
    float key[chunk];
    const v4 zero{};
    const v4 one{1.f, 1.f, 1.f, 1.f};
    const v4 dv{d, d, d, d};
    v4 top = zero, best = zero, over = zero;
    v4 index{1.f, 2.f, 3.f, 4.f};
    const v4 four{4.f, 4.f, 4.f, 4.f};
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        v4 x, y;
        std::memcpy(&x, l + i, sizeof x);
        std::memcpy(&y, r + i, sizeof y);
        x = x < zero ? -x : x;
        y = y < zero ? -y : y;
        // Keeps the first operand when the second is NaN, as std::max does.
        v4 a = zero < x ? x : zero;
        a = a < y ? y : a;
        const v4 k = a + index * dv;
        std::memcpy(peak + i, &a, sizeof a);
        std::memcpy(key + i, &k, sizeof k);
        top = top < a ? a : top;
        best = best < k ? k : best;
        over = a > one ? one : over;
        index += four;
    }
    float top_s = std::max({top[0], top[1], top[2], top[3]});
    float best_s = std::max({best[0], best[1], best[2], best[3]});
    bool over_s = over[0] + over[1] + over[2] + over[3] > 0.f;
    for (; i < n; ++i) {
        float a = 0.f;
        const float x = std::abs(l[i]);
        a = a < x ? x : a;
        const float y = std::abs(r[i]);
        a = a < y ? y : a;
        peak[i] = a;
        key[i] = a + static_cast<float>(i + 1) * d;
        top_s = top_s < a ? a : top_s;
        best_s = best_s < key[i] ? key[i] : best_s;
        over_s = over_s || a > 1.0f;
    }
    const float* const channels[2] = {l, r};
    if (!(level >= 0.f) || !(top_s < 1e30f) || !(level < 1e30f))
        return meter_frames(level, d, channels, 0, n, 2, clipped);
    if (over_s || std::max(level - d, 0.f) > 1.0f)
        clipped = true;
    // Each decay step rounds by at most 2^-24 of the value, the keys by a
    // few such units: peaks whose keys fall below the best by more than
    // twice the worst error cannot be the largest at the end.
    const double bound = static_cast<double>(std::max(top_s, level)) +
                         static_cast<double>(n + 1) * static_cast<double>(d);
    const double tolerance = (2.0 * static_cast<double>(n) + 16.0) * 0x1p-24 * bound;
    const double floor =
        std::max(static_cast<double>(best_s), static_cast<double>(level)) - tolerance;
    // Every peak may have decayed to nothing: only the recurrence knows.
    if (floor <= static_cast<double>(n + 1) * static_cast<double>(d))
        return meter_frames(level, d, channels, 0, n, 2, clipped);
    std::int64_t first = 0;
    if (static_cast<double>(level) < floor) {
        while (static_cast<double>(key[first]) < floor)
            ++first;
        level = peak[first++];
    }
    for (std::int64_t j = first; j < n; ++j)
        level = std::max(std::max(level - d, 0.f), peak[j]);
    return level;
}

} // namespace

std::pair<float, bool> meter(float level, const float* const* data, frames_t frames, int channels,
                             int sample_rate)
{
    float d = 0.75f / static_cast<float>(sample_rate);
    if (!data)
        return {std::max(level - d * static_cast<float>(frames.value), 0.f), false};
    if (frames.value <= 0)
        return {level, false};
    bool clipped = false;
    if (channels != 2)
        return {meter_frames(level, d, data, 0, frames.value, channels, clipped), clipped};
    for (std::int64_t done = 0; done < frames.value;) {
        const auto n = std::min<std::int64_t>(1024, frames.value - done);
        level = meter_chunk(level, d, data[0] + done, data[1] + done, n, clipped);
        done += n;
    }
    return {level, clipped};
}

} // namespace osr::audio
