#include "osr/dsp/eq_state.hpp"
#include "osr/dsp/eq_wavefront.hpp"

#include "osr/dsp/denormals.hpp"
#include "osr/dsp/eq_params.hpp"
#include "osr/model/arrangement/devices.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <utility>

#include <immintrin.h>
#include <sleef.h>

// The design's helpers are always inlined into the AVX2 wavefront, so no call
// passes its wide vectors between code built for different instruction sets.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace osr::dsp::eq {

void ramp::set_target(float v)
{
    if (v == target)
        return;
    target = v;
    remaining = length;
    if (length <= 0)
        current = v;
    else
        step = (v - current) / static_cast<float>(length);
}

void ramp::set_rate(double rate)
{
    sample_rate = rate;
    length = static_cast<std::int32_t>(std::floor(time_ms * 0.001 * rate));
}

void ramp::reset(float v)
{
    current = target = v;
    remaining = 0;
}

float tan_approx(float u) noexcept
{
    const float u2 = u * u;
    const float u4 = u2 * u2;
    const float u6 = u4 * u2;
    return u * (u6 - 378.0f * u4 + 17325.0f * u2 - 135135.0f) /
           (28.0f * u6 - 3150.0f * u4 + 62370.0f * u2 - 135135.0f);
}

float lpf_upper_shelf_gain(double f) noexcept
{
    double t = (std::log10(f) - 1.301029995663981) / 3.0 + 0.2;
    t = std::min(t, 1.0) - 0.6;
    return static_cast<float>((1.0 - 2.5 * std::max(t, 0.0)) * -12.0);
}

float detail::pow10(float e) noexcept
{
    return static_cast<float>(
        _mm_cvtsd_f64(Sleef_cinz_exp10d2_u35sse2(_mm_set1_pd(static_cast<double>(e)))));
}

[[gnu::always_inline]] inline float filter_section::design_power()
{
    return detail::with_exponent(design_as, [&](const auto& exponent) [[gnu::always_inline]] {
        if constexpr (std::is_same_v<std::decay_t<decltype(exponent)>, detail::no_power>)
            return 1.0f;
        else
            return detail::pow10(exponent(gain_db));
    });
}

void filter_section::design()
{
    const float A = design_power();
    const auto c = design_from<float>(*this, g, k, gain_db, A);
    g1 = c.g1;
    b = c.b;
    h = c.h;
    k1 = c.k1;
    m_hp = c.m_hp;
    m_bp = c.m_bp;
}

[[gnu::always_inline]] inline bool filter_section::advance_ramps()
{
    detail::ramped r{g, gain_db, k};
    if (!detail::advance_ramps_of(cutoff_ramp, gain_ramp, damping_ramp, r))
        return false;
    g = r.g;
    gain_db = r.gain_db;
    k = r.k;
    return true;
}

void filter_section::clear_memory()
{
    s1[0] = s1[1] = s2[0] = s2[1] = 0.0f;
}

void filter_section::prepare(float sample_rate)
{
    rate = sample_rate;
    pi_over_rate = pi_f / rate;
    clear_memory();
    for (auto* r : {&cutoff_ramp, &gain_ramp, &damping_ramp})
        r->set_rate(static_cast<double>(rate));
    g = std::tan(std::min(frequency, 0.48f * rate) * pi_over_rate);
    cutoff_ramp.current = cutoff_ramp.target = g;
    cutoff_ramp.remaining = 0;
    design();
}

void filter_section::set_frequency(float f)
{
    frequency = f;
    const float u = std::clamp(f, 3.0f, 0.48f * rate) * pi_over_rate;
    cutoff_ramp.set_target(tan_approx(u));
}

void filter_section::enable(bool on)
{
    if (on && !enabled)
        clear_memory();
    enabled = on;
}

void filter_section::set_damping(float value)
{
    damping_ramp.reset(value);
    k = value;
}

void filter_section::set_gain(float db)
{
    gain_ramp.reset(db);
    gain_db = db;
}

