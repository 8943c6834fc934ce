// The limiter's vector kernels: the lane helpers and paired recurrences its
// block loop inlines, and the span functions (exponentials, the release
// coefficients' arguments, the smoothing's steps) built for each vector
// width in limiter_kernels.cpp. Internal to the limiter.
#pragma once

#include "osr/dsp/limiter_cursors.hpp"
#include "osr/dsp/limiter_state.hpp"
#include "osr/dsp/vector_isa.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <immintrin.h>

namespace osr::dsp::limiter::detail {

// The block loop runs in spans of frames. The gains of the reductions,
// 10^(-R / 20), are computed over whole spans as vectors of two, four or
// eight lanes, the widest the processor has. The variants without fused
// multiply-adds give the same bits on every width (and every machine), and
// a lane's result does not depend on its neighbours, so neither do the bits
// on where a span starts or ends. Only the output takes these gains, and a
// unit in their last place moves it by as little.
constexpr std::int64_t span = 128;
// Room for the lanes past a span's end that the widest vector reads.
constexpr std::int64_t padded = span + 8;

// The divisions and square roots of the release coefficients' arguments
// and of the smoothing's steps, over spans as vectors: exact in any width,
// they give the scalar formulas' bits, and kept out of the loops that carry
// the recurrences they would slow.
struct span_arithmetic
{
    // The peak release's argument, -0.477121254715 * crest2 / (peak
    // release * rate).
    void (*peak_args)(const double* crest2, double time_rate, double* out, std::int64_t n) noexcept;
    // The slow release's, -log10(9) / t with t = release_ms * 0.3 /
    // sqrt(crest2) / 1000 * rate, or -1e300 (whose exp is 0, the
    // coefficient of a time of 0) where t is not positive.
    void (*slow_args)(const double* crest2, double scaled, double rate, double* out,
                      std::int64_t n) noexcept;
    // (g - leaving) / k.
    void (*steps)(const double* g, const double* leaving, double k, double* out,
                  std::int64_t n) noexcept;
};

using span_fn = void (*)(const double*, double*, std::int64_t) noexcept;

struct span_math : span_arithmetic
{
    span_fn exp;
    std::int64_t width;
};

// The span functions of the widest instruction set the processor has, up to
// `widest`.
const span_math& math_for(vector_isa widest) noexcept;

// Samples to doubles, a non-finite one as 0.
void to_work(const float* in, double* out, std::int64_t n) noexcept;
// Doubles back to samples, clamped to the float range; the work samples are
// never NaN.
void from_work(const double* in, float* out, std::int64_t n) noexcept;

// What the block loop inlines, of internal linkage as the cursors.
namespace {

// std::max(a, b) and std::min(a, b) of every lane, NaN and signed zeros
// included: the operands go in swapped.
inline __m128d max2(__m128d a, __m128d b) noexcept
{
    return _mm_max_pd(b, a);
}
inline __m128d min2(__m128d a, __m128d b) noexcept
{
    return _mm_min_pd(b, a);
}
// c ? a : b, lane by lane.
inline __m128d select2(__m128d c, __m128d a, __m128d b) noexcept
{
    return _mm_or_pd(_mm_and_pd(c, a), _mm_andnot_pd(c, b));
}
inline __m128d abs2(__m128d x) noexcept
{
    return _mm_and_pd(x, _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff)));
}

// A left and a right meter as the lanes of one vector, with no branch on
// whether a sample rises over the value: the same recurrence as
// meter_cursor's.
struct meter_pair
{
    meter_cursor& l;
    meter_cursor& r;
    __m128d value, highest, ca, rest, cr;

    meter_pair(meter_cursor& left, meter_cursor& right)
        : l(left), r(right), value(_mm_set_pd(r.value, l.value)),
          highest(_mm_set_pd(r.highest, l.highest)), ca(_mm_set_pd(r.ca, l.ca)),
          rest(_mm_set_pd(1.0 - r.ca, 1.0 - l.ca)), cr(_mm_set_pd(r.cr, l.cr))
    {
    }
    void next(double x_l, double x_r) noexcept
    {
        const __m128d a = abs2(_mm_set_pd(x_r, x_l));
        value =
            select2(_mm_cmplt_pd(value, a), _mm_add_pd(_mm_mul_pd(ca, value), _mm_mul_pd(rest, a)),
                    _mm_mul_pd(cr, value));
        highest = max2(highest, value);
    }
    // Inlined, as the crest pair's: a call would take the pair's address,
    // and every store of a sample in the loop might then change its lanes,
    // which would have to live in memory.
    [[gnu::always_inline]] ~meter_pair()
    {
        _mm_storel_pd(&l.value, value);
        _mm_storeh_pd(&r.value, value);
        _mm_storel_pd(&l.highest, highest);
        _mm_storeh_pd(&r.highest, highest);
    }
    meter_pair(const meter_pair&) = delete;
    meter_pair& operator=(const meter_pair&) = delete;
};

