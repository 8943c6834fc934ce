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

// The section's power of ten, its glide and its ramps are passed by
// reference so that a run of frames can keep them in registers.
[[gnu::always_inline]] inline float pow10_of(filter_section::power_of_ten& power, bool gain_gliding,
                                             float e)
{
    if (e == power.e)
        return power.value;
    const float de = e - power.e;
    // A glide moves the exponent by the same step every frame, up to the
    // rounding of the steps; a new slope (the air band's at 0 dB) starts
    // afresh.
    if (gain_gliding && std::fabs(de - power.de) <= 1e-3f * std::fabs(power.de)) {
        power.value *= power.ratio;
    } else {
        power.value = std::pow(10.0f, e);
        if (gain_gliding && de == de) {
            power.de = de;
            power.ratio = std::pow(10.0f, de);
        }
    }
    power.e = e;
    return power.value;
}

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

template <class E>
[[gnu::always_inline]] inline float
power_for(const E& exponent, float gain_db, filter_section::power_of_ten& power, bool gain_gliding)
{
    if constexpr (std::is_same_v<E, no_power>)
        return 1.0f;
    else
        return pow10_of(power, gain_gliding, exponent(gain_db));
}

struct ramped
{
    float g, gain_db, k;
    bool gain_gliding;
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
    r.gain_gliding = gain.remaining > 0;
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

[[gnu::always_inline]] inline int filter_section::advance_frames(int n, float* gs, float* ks,
                                                                 float* gains_db, float* powers)
{
    ramp cutoff = cutoff_ramp, gain = gain_ramp, damping = damping_ramp;
    power_of_ten p = power;
    detail::ramped r{g, gain_db, k, gain_gliding};
    const int frames =
        detail::with_exponent(design_as, [&](const auto& exponent) [[gnu::always_inline]] {
            int i = 0;
            for (; i < n && detail::advance_ramps_of(cutoff, gain, damping, r); ++i) {
                gs[i] = r.g;
                ks[i] = r.k;
                gains_db[i] = r.gain_db;
                powers[i] = detail::power_for(exponent, r.gain_db, p, r.gain_gliding);
            }
            return i;
        });
    cutoff_ramp = cutoff;
    gain_ramp = gain;
    damping_ramp = damping;
    power = p;
    g = r.g;
    gain_db = r.gain_db;
    k = r.k;
    gain_gliding = r.gain_gliding;
    return frames;
}

} // namespace osr::dsp::eq