processor_state::processor_state()
{
    // A damping glide starts from the section's damping: from 0 the first
    // change would glide from an undamped filter and ring.
    for (auto* s :
         {&analog_lf, &hpf_first, &hpf_second, &low_shelf, &bell_1, &bell_2, &bell_3, &high_shelf,
          &lpf_shelf_a, &lpf_shelf_b, &lpf_first, &lpf_second_a, &lpf_second_b, &air, &analog_hf})
        s->damping_ramp.reset(s->k);
    analog_lf.frequency = 5.0f;
    analog_lf.q = 0.55f;
    analog_lf.set_damping(1.0f / 0.55f);
    for (auto* s : {&hpf_first, &hpf_second})
        s->frequency = 10.0f;
    hpf_second.q = 0.6910466f;
    hpf_second.set_damping(1.0f / 0.7071068f);
    for (auto* s : {&lpf_shelf_a, &lpf_shelf_b}) {
        s->q = 0.353535f;
        s->set_damping(2.8285742f);
    }
    lpf_shelf_a.set_gain(-6.0f);
    for (auto* s : {&lpf_shelf_a, &lpf_shelf_b, &lpf_first, &lpf_second_a, &lpf_second_b})
        s->frequency = 21000.0f;
    lpf_second_b.q = 0.521934581669f;
    lpf_second_b.set_damping(static_cast<float>(1.0 / 0.521934581669));
    air.frequency = 10100.0f;
    analog_hf.frequency = 40000.0f;
    analog_hf.set_gain(-3.0f);
    output_gain.reset(1.0f);

    design(88200.0);
    // The high-pass damping glides from the default toward its constant
    // over the 88,200 Hz ramp length.
    hpf_second.damping_ramp.set_target(1.0f / 0.6910466f);
    design(44100.0);
}

void processor_state::update_analog_hf()
{
    const bool run = analog_hf_on && sample_rate >= 88200.0;
    analog_hf.enable(run);
}

void processor_state::design(double rate)
{
    sample_rate = rate;
    const auto r = static_cast<float>(rate);
    for (auto* s :
         {&analog_lf, &hpf_first, &hpf_second, &low_shelf, &bell_1, &bell_2, &bell_3, &high_shelf,
          &lpf_shelf_a, &lpf_shelf_b, &lpf_first, &lpf_second_a, &lpf_second_b, &air, &analog_hf})
        s->prepare(r);
    update_analog_hf();
    output_gain.sample_rate = rate;
    output_gain.length = static_cast<std::int32_t>(std::floor(0.001 * 20.0 * rate));
}

void processor_state::set_lpf_order(std::int32_t n)
{
    lpf_order = n;
    const bool shelf = n == 0;
    if (shelf && !lpf_shelf_on) {
        lpf_shelf_a.clear_memory();
        lpf_shelf_b.clear_memory();
    }
    lpf_shelf_on = shelf;
    lpf_first.enable(n == 1 || n == 3);
    lpf_second_a.enable(n >= 2 && n <= 4);
    lpf_second_b.enable(n == 4);
    const double q = n <= 2 ? 0.57735026919 : (n == 3 ? 0.691046625825 : 0.805538281842);
    lpf_second_a.damping_ramp.set_target(static_cast<float>(1.0 / q));
    lpf_second_b.damping_ramp.set_target(static_cast<float>(1.0 / 0.521934581669));
}

