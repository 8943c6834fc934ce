// The equaliser's wavefront for AVX2 and AVX-512, compiled apart from the
// baseline one in eq_state.cpp: each build of the wavefront is a large part
// of the equaliser's compile time.
#include "osr/dsp/eq_wavefront.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <immintrin.h>

// sleef.h declares its AVX variants only to code compiled for AVX; these
// units reach them through the target pragmas below.
extern "C" __m256d Sleef_cinz_exp10d4_u35avx(__m256d);
extern "C" __m512d Sleef_cinz_exp10d8_u35avx512fnofma(__m512d);

// The design's helpers are always inlined into the wavefront, so no call
// passes its wide vectors between code built for different instruction sets.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace osr::dsp::eq {

#pragma GCC push_options
#pragma GCC target("avx2")
namespace {
namespace wide {
// The four lanes of SLEEF's AVX exp10 give the bits of its SSE2 one.
void pow10_frames(float* e, int n)
{
    for (int i = 0; i < n; i += 4)
        _mm_storeu_ps(e + i, _mm256_cvtpd_ps(
                                 Sleef_cinz_exp10d4_u35avx(_mm256_cvtps_pd(_mm_loadu_ps(e + i)))));
}
#include "osr/dsp/eq_wavefront.inc"
} // namespace wide

__attribute__((target("avx2"))) void run_stereo_wide(filter_section* const* active, int count,
                                                     float* const* ch, std::int64_t frames)
{
    wide::run_stereo<8>(active, count, ch, frames);
}
} // namespace
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl")
namespace {
namespace widest {
// The eight lanes of SLEEF's AVX-512 exp10 give the bits of its SSE2 one.
void pow10_frames(float* e, int n)
{
    // The masked conversions: GCC's plain ones start from an undefined
    // vector, which it warns of as uninitialised.
    for (int i = 0; i < n; i += 8)
        _mm256_storeu_ps(e + i, _mm512_maskz_cvtpd_ps(
                                    0xff, Sleef_cinz_exp10d8_u35avx512fnofma(_mm512_maskz_cvtps_pd(
                                              0xff, _mm256_loadu_ps(e + i)))));
}
#include "osr/dsp/eq_wavefront.inc"
} // namespace widest

__attribute__((target("avx512f,avx512vl"))) void
run_stereo_widest(filter_section* const* active, int count, float* const* ch, std::int64_t frames)
{
    widest::run_stereo<8>(active, count, ch, frames);
}
} // namespace
#pragma GCC pop_options

// Entry points of the baseline instruction set, which eq_state.cpp calls
// only where the processor has the wider ones.
void detail::run_stereo_wide(filter_section* const* active, int count, float* const* ch,
                             std::int64_t frames)
{
    eq::run_stereo_wide(active, count, ch, frames);
}

void detail::run_stereo_widest(filter_section* const* active, int count, float* const* ch,
                               std::int64_t frames)
{
    eq::run_stereo_widest(active, count, ch, frames);
}

} // namespace osr::dsp::eq
