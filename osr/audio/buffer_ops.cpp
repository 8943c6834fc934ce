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

// `level` after `k` steps of max(level - d, 0), exactly. Inside one binade
// every float is a whole number of the same unit, so each step subtracts the
// same whole number of units: d rounded to them (unless d lies halfway
// between two, where the rounding alternates). The steps whose exact result
// stays in the binade are taken at once; one that leaves it, a tie, or a
// value too small to matter is taken as a plain step.
float decayed(float level, float d, std::int64_t k)
{
    constexpr std::int64_t scale = std::int64_t{1} << 24;
    while (k > 0 && level > 0.f) {
        int e = 0;
        std::frexp(level, &e); // level in [2^(e-1), 2^e)
        const double low = std::ldexp(1.0, e - 1);
        const double unit = std::ldexp(1.0, e - 24);
        if (static_cast<double>(d) < unit / 2)
            return level; // d is lost in the rounding: the level stays
        // In 2^-24 units: d has no bits below them once it is half a unit
        // or more, and the level is below 2^24 units.
        const auto d_scaled = static_cast<std::int64_t>(static_cast<double>(d) / unit * scale);
        const auto room = static_cast<std::int64_t>((static_cast<double>(level) - low) / unit) * scale;
        if (!(level >= 0x1p-100f) || d_scaled % scale == scale / 2 || room < d_scaled) {
            level = std::max(level - d, 0.f);
            --k;
            continue;
        }
        const std::int64_t step = (d_scaled + scale / 2) / scale;
        // A step may start where the exact result of its subtraction is still
        // at or above the binade's lowest value.
        const std::int64_t steps = std::min(k, 1 + (room - d_scaled) / (step * scale));
        level = static_cast<float>(static_cast<double>(level) -
                                   static_cast<double>(steps * step) * unit);
        k -= steps;
    }
    return k > 0 ? 0.f : level;
}

// Vectors of W floats (a dependent vector_size is not applied to an alias).
template <int W> struct float_lanes;
template <> struct float_lanes<4>
{
    typedef float type __attribute__((vector_size(16)));
};
template <> struct float_lanes<8>
{
    typedef float type __attribute__((vector_size(32)));
};
template <int W> struct int_lanes;
template <> struct int_lanes<4>
{
    typedef std::int32_t type __attribute__((vector_size(16)));
};
template <> struct int_lanes<8>
{
    typedef std::int32_t type __attribute__((vector_size(32)));
};

// A frame's peak: its louder channel, a channel that is not a number
// counting as silence, as std::max keeps its first operand then.
// The peaks of the frames from l and r on, a vector of them; written to
// `a`, so that no vector crosses a call between instruction sets.
// The magnitudes are the samples with their sign bits cleared, as
// std::abs makes them: one instruction, where a comparison and a blend
// would be three.
template <int W>
[[gnu::always_inline]] inline void peaks_at(const float* l, const float* r,
                                            typename float_lanes<W>::type& a)
{
    using v = typename float_lanes<W>::type;
    using u = typename int_lanes<W>::type;
    const v zero{};
    u x, y;
    std::memcpy(&x, l, sizeof x);
    std::memcpy(&y, r, sizeof y);
    const v mx = reinterpret_cast<v>(x & 0x7fffffff);
    const v my = reinterpret_cast<v>(y & 0x7fffffff);
    a = zero < mx ? mx : zero;
    a = a < my ? my : a;
}

[[gnu::always_inline]] inline float peak_at(const float* l, const float* r, std::int64_t i)
{
    float a = 0.f;
    const float x = std::abs(l[i]);
    a = a < x ? x : a;
    const float y = std::abs(r[i]);
    return a < y ? y : a;
}

// The largest peak, the largest key (the peak raised by the decay it is
// spared: frame i's key is its peak + (i + 1) x d, which orders the peaks by
// what is left of them at the end). A peak is above 1 exactly when the
// top is.
struct chunk_scan
{
    float top = 0.f, best = 0.f;
};

template <int W> [[gnu::always_inline]] inline chunk_scan scan_chunk(float d, const float* l,
                                                                     const float* r, std::int64_t n)
{
    using v = typename float_lanes<W>::type;
    v dv, index, step, top{}, best{};
    for (int k = 0; k < W; ++k) {
        dv[k] = d;
        index[k] = static_cast<float>(k + 1);
        step[k] = static_cast<float>(W);
    }
    std::int64_t i = 0;
    for (; i + W <= n; i += W) {
        v a;
        peaks_at<W>(l + i, r + i, a);
        const v key = a + index * dv;
        top = top < a ? a : top;
        best = best < key ? key : best;
        index += step;
    }
    chunk_scan out;
    for (int k = 0; k < W; ++k) {
        out.top = std::max(out.top, top[k]);
        out.best = std::max(out.best, best[k]);
    }
    for (; i < n; ++i) {
        const float a = peak_at(l, r, i);
        const float key = a + static_cast<float>(i + 1) * d;
        out.top = out.top < a ? a : out.top;
        out.best = out.best < key ? key : out.best;
    }
    return out;
}