void processor_state::set_parameter(model::device::eq_param_id id, double value)
{
    using model::device::eq_param_id;
    const auto* d = model::device::eq_params::find_descriptor(id);
    if (!d)
        return;
    const double v = model::device::clamp_to_range(*d, value);
    const auto f = static_cast<float>(v);
    const bool on = v > 0.0;
    auto set_q = [&](filter_section& s) {
        s.q = f;
        s.damping_ramp.set_target(static_cast<float>(1.0 / v));
    };
    switch (id) {
    case eq_param_id::global_bypass:
        // Memory left from before the bypass would replay as a click.
        if (bypass && !on)
            for (auto* s : {&analog_lf, &hpf_first, &hpf_second, &low_shelf, &bell_1, &bell_2,
                            &bell_3, &high_shelf, &lpf_shelf_a, &lpf_shelf_b, &lpf_first,
                            &lpf_second_a, &lpf_second_b, &air, &analog_hf})
                s->clear_memory();
        bypass = on;
        break;
    case eq_param_id::hpf_in:
        if (on && !hpf_on) {
            hpf_first.clear_memory();
            hpf_second.clear_memory();
        }
        hpf_on = on;
        break;
    case eq_param_id::hpf_freq:
        hpf_first.set_frequency(f);
        hpf_second.set_frequency(f);
        break;
    case eq_param_id::ls_in:
        low_shelf.enable(on);
        break;
    case eq_param_id::ls_freq:
        low_shelf.set_frequency(f);
        break;
    case eq_param_id::ls_gain_db:
        low_shelf.gain_ramp.set_target(f);
        break;
    case eq_param_id::bell_1_in:
        bell_1.enable(on);
        break;
    case eq_param_id::bell_1_freq:
        bell_1.set_frequency(f);
        break;
    case eq_param_id::bell_1_q:
        set_q(bell_1);
        break;
    case eq_param_id::bell_1_gain_db:
        bell_1.gain_ramp.set_target(f);
        break;
    case eq_param_id::bell_2_in:
        bell_2.enable(on);
        break;
    case eq_param_id::bell_2_freq:
        bell_2.set_frequency(f);
        break;
    case eq_param_id::bell_2_q:
        set_q(bell_2);
        break;
    case eq_param_id::bell_2_gain_db:
        bell_2.gain_ramp.set_target(f);
        break;
    case eq_param_id::bell_3_in:
        bell_3.enable(on);
        break;
    case eq_param_id::bell_3_freq:
        bell_3.set_frequency(f);
        break;
    case eq_param_id::bell_3_q:
        set_q(bell_3);
        break;
    case eq_param_id::bell_3_gain_db:
        bell_3.gain_ramp.set_target(f);
        break;
    case eq_param_id::hs_in:
        high_shelf.enable(on);
        break;
    case eq_param_id::hs_freq:
        high_shelf.set_frequency(f);
        break;
    case eq_param_id::hs_gain_db:
        high_shelf.gain_ramp.set_target(f);
        break;
    case eq_param_id::air_in:
        air.enable(on);
        break;
    case eq_param_id::air_gain_db:
        air.gain_ramp.set_target(f);
        break;
    case eq_param_id::lpf_in:
        if (on && !lpf_on)
            for (auto* s : {&lpf_shelf_a, &lpf_shelf_b, &lpf_first, &lpf_second_a, &lpf_second_b})
                s->clear_memory();
        lpf_on = on;
        break;
    case eq_param_id::lpf_order:
        set_lpf_order(static_cast<std::int32_t>(std::lround(v)));
        break;
    case eq_param_id::lpf_freq:
        for (auto* s : {&lpf_shelf_a, &lpf_first, &lpf_second_a, &lpf_second_b})
            s->set_frequency(f);
        lpf_shelf_b.set_frequency(static_cast<float>(10.0 * v));
        lpf_shelf_b.gain_ramp.set_target(lpf_upper_shelf_gain(v));
        break;
    case eq_param_id::analog_lf:
        analog_lf.enable(on);
        break;
    case eq_param_id::analog_hf:
        analog_hf_on = on;
        update_analog_hf();
        break;
    case eq_param_id::out_gain:
        output_gain.set_target(static_cast<float>(std::pow(10.0, v * 0.05)));
        break;
    case eq_param_id::oversampling:
        oversampling = on;
        break;
    }
}

