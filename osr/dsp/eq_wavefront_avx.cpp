// The equaliser's wavefront for AVX2 and AVX-512, compiled apart from the
// baseline one in eq_state.cpp: each build of the wavefront is a large part
// of the equaliser's compile time.
#include "osr/dsp/eq_wavefront.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

// The design's helpers are always inlined into the wavefront, so no call
// passes its wide vectors between code built for different instruction sets.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace osr::dsp::eq {

#pragma GCC push_options
#pragma GCC target("avx2")
namespace {
namespace wide {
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
