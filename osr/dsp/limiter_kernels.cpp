// The limiter's span functions for each vector width, the choice among them,
// and the conversions of a block's samples to and from the work buffer.
#include "osr/dsp/limiter_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <immintrin.h>
#include <sleef.h>

// sleef.h declares its AVX and AVX-512 variants only to code compiled for
// them; here they are called only where the processor has them.
extern "C" {
__m256d Sleef_cinz_expd4_u10avx(__m256d);
__m512d Sleef_cinz_expd8_u10avx512fnofma(__m512d);
}

namespace osr::dsp::limiter {

namespace {

// exp as the spans compute it (exp_sse2 and its wider twins): without fused
// multiply-adds, the same bits at every vector width.
double exp_one(double x) noexcept
{
    return _mm_cvtsd_f64(Sleef_cinz_expd2_u10sse2(_mm_set1_pd(x)));
}

} // namespace

double reduction_gain(double db) noexcept
{
    // The limiter's own exp, a third of the cost of pow; the two differ by a
    // few units in the last place of a double.
    return exp_one(db * -0.11512925464970229);
}

namespace detail {

namespace {

void exp_sse2(const double* x, double* out, std::int64_t n) noexcept
{
    for (std::int64_t i = 0; i < n; i += 2)
        _mm_storeu_pd(out + i, Sleef_cinz_expd2_u10sse2(_mm_loadu_pd(x + i)));
}

__attribute__((target("avx"))) void exp_avx(const double* x, double* out, std::int64_t n) noexcept
{
    for (std::int64_t i = 0; i < n; i += 4)
        _mm256_storeu_pd(out + i, Sleef_cinz_expd4_u10avx(_mm256_loadu_pd(x + i)));
}

__attribute__((target("avx512f"))) void exp_avx512(const double* x, double* out,
                                                   std::int64_t n) noexcept
{
    for (std::int64_t i = 0; i < n; i += 8)
        _mm512_storeu_pd(out + i, Sleef_cinz_expd8_u10avx512fnofma(_mm512_loadu_pd(x + i)));
}

using d2 = double __attribute__((vector_size(16)));
using d4 = double __attribute__((vector_size(32)));
using d8 = double __attribute__((vector_size(64)));

// The arithmetic of span_arithmetic for vectors V of the target's width,
// with the target's square root, then frame by frame for the frames past the
// last whole vector.
#define OSR_LIMITER_KERNELS(name, V, root, target_attr)                                            \
    target_attr void name##_peak_args(const double* c, double d, double* out,                      \
                                      std::int64_t n) noexcept                                     \
    {                                                                                              \
        constexpr std::int64_t w = sizeof(V) / sizeof(double);                                     \
        std::int64_t j = 0;                                                                        \
        for (; j + w <= n; j += w) {                                                               \
            V x;                                                                                   \
            __builtin_memcpy(&x, c + j, sizeof x);                                                 \
            const V a = -0.477121254715 * x / d;                                                   \
            __builtin_memcpy(out + j, &a, sizeof a);                                               \
        }                                                                                          \
        for (; j < n; ++j)                                                                         \
            out[j] = peak_arg(c[j], d);                                                            \
    }                                                                                              \
    target_attr void name##_slow_args(const double* c, double scaled, double rate, double* out,    \
                                      std::int64_t n) noexcept                                     \
    {                                                                                              \
        constexpr std::int64_t w = sizeof(V) / sizeof(double);                                     \
        std::int64_t j = 0;                                                                        \
        for (; j + w <= n; j += w) {                                                               \
            V x;                                                                                   \
            __builtin_memcpy(&x, c + j, sizeof x);                                                 \
            const V t = scaled / V(root(x)) / 1000.0 * rate;                                       \
            const V a = t > 0.0 ? -time_constant / t : t - t - 1e300;                              \
            __builtin_memcpy(out + j, &a, sizeof a);                                               \
        }                                                                                          \
        for (; j < n; ++j)                                                                         \
            out[j] = slow_arg(c[j], scaled, rate);                                                 \
    }                                                                                              \
    target_attr void name##_steps(const double* g, const double* leaving, double k, double* out,   \
                                  std::int64_t n) noexcept                                         \
    {                                                                                              \
        constexpr std::int64_t w = sizeof(V) / sizeof(double);                                     \
        std::int64_t j = 0;                                                                        \
        for (; j + w <= n; j += w) {                                                               \
            V a, b;                                                                                \
            __builtin_memcpy(&a, g + j, sizeof a);                                                 \
            __builtin_memcpy(&b, leaving + j, sizeof b);                                           \
            const V q = (a - b) / k;                                                               \
            __builtin_memcpy(out + j, &q, sizeof q);                                               \
        }                                                                                          \
        for (; j < n; ++j)                                                                         \
            out[j] = (g[j] - leaving[j]) / k;                                                      \
    }