namespace {

// Both channels of a frame go through a section together, one per lane; the
// lanes compute exactly what the scalar formulas compute.
using lanes = float __attribute__((vector_size(16)));

lanes splat(float v)
{
    return lanes{v, v, v, v};
}

// A section's kernel coefficients and its output mix. Each kind's mix
// leaves out the terms its coefficients would zero and the factors of 1,
// and adds the rest in the kind's own order, so a sample differs from the
// full four-term mix at most in the sign of a zero; the shorter mixes
// shorten the path from a section's input to its output, which bounds how
// many frames overlap.
struct tap
{
    lanes b, h, g1;
    lanes m_hp, m_bp;
    output_kind kind;
};

tap make_tap(const filter_section& s)
{
    return tap{splat(s.b), splat(s.h), splat(s.g1), splat(s.m_hp), splat(s.m_bp), s.output_as};
}

inline lanes tick(const tap& t, lanes& s1, lanes& s2, lanes x)
{
    if (t.kind == output_kind::first_highpass || t.kind == output_kind::first_lowpass) {
        const lanes v = (x - s1) * t.b;
        const lanes lp = v + s1;
        s1 = v + lp;
        return t.kind == output_kind::first_highpass ? x - lp : lp;
    }
    const lanes hp = (x - t.b * s1 - s2) * t.h;
    const lanes p1 = t.g1 * hp;
    const lanes bp = s1 + p1;
    s1 = bp + p1;
    const lanes p2 = t.g1 * bp;
    const lanes lp = s2 + p2;
    s2 = lp + p2;
    switch (t.kind) {
    case output_kind::highpass:
        return hp;
    case output_kind::lowpass:
        return lp;
    case output_kind::low_shelf:
        return x + t.m_hp * lp;
    case output_kind::bell:
        return hp + t.m_bp * bp + lp;
    case output_kind::high_shelf:
        return x + t.m_hp * hp;
    default: // mix
        return t.m_hp * hp + t.m_bp * bp + lp;
    }
}

// One frame's advance of a section's ramps; true when its coefficients
// were designed again.
bool advance(filter_section& s)
{
    if (!s.advance_ramps())
        return false;
    s.design();
    return true;
}

template <int Channels> lanes load(float* const* ch, std::int64_t i)
{
    if constexpr (Channels == 2)
        return lanes{ch[0][i], ch[1][i], 0.0f, 0.0f};
    else if constexpr (Channels == 1)
        return lanes{ch[0][i], 0.0f, 0.0f, 0.0f};
    else
        return lanes{};
}

template <int Channels> void store(float* const* ch, std::int64_t i, lanes v)
{
    if constexpr (Channels >= 1)
        ch[0][i] = v[0];
    if constexpr (Channels == 2)
        ch[1][i] = v[1];
}

template <int Channels> lanes load_memory(const float (&m)[2])
{
    return lanes{m[0], Channels == 2 ? m[1] : 0.0f, 0.0f, 0.0f};
}

template <int Channels> void store_memory(float (&m)[2], lanes v)
{
    if constexpr (Channels >= 1)
        m[0] = v[0];
    if constexpr (Channels == 2)
        m[1] = v[1];
}

// x - x is 0 for every finite x and NaN otherwise.
inline bool finite_pair(lanes v)
{
    const lanes d = v - v;
    return d[0] == 0.0f && d[1] == 0.0f;
}

// Memory that is no longer finite would stay so for good, and memory that
// overflowed the section's output would keep overflowing it for as long as
// it takes to die away: the section starts the next frame from zero.
inline void keep_finite(lanes& s1, lanes& s2, lanes y)
{
    if (!finite_pair(s1) || !finite_pair(s2) || !finite_pair(y)) {
        s1 = lanes{};
        s2 = lanes{};
    }
}

// Checked runs the test of keep_finite after every section's frame.
template <int Channels, bool Checked = false>
void run_chain(filter_section* const* active, int count, float* const* ch, std::int64_t frames)
{
    if (Channels == 0 || count == 0) {
        // Nothing to filter; the ramps still move.
        for (int j = 0; j < count; ++j)
            for (std::int64_t i = 0; i < frames && advance(*active[j]); ++i) {
            }
        return;
    }
    // While a section glides it is redesigned before each frame.
    std::int64_t gliding = 0;
    for (int j = 0; j < count; ++j)
        gliding = std::max<std::int64_t>(gliding, detail::ramp_frames(*active[j]));
    gliding = std::min(gliding, frames);

    tap taps[detail::max_sections];
    lanes s1[detail::max_sections], s2[detail::max_sections];
    for (int j = 0; j < count; ++j) {
        taps[j] = make_tap(*active[j]);
        s1[j] = load_memory<Channels>(active[j]->s1);
        s2[j] = load_memory<Channels>(active[j]->s2);
    }
    for (std::int64_t i = 0; i < gliding; ++i) {
        for (int j = 0; j < count; ++j)
            if (advance(*active[j]))
                taps[j] = make_tap(*active[j]);
        lanes x = load<Channels>(ch, i);
        for (int j = 0; j < count; ++j) {
            x = tick(taps[j], s1[j], s2[j], x);
            if constexpr (Checked)
                keep_finite(s1[j], s2[j], x);
        }
        store<Channels>(ch, i, x);
    }
    for (std::int64_t i = gliding; i < frames; ++i) {
        lanes x = load<Channels>(ch, i);
        for (int j = 0; j < count; ++j) {
            x = tick(taps[j], s1[j], s2[j], x);
            if constexpr (Checked)
                keep_finite(s1[j], s2[j], x);
        }
        store<Channels>(ch, i, x);
    }
    for (int j = 0; j < count; ++j) {
        store_memory<Channels>(active[j]->s1, s1[j]);
        store_memory<Channels>(active[j]->s2, s2[j]);
    }
}

} // namespace

