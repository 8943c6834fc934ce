// What the equaliser's frame-by-frame chain and its wavefronts share: the
// ramps' advance, always inlined into each, and the entry points of the AVX2
// and AVX-512 wavefronts, which eq_wavefront_avx.cpp compiles apart from
// eq_state.cpp. Internal to the equaliser.
#pragma once

#include "osr/dsp/eq_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace osr::dsp::eq {

namespace detail {

// 10^e in single precision: SLEEF's double-precision exp10, rounded. The
// variant without fused multiply-adds gives the same bits for one frame here
// as for the lanes of the wavefronts' vectors (pow10_frames) at every width,
// and a few units in a double's last place off, it rounds to the float
// nearest the power: for every exponent a gain in range gives, the float of
// std::pow(10.0, e). The limiter after the equaliser needs no less: its
// reduction turns on comparisons that a unit in a sample's last place can
// flip. Each frame of a glide takes its own power; a ratio carried from
// frame to frame drifted by its rounding.
float pow10(float e) noexcept;

// Kinds without a gain take no power of ten.
struct no_power
{
};

// Calls f with the exponent of 10 that the kind's design takes from gain_db,
// as a function of gain_db, or with no_power; once per run of frames, so
// that the kind is not looked up every frame.
template <class F> [[gnu::always_inline]] inline auto with_exponent(design_kind kind, F&& f)
{
    switch (kind) {
    case design_kind::low_shelf:
    case design_kind::bell:
    case design_kind::high_shelf:
        return f([](float db) [[gnu::always_inline]] { return db * 0.025f; });
    case design_kind::lpf_shelf:
    case design_kind::analog_hf:
        return f([](float db) [[gnu::always_inline]] { return db * 0.0125f; });
    case design_kind::air:
        return f([](float db) [[gnu::always_inline]] {
            const float s = db >= 0.0f ? 1.08f : 1.04f;
            return (db * s - 0.36f) * 0.0125f;
        });
    default:
        return f(no_power{});
    }
}

inline bool has_power(design_kind kind)
{
    return with_exponent(kind, [](const auto& exponent) {
        return !std::is_same_v<std::decay_t<decltype(exponent)>, no_power>;
    });
}

struct ramped
{
    float g, gain_db, k;
};

[[gnu::always_inline]] inline bool advance_ramps_of(ramp& cutoff, ramp& gain, ramp& damping,
                                                    ramped& r)
{
    if (cutoff.remaining > 0) {
        --cutoff.remaining;
        cutoff.current += cutoff.step;
        r.g = cutoff.current;
    } else if (gain.remaining > 0 || damping.remaining > 0) {
        cutoff.current = r.g = cutoff.target;
    } else {
        return false;
    }
    r.gain_db = gain.advance();
    r.k = damping.advance();
    return true;
}

// The frames a section still glides.
inline std::int32_t ramp_frames(const filter_section& s)
{
    return std::max({s.cutoff_ramp.remaining, s.gain_ramp.remaining, s.damping_ramp.remaining});
}

inline constexpr int max_sections = 15;

// The wavefront over four sections to a vector, for processors with AVX2
// and with AVX-512 (mask registers, twice the registers).
void run_stereo_wide(filter_section* const* active, int count, float* const* ch,
                     std::int64_t frames);
void run_stereo_widest(filter_section* const* active, int count, float* const* ch,
                       std::int64_t frames);

} // namespace detail

namespace detail {

// m frames of ramp::advance into out: the ramp runs for the frames it has
// left and then holds its target.
[[gnu::always_inline]] inline void advance_ramp_frames(ramp& r, int m, float* out)
{
    const int runs = std::clamp(r.remaining, 0, m);
    float c = r.current;
    for (int i = 0; i < runs; ++i) {
        c += r.step;
        out[i] = c;
    }
    if (runs < m) {
        c = r.target;
        for (int i = runs; i < m; ++i)
            out[i] = c;
    }
    r.remaining -= runs;
    r.current = c;
}

} // namespace detail

// The same numbers as advance_ramps_of frame by frame, and each frame's
// exponent of 10. Where each ramp runs through all m frames or holds its
// target through them (the usual case), one loop carries the three ramps
// side by side; a ramp that ends within the m frames takes a loop of its
// own.
[[gnu::always_inline]] inline int filter_section::advance_frames(int n, float* gs, float* ks,
                                                                 float* gains_db, float* exponents)
{
    const int m = std::min(n, detail::ramp_frames(*this));
    if (m <= 0)
        return 0;
    auto whole = [m](const ramp& r) { return r.remaining >= m || r.remaining <= 0; };
    if (whole(cutoff_ramp) && whole(gain_ramp) && whole(damping_ramp)) {
        // A held ramp gives its target every frame: target + -0 each frame
        // keeps its bits, +0 and -0 alike.
        auto start = [m](ramp& r, float& step) {
            const bool runs = r.remaining > 0;
            step = runs ? r.step : -0.0f;
            if (runs)
                r.remaining -= m;
            else
                r.current = r.target;
            return r.current;
        };
        float cs, gs_step, ds;
        float c = start(cutoff_ramp, cs), gd = start(gain_ramp, gs_step),
              d = start(damping_ramp, ds);
        for (int i = 0; i < m; ++i) {
            c += cs;
            gd += gs_step;
            d += ds;
            gs[i] = c;
            gains_db[i] = gd;
            ks[i] = d;
        }
        cutoff_ramp.current = c;
        gain_ramp.current = gd;
        damping_ramp.current = d;
    } else {
        detail::advance_ramp_frames(cutoff_ramp, m, gs);
        detail::advance_ramp_frames(gain_ramp, m, gains_db);
        detail::advance_ramp_frames(damping_ramp, m, ks);
    }
    detail::with_exponent(design_as, [&](const auto& exponent) [[gnu::always_inline]] {
        if constexpr (std::is_same_v<std::decay_t<decltype(exponent)>, detail::no_power>) {
            for (int i = 0; i < m; ++i)
                exponents[i] = 0.0f;
        } else {
            for (int i = 0; i < m; ++i)
                exponents[i] = exponent(gains_db[i]);
        }
    });
    g = gs[m - 1];
    gain_db = gains_db[m - 1];
    k = ks[m - 1];
    return m;
}

} // namespace osr::dsp::eq