// The masked square root: GCC's plain one starts from an undefined vector,
// which it warns of as uninitialised.
__attribute__((target("avx512f"))) inline __m512d sqrt8(__m512d x)
{
    return _mm512_maskz_sqrt_pd(0xff, x);
}

OSR_LIMITER_KERNELS(sse2, d2, _mm_sqrt_pd, )
OSR_LIMITER_KERNELS(avx, d4, _mm256_sqrt_pd, __attribute__((target("avx"))))
OSR_LIMITER_KERNELS(avx512, d8, sqrt8, __attribute__((target("avx512f"))))
#undef OSR_LIMITER_KERNELS

// By instruction set, narrowest first.
constexpr span_math math_by_isa[3] = {
    {{sse2_peak_args, sse2_slow_args, sse2_steps}, exp_sse2, 2},
    {{avx_peak_args, avx_slow_args, avx_steps}, exp_avx, 4},
    {{avx512_peak_args, avx512_slow_args, avx512_steps}, exp_avx512, 8},
};

vector_isa machine_isa() noexcept
{
    __builtin_cpu_init(); // may run before the runtime's own initialisation
    if (__builtin_cpu_supports("avx512f"))
        return vector_isa::avx512;
    return __builtin_cpu_supports("avx") ? vector_isa::avx2 : vector_isa::sse2;
}

// Known when the library loads, so the audio thread never waits on a first
// use.
const vector_isa machine_span_isa = machine_isa();

constexpr float largest = std::numeric_limits<float>::max();

} // namespace

const span_math& math_for(vector_isa widest) noexcept
{
    return math_by_isa[static_cast<int>(std::min(widest, machine_span_isa))];
}

// Four at a time.
void to_work(const float* in, double* out, std::int64_t n) noexcept
{
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 top = _mm_set1_ps(largest);
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 x = _mm_loadu_ps(in + i);
        // False for NaN too.
        const __m128 kept = _mm_and_ps(x, _mm_cmple_ps(_mm_and_ps(x, magnitude), top));
        _mm_storeu_pd(out + i, _mm_cvtps_pd(kept));
        _mm_storeu_pd(out + i + 2, _mm_cvtps_pd(_mm_movehl_ps(kept, kept)));
    }
    for (; i < n; ++i)
        out[i] = std::fabs(in[i]) <= largest ? in[i] : 0.0f;
}

// Four at a time.
void from_work(const double* in, float* out, std::int64_t n) noexcept
{
    constexpr double top = largest;
    const __m128d hi = _mm_set1_pd(top), lo = _mm_set1_pd(-top);
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 a = _mm_cvtpd_ps(_mm_max_pd(_mm_min_pd(_mm_loadu_pd(in + i), hi), lo));
        const __m128 b = _mm_cvtpd_ps(_mm_max_pd(_mm_min_pd(_mm_loadu_pd(in + i + 2), hi), lo));
        _mm_storeu_ps(out + i, _mm_movelh_ps(a, b));
    }
    for (; i < n; ++i)
        out[i] = static_cast<float>(std::clamp(in[i], -top, top));
}

} // namespace detail

} // namespace osr::dsp::limiter