// The wavefront for the baseline instruction set (SSE2, two sections to a
// vector) and, where the processor has them, for AVX2 (four to a vector) and
// AVX-512 (four, with mask registers for the lanes' selections and twice the
// registers), which eq_wavefront_avx.cpp compiles: the lanes compute the same
// operations on the same numbers, without fused multiply-adds, so all give
// the same bits.
namespace {
namespace narrow {
void pow10_frames(float* e, int n)
{
    for (int i = 0; i < n; i += 2) {
        const __m128d x = _mm_cvtps_pd(
            _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(e + i))));
        _mm_storel_pi(reinterpret_cast<__m64*>(e + i), _mm_cvtpd_ps(Sleef_cinz_exp10d2_u35sse2(x)));
    }
}
#include "osr/dsp/eq_wavefront.inc"
} // namespace narrow
} // namespace

namespace {

// Far above any signal (500 dB over full scale) and far below the float
// range: from samples under it no section's memory can overflow, the
// chain's boosts and resonances together being under 200 dB.
constexpr float moderate_limit = 1e25f;

// Every sample of the block's first nch channels is finite and under
// moderate_limit.
bool moderate(float* const* ch, int nch, std::int64_t frames) noexcept
{
    using v4 = float __attribute__((vector_size(16)));
    const v4 limit{moderate_limit, moderate_limit, moderate_limit, moderate_limit};
    for (int c = 0; c < nch; ++c) {
        const float* x = ch[c];
        std::int64_t i = 0;
        v4 fails{};
        for (; i + 4 <= frames; i += 4) {
            v4 v;
            __builtin_memcpy(&v, x + i, sizeof v);
            const v4 a = v < 0.0f ? -v : v;
            // NaN fails the comparison too.
            fails += (a <= limit) ? v4{} : v4{1.0f, 1.0f, 1.0f, 1.0f};
        }
        if (fails[0] + fails[1] + fails[2] + fails[3] != 0.0f)
            return false;
        for (; i < frames; ++i)
            if (!(std::fabs(x[i]) <= moderate_limit))
                return false;
    }
    return true;
}

vector_isa detect_vector_isa() noexcept
{
    __builtin_cpu_init(); // may run before the runtime's own initialisation
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"))
        return vector_isa::avx512;
    return __builtin_cpu_supports("avx2") ? vector_isa::avx2 : vector_isa::sse2;
}

// Known when the library loads, so the audio thread never waits on a first
// use.
const vector_isa machine_vector_isa = detect_vector_isa();

} // namespace

