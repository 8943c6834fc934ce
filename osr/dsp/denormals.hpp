#pragma once

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace osr::dsp {

// Flushes subnormal floats to zero while alive and restores the caller's
// mode after. Filter memories decaying in silence pass through the subnormal
// range, where every operation costs a hundred times more; values that small
// (below 1e-38) are far under any audible level.
class flush_denormals
{
public:
#if defined(__SSE__)
    flush_denormals() noexcept : saved_{_mm_getcsr()} { _mm_setcsr(saved_ | ftz_daz); }
    ~flush_denormals() { _mm_setcsr(saved_); }

private:
    static constexpr unsigned ftz_daz = 0x8040;
    unsigned saved_;
#endif
public:
    flush_denormals(const flush_denormals&) = delete;
    flush_denormals& operator=(const flush_denormals&) = delete;
};

} // namespace osr::dsp