// The crest detector's squared peak and mean as the lanes of one vector:
// both follow s2 by the same step, the peak never below s2 (the mean's
// lane is held against -infinity, which changes nothing).
struct crest_pair
{
    double& peak2;
    double& mean2;
    __m128d v, step;

    crest_pair(double& peak, double& mean, double k)
        : peak2(peak), mean2(mean), v(_mm_set_pd(mean, peak)), step(_mm_set1_pd(k))
    {
    }
    void next(double s2) noexcept
    {
        const __m128d s = _mm_set1_pd(s2);
        v = max2(_mm_set_pd(-std::numeric_limits<double>::infinity(), s2),
                 _mm_add_pd(v, _mm_mul_pd(_mm_sub_pd(s, v), step)));
    }
    [[gnu::always_inline]] ~crest_pair()
    {
        _mm_storel_pd(&peak2, v);
        _mm_storeh_pd(&mean2, v);
    }
    crest_pair(const crest_pair&) = delete;
    crest_pair& operator=(const crest_pair&) = delete;
};

// The detector of two frames: the over-amounts of the input scaled by the
// ceiling and the input gain, linked, into over_l and over_r (their larger
// raising top), and the crest detector's input s2 from the delayed samples,
// returned.
inline __m128d detect_two(__m128d x_l, __m128d x_r, __m128d y_l, __m128d y_r, __m128d ceil,
                          __m128d gain, double link, double* over_l, double* over_r,
                          __m128d& top) noexcept
{
    const __m128d one = _mm_set1_pd(1.0), k = _mm_set1_pd(link);
    const __m128d d_l = _mm_mul_pd(_mm_mul_pd(abs2(x_l), ceil), gain);
    const __m128d d_r = _mm_mul_pd(_mm_mul_pd(abs2(x_r), ceil), gain);
    const __m128d o_l = max2(d_l, one), o_r = max2(d_r, one);
    const __m128d hi = max2(o_l, o_r);
    const __m128d left_lower = _mm_cmplt_pd(o_l, o_r);
    const __m128d linked_l =
        select2(left_lower, _mm_add_pd(o_l, _mm_mul_pd(_mm_sub_pd(hi, o_l), k)), o_l);
    const __m128d linked_r =
        select2(left_lower, o_r, _mm_add_pd(o_r, _mm_mul_pd(_mm_sub_pd(hi, o_r), k)));
    _mm_storeu_pd(over_l, linked_l);
    _mm_storeu_pd(over_r, linked_r);
    top = _mm_max_pd(top, _mm_max_pd(linked_l, linked_r));
    const __m128d sq = max2(max2(abs2(y_l), abs2(y_r)), _mm_set1_pd(0.000001));
    return _mm_mul_pd(sq, sq);
}

// The scalar formulas of the release coefficients' arguments, which the
// span functions compute lane by lane.
inline double peak_arg(double crest2, double time_rate) noexcept
{
    return -0.477121254715 * crest2 / time_rate;
}

inline double slow_arg(double crest2, double scaled, double rate) noexcept
{
    const double t = scaled / std::sqrt(crest2) / 1000.0 * rate;
    return t > 0.0 ? -time_constant / t : -1e300;
}

// n values of x from x[0], padded with copies of the last to a whole
// number of vectors; returns that number of lanes.
inline std::int64_t pad(const span_math& m, double* x, std::int64_t n) noexcept
{
    const std::int64_t w = m.width;
    const std::int64_t lanes = (n + w - 1) / w * w;
    for (std::int64_t i = n; i < lanes; ++i)
        x[i] = x[n - 1];
    return lanes;
}

inline void exp_span(const span_math& m, double* x, double* out, std::int64_t n) noexcept
{
    m.exp(x, out, pad(m, x, n));
}

} // namespace

} // namespace osr::dsp::limiter::detail