// Walks the frames whose keys reach `floor` (a float at or above which a key
// may win), in order, calling f(frame).
template <int W, class F>
[[gnu::always_inline]] inline void each_candidate(float d, const float* l, const float* r,
                                                  std::int64_t from, std::int64_t n, float floor,
                                                  F&& f)
{
    using v = typename float_lanes<W>::type;
    std::int64_t i = from - from % W;
    v dv, index, step, fv;
    for (int k = 0; k < W; ++k) {
        dv[k] = d;
        index[k] = static_cast<float>(i + k + 1);
        step[k] = static_cast<float>(W);
        fv[k] = floor;
    }
    for (; i + W <= n; i += W) {
        v a;
        peaks_at<W>(l + i, r + i, a);
        const v key = a + index * dv;
        index += step;
        const auto hit = key >= fv;
        bool any = false;
        for (int k = 0; k < W; ++k)
            any = any || hit[k] != 0;
        if (!any)
            continue;
        for (int k = 0; k < W; ++k)
            if (hit[k] != 0)
                f(i + k);
    }
    for (; i < n; ++i)
        if (peak_at(l, r, i) + static_cast<float>(i + 1) * d >= floor)
            f(i);
}

// The level a block leaves is the largest of its samples' peaks each decayed
// to the block's end (and of the previous level decayed over the block): the
// decay step is monotonic, so it commutes with the maximum. A peak far below
// the largest one, after allowing for the rounding of the decay steps, can
// be left out: the level only takes the peaks that may win, and decays a
// binade at a time between them. Whatever the samples, the result is that of
// meter_frames.
template <int W>
[[gnu::always_inline]] inline float meter_chunk(float level, float d, const float* l,
                                                const float* r, std::int64_t n, bool& clipped)
{
    const chunk_scan scan = scan_chunk<W>(d, l, r, n);
    const float* const channels[2] = {l, r};
    if (!(level >= 0.f) || !(scan.top < 1e30f) || !(level < 1e30f))
        return meter_frames(level, d, channels, 0, n, 2, clipped);
    if (scan.top > 1.0f || std::max(level - d, 0.f) > 1.0f)
        clipped = true;
    // Each decay step rounds by at most 2^-24 of the value, the keys by a
    // few such units: peaks whose keys fall below the best by more than
    // twice the worst error cannot be the largest at the end.
    const double bound = static_cast<double>(std::max(scan.top, level)) +
                         static_cast<double>(n + 1) * static_cast<double>(d);
    const double tolerance = (2.0 * static_cast<double>(n) + 16.0) * 0x1p-24 * bound;
    const double floor =
        std::max(static_cast<double>(scan.best), static_cast<double>(level)) - tolerance;
    // Every peak may have decayed to nothing: only the recurrence knows.
    if (floor <= static_cast<double>(n + 1) * static_cast<double>(d))
        return meter_frames(level, d, channels, 0, n, 2, clipped);
    // The least float at or above the floor: a key is below the floor
    // exactly when it is below this.
    float threshold = static_cast<float>(floor);
    if (static_cast<double>(threshold) < floor)
        threshold = std::nextafter(threshold, std::numeric_limits<float>::infinity());
    // The previous level can win only when it reaches the floor itself;
    // otherwise the first peak that may win starts the level.
    std::int64_t at = -1; // the frame whose level `level` is
    bool started = static_cast<double>(level) >= floor;
    // No peak is above the top, so a key before this frame, short of the
    // decay it is spared, cannot reach the floor (the tolerance covers the
    // keys' rounding many times over).
    const double reach = (floor - tolerance - static_cast<double>(scan.top)) /
                         static_cast<double>(d);
    const std::int64_t from = reach > 2.0 ? std::min(n, static_cast<std::int64_t>(reach) - 2) : 0;
    each_candidate<W>(d, l, r, from, n, threshold, [&](std::int64_t j) {
        const float a = peak_at(l, r, j);
        level = started ? std::max(decayed(level, d, j - at), a) : a;
        started = true;
        at = j;
    });
    return decayed(level, d, n - 1 - at);
}

float meter_chunk_narrow(float level, float d, const float* l, const float* r, std::int64_t n,
                         bool& clipped)
{
    return meter_chunk<4>(level, d, l, r, n, clipped);
}

__attribute__((target("avx2"))) float meter_chunk_wide(float level, float d, const float* l,
                                                       const float* r, std::int64_t n,
                                                       bool& clipped)
{
    return meter_chunk<8>(level, d, l, r, n, clipped);
}

} // namespace

namespace {

std::pair<float, bool> meter_with(bool wide, float level, const float* const* data,
                                  frames_t frames, int channels, int sample_rate)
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
        level = wide ? meter_chunk_wide(level, d, data[0] + done, data[1] + done, n, clipped)
                     : meter_chunk_narrow(level, d, data[0] + done, data[1] + done, n, clipped);
        done += n;
    }
    return {level, clipped};
}

} // namespace

std::pair<float, bool> meter(float level, const float* const* data, frames_t frames, int channels,
                             int sample_rate)
{
    return meter_with(has_avx2, level, data, frames, channels, sample_rate);
}

std::pair<float, bool> detail::meter_baseline(float level, const float* const* data,
                                              frames_t frames, int channels, int sample_rate)
{
    return meter_with(false, level, data, frames, channels, sample_rate);
}

} // namespace osr::audio