void processor_state::process_block(float* const* channels, int channel_count,
                                    std::int64_t frames) noexcept
{
    if (bypass || frames <= 0)
        return;
    flush_denormals guard;
    // The filter memory serves two channels; further ones pass unchanged.
    const int nch = std::clamp(channel_count, 0, 2);

    filter_section* active[detail::max_sections];
    int count = 0;
    auto add = [&](filter_section& s, bool runs) {
        if (runs)
            active[count++] = &s;
    };
    add(analog_lf, analog_lf.enabled);
    add(hpf_first, hpf_on);
    add(hpf_second, hpf_on);
    add(low_shelf, low_shelf.enabled);
    add(bell_1, bell_1.enabled);
    add(bell_2, bell_2.enabled);
    add(bell_3, bell_3.enabled);
    add(high_shelf, high_shelf.enabled);
    add(lpf_shelf_a, lpf_on && lpf_shelf_on);
    add(lpf_shelf_b, lpf_on && lpf_shelf_on);
    add(lpf_first, lpf_on && lpf_first.enabled);
    add(lpf_second_a, lpf_on && lpf_second_a.enabled);
    add(lpf_second_b, lpf_on && lpf_second_b.enabled);
    add(air, air.enabled);
    add(analog_hf, analog_hf.enabled);

    const vector_isa isa = std::min(widest_vectors, machine_vector_isa);
    if (count > 0 && !moderate(channels, nch, frames)) {
        // A section's memory stops being finite only on such samples; the
        // frame where it does is where it is cleared, whatever the block.
        if (nch == 2)
            run_chain<2, true>(active, count, channels, frames);
        else
            run_chain<1, true>(active, count, channels, frames);
    } else if (nch == 2 && count > 0 && !frame_by_frame && isa == vector_isa::avx512) {
        detail::run_stereo_widest(active, count, channels, frames);
    } else if (nch == 2 && count > 0 && !frame_by_frame && isa == vector_isa::avx2) {
        detail::run_stereo_wide(active, count, channels, frames);
    } else if (nch == 2 && count > 0 && !frame_by_frame) {
        narrow::run_stereo<4>(active, count, channels, frames);
    } else if (nch == 2) {
        run_chain<2>(active, count, channels, frames);
    } else if (nch == 1) {
        run_chain<1>(active, count, channels, frames);
    } else {
        run_chain<0>(active, count, channels, frames);
    }
    // Moderate samples cannot overflow the memory; should it all the same,
    // it would silence the chain for good.
    for (int j = 0; j < count; ++j) {
        auto& s = *active[j];
        if (!(std::isfinite(s.s1[0]) && std::isfinite(s.s1[1]) && std::isfinite(s.s2[0]) &&
              std::isfinite(s.s2[1])))
            s.clear_memory();
    }

    // The glide frame by frame; then, settled, the target for the rest.
    std::int64_t i = 0;
    for (; i < frames && output_gain.remaining > 0; ++i) {
        const float g = output_gain.advance();
        for (int c = 0; c < nch; ++c)
            channels[c][i] *= g;
    }
    if (i < frames) {
        output_gain.current = output_gain.target;
        const float g = output_gain.target;
        for (int c = 0; c < nch; ++c)
            for (std::int64_t j = i; j < frames; ++j)
                channels[c][j] *= g;
    }
}

void prepare(const std::shared_ptr<processor_state>& s, const audio::settings& settings)
{
    s->design(static_cast<double>(settings.sample_rate));
}

bool process(const std::shared_ptr<processor_state>& s, const audio::context& ctx) noexcept
{
    s->process_block(ctx.output, ctx.channels, ctx.frames.value);
    return true;
}

} // namespace osr::dsp::eq
