// The limiter's block loop: a block in spans of frames, each span through
// the limiter's steps, from the ramps and the look-ahead delay to the
// smoothed gains on the delayed samples.
#include "osr/dsp/limiter_state.hpp"

#include "osr/dsp/denormals.hpp"
#include "osr/dsp/limiter_block_run.hpp"
#include "osr/dsp/limiter_cursors.hpp"
#include "osr/dsp/limiter_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include <immintrin.h>

namespace osr::dsp::limiter {

namespace {

using namespace detail;

// A pair of meters in one loop, so that their recurrences overlap.
void run_meters(level_meter& ml, level_meter& mr, const double* l, const double* r,
                std::int64_t frames) noexcept
{
    meter_cursor a(ml), b(mr);
    for (std::int64_t i = 0; i < frames; ++i) {
        a.next(l[i]);
        b.next(r[i]);
    }
    a.store(frames);
    b.store(frames);
}

// f over the frames of both channels, or over the left one alone when the
// right one is the same all through the span (linked sides usually are).
template <class F>
void both_sides(F f, double* left, double* right, double* out_l, double* out_r,
                std::int64_t n) noexcept
{
    if (std::equal(left, left + n, right)) {
        f(left, out_l, n);
        std::copy_n(out_l, n, out_r);
    } else {
        f(left, out_l, n);
        f(right, out_r, n);
    }
}

// Without the automatic releases their coefficients do not change within a
// block.
template <bool AutoPeak, bool AutoSlow> void hold_fixed_releases(block_run& b)
{
    if constexpr (!AutoPeak)
        b.carry.p = std::exp(-time_constant / b.peak_time_rate);
    if constexpr (!AutoSlow) {
        b.carry.release_time = b.release_ms * 0.9 / 1000.0;
        b.carry.c_rel = coefficient(b.carry.release_time, b.rate);
    }
}

// The ramps of the ceiling and the input gain, then the look-ahead delay as
// block copies.
[[gnu::always_inline]] inline void ramps_and_look_ahead(block_run& b, span_frames& f)
{
    // Copies that the ramps' loops hold in registers.
    ramp_cursor ceiling = b.ceiling, input_gain = b.input_gain;
    ceiling.run(f.ceil, f.n);
    f.unity_gain = input_gain.run(f.gain, f.n) && f.gain[0] == 1.0;
    b.ceiling = ceiling;
    b.input_gain = input_gain;
    b.in_l.exchange(f.L, f.y_l, f.n);
    b.in_r.exchange(f.R, f.y_r, f.n);

    // When every read of the output delay in this span gives what it holds
    // now (a delay of at least the span), the span's output is known before
    // its gains: it replaces the input, which only the detector reads, in
    // the detector's loop, and the output meters run there too.
    f.early_out = b.out_l.delay >= f.n;
    f.held_l = f.early_out ? b.out_l.held(f.n, f.scratch_l) : nullptr;
    f.held_r = f.early_out ? b.out_r.held(f.n, f.scratch_r) : nullptr;
}

// Stands in for the output meters where they run later.
struct no_meter
{
};

// The detector frame by frame, two frames to a vector, with the span's
// recurrences: the input meters, the crest detector and, where the output
// is known early, the output meters.
template <class OutMeter>
[[gnu::always_inline]] inline void detect_frames(const block_run& b, span_frames& f, meter_pair& in,
                                                 crest_pair& c, OutMeter& out, __m128d& top)
{
    // In registers: the vector stores below may alias anything, and would
    // have these loaded again at every frame.
    double* const L = f.L;
    double* const R = f.R;
    const double* const held_l = f.held_l;
    const double* const held_r = f.held_r;
    const std::int64_t n = f.n;
    const double link = b.link;
    auto recurrences = [&](std::int64_t i, double s2) __attribute__((always_inline))
    {
        in.next(L[i], R[i]);
        c.next(s2);
        if constexpr (!std::is_same_v<OutMeter, no_meter>) {
            L[i] = held_l[i];
            R[i] = held_r[i];
            out.next(L[i], R[i]);
        }
        _mm_storel_pd(f.peaks + i, c.v);
        _mm_storeh_pd(f.means + i, c.v);
    };
    std::int64_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const __m128d sq =
            detect_two(_mm_loadu_pd(L + i), _mm_loadu_pd(R + i), _mm_loadu_pd(f.y_l + i),
                       _mm_loadu_pd(f.y_r + i), _mm_loadu_pd(f.ceil + i), _mm_loadu_pd(f.gain + i),
                       link, f.over_l + i, f.over_r + i, top);
        recurrences(i, _mm_cvtsd_f64(sq));
        recurrences(i + 1, _mm_cvtsd_f64(_mm_unpackhi_pd(sq, sq)));
    }
    if (i < n) {
        double o_l[2], o_r[2];
        const __m128d sq = detect_two(
            _mm_load_sd(L + i), _mm_load_sd(R + i), _mm_load_sd(f.y_l + i), _mm_load_sd(f.y_r + i),
            _mm_load_sd(f.ceil + i), _mm_load_sd(f.gain + i), link, o_l, o_r, top);
        f.over_l[i] = o_l[0];
        f.over_r[i] = o_r[0];
        recurrences(i, _mm_cvtsd_f64(sq));
    }
}

// The detector (the input scaled by the ceiling and the input gain, its
// over-amounts linked) and the crest detector on the delayed samples. The
// span's recurrences run in one loop with the detector, whose frames wait
// on no other frame: its work fills the recurrences' latencies. Every
// over-amount is at least 1, so the span goes over when their largest does.
[[gnu::always_inline]] inline void detect(block_run& b, span_frames& f)
{
    __m128d top = _mm_set1_pd(1.0);
    {
        meter_pair in(b.in_meter_l, b.in_meter_r);
        crest_pair c(b.peak2, b.mean2, b.crest_step);
        if (f.early_out) {
            meter_pair out(b.out_meter_l, b.out_meter_r);
            detect_frames(b, f, in, c, out, top);
        } else {
            no_meter out;
            detect_frames(b, f, in, c, out, top);
        }
    }
    f.over = _mm_movemask_pd(_mm_cmpneq_pd(top, _mm_set1_pd(1.0))) != 0;
    b.crest2 = f.peaks[f.n - 1] / f.means[f.n - 1];
}

// The gained samples into the output delay; where the span's output was
// not known early, it and the output meters come from there.
void to_output(block_run& b, span_frames& f, const double* v_l, const double* v_r)
{
    if (f.early_out) {
        b.out_l.append(v_l, f.n);
        b.out_r.append(v_r, f.n);
        return;
    }
    b.out_l.exchange(v_l, f.L, f.n);
    b.out_r.exchange(v_r, f.R, f.n);
    meter_pair out(b.out_meter_l, b.out_meter_r);
    for (std::int64_t i = 0; i < f.n; ++i)
        out.next(f.L[i], f.R[i]);
}

// The highest reductions and scaled slow envelope, restarted where the
// observer asked.
[[gnu::always_inline]] inline void note_maxima(reduction_carry& r, double l)
{
    if (r.reset) {
        r.reset = false;
        r.max_red_l = r.red_l;
        r.max_red_r = r.red_r;
        r.max_env = l;
    } else {
        r.max_red_l = std::max(r.max_red_l, r.red_l);
        r.max_red_r = std::max(r.max_red_r, r.red_r);
        r.max_env = std::max(r.max_env, l);
    }
}

// Nothing to release: no reduction, no envelope, both windows holding only
// zeros and both gain histories only ones.
[[gnu::always_inline]] inline bool at_rest(const block_run& b)
{
    const reduction_carry& r = b.carry;
    return r.red_l == 0.0 && r.red_r == 0.0 && r.slope_l == 0.0 && r.slope_r == 0.0 &&
           r.env == 0.0 && b.sm_l == 1.0 && b.sm_r == 1.0 && b.max_l.at_rest() &&
           b.max_r.at_rest() && b.hist_l.holds_only(1.0) && b.hist_r.holds_only(1.0);
}

// Under the ceiling all through the span, with nothing left to release:
// every over-amount is 1 and its logarithm 0, the windows' maxima stay 0,
// the reductions and the envelope stay at 0 and every gain at exactly 1.
// The steps after the detector would compute just that. A span at rest
// leaves the state at rest.
[[gnu::always_inline]] inline bool stays_at_rest(block_run& b, const span_frames& f)
{
    b.resting = !f.over && (b.resting || at_rest(b));
    return b.resting;
}

// A span at rest: only the delay lines and windows move.
[[gnu::always_inline]] inline void pass_at_rest(block_run& b, span_frames& f)
{
    reduction_carry& r = b.carry;
    r.red_l = r.red_l + r.slope_l;
    r.red_r = r.red_r + r.slope_r;
    b.max_l.push_rest(f.n);
    b.max_r.push_rest(f.n);
    b.hist_l.fill(1.0, f.n);
    b.hist_r.fill(1.0, f.n);
    // y * 1 * G, which is y itself where G is 1.
    double v_l[span], v_r[span];
    const double* to_l = f.y_l;
    const double* to_r = f.y_r;
    if (!f.unity_gain) {
        for (std::int64_t i = 0; i < f.n; ++i) {
            v_l[i] = f.y_l[i] * 1.0 * f.gain[i];
            v_r[i] = f.y_r[i] * 1.0 * f.gain[i];
        }
        to_l = v_l;
        to_r = v_r;
    }
    to_output(b, f, to_l, to_r);
    note_maxima(r, b.amount * std::sqrt(r.env));
}

// log10 of the louder side is both its reduction and the envelope's input;
// the link leaves that side unchanged. Under the ceiling the over-amount is
// exactly 1 and its logarithm exactly 0. The window's maxima steer the
// reduction (see release_coefficients), so these are the standard library's
// log10, not a vector approximation.
[[gnu::always_inline]] inline void over_amount_logarithms(span_frames& f)
{
    if (!f.over) {
        std::fill_n(f.log_l, f.n, 0.0);
        std::fill_n(f.log_r, f.n, 0.0);
        return;
    }
    auto log10_of = [](const double* o, double* out, std::int64_t k) {
        for (std::int64_t i = 0; i < k; ++i)
            out[i] = o[i] == 1.0 ? 0.0 : std::log10(o[i]);
    };
    both_sides(log10_of, f.over_l, f.over_r, f.log_l, f.log_r, f.n);
}

// The values the windows take in and let go.
struct window_inputs
{
    double e_l[span], e_r[span];
    double gone_l[span], gone_r[span];
};

// The slow envelope's level: the square root of an envelope of the louder
// side's squared reduction, or, punchy, an envelope of the left window's
// maximum itself, which drives it alone.
template <bool AutoSlow, bool Punchy>
[[gnu::always_inline]] inline double slow_envelope(reduction_carry& r, release_coefficients& coefs,
                                                   double c_att, std::int64_t i, double h,
                                                   double m_l)
{
    // The release coefficients follow the crest factor frame by frame, but
    // most frames need neither (a level that is not reducing, an envelope
    // at rest).
    auto slow_release = [&] {
        if constexpr (AutoSlow)
            r.c_rel = coefs.slow_at(i);
        return r.c_rel;
    };
    if constexpr (!Punchy) {
        const double q = (20.0 * h) * (20.0 * h);
        // An envelope at 0 stays at 0 whatever the coefficient.
        r.env = q > r.env ? r.env * c_att + q * (1.0 - c_att)
                          : (r.env == 0.0 ? r.env : r.env * slow_release());
        return std::sqrt(r.env);
    } else {
        const double coef = r.env < m_l ? c_att : slow_release();
        r.env = coef * r.env + (1.0 - coef) * m_l;
        return r.env;
    }
}

// A side's reduction attacks along its slope toward the window's maximum,
// or releases toward it (or the envelope's level l).
[[gnu::always_inline]] inline void follow(double& red, double& slope, double m, bool release,
                                          double l, double p, double attack_length)
{
    if (!release) {
        if (red + slope * attack_length < m)
            slope = (m - red) / attack_length;
        red = red + slope;
    } else {
        red = red * p + std::max(l, m) * (1.0 - p);
        slope = 0.0;
    }
}

// The reductions frame by frame: the windows' maxima, the slow envelope, the
// peak release and each side's reduction. Only here does a frame wait on
// the frame before. One side alone where both would compute the same.
template <bool AutoPeak, bool AutoSlow, bool Punchy, bool Both>
[[gnu::always_inline]] inline void
reduce_frames(block_run& b, span_frames& f, release_coefficients& coefs, const window_inputs& w)
{
    // Copies that the loop holds in registers.
    reduction_carry r = b.carry;
    max_cursor max_l = b.max_l, max_r = b.max_r;
    bool reducing = false;
    for (std::int64_t i = 0; i < f.n; ++i) {
        const double h = !Both || !(f.over_l[i] < f.over_r[i]) ? f.log_l[i] : f.log_r[i];
        const double m_l = max_l.push(w.e_l[i], w.gone_l[i]);
        const double m_r = Both ? max_r.push(w.e_r[i], w.gone_r[i]) : m_l;
        const double l = b.amount * slow_envelope<AutoSlow, Punchy>(r, coefs, b.c_att, i, h, m_l);

        const bool release_l = !(r.red_l <= m_l);
        const bool release_r = Both ? !(r.red_r <= m_r) : release_l;
        if constexpr (AutoPeak)
            if (release_l || release_r)
                r.p = coefs.peak_at(i);
        follow(r.red_l, r.slope_l, m_l, release_l, l, r.p, b.attack_length);
        if constexpr (Both) {
            follow(r.red_r, r.slope_r, m_r, release_r, l, r.p, b.attack_length);
        } else {
            r.red_r = r.red_l;
            r.slope_r = r.slope_l;
        }
        f.reduced_l[i] = r.red_l;
        f.reduced_r[i] = r.red_r;
        reducing = reducing || r.red_l != 0.0 || r.red_r != 0.0;
        note_maxima(r, l);
    }
    b.carry = r;
    b.max_l = max_l;
    b.max_r = max_r;
    f.reducing = reducing;
}

// The required reductions in decibels through the windowed maxima into the
// reductions that follow them.
template <bool AutoPeak, bool AutoSlow, bool Punchy>
[[gnu::always_inline]] inline void reduce(block_run& b, span_frames& f)
{
    double crest[padded];
    for (std::int64_t i = 0; i < f.n; ++i)
        crest[i] = f.peaks[i] / f.means[i];
    release_coefficients coefs{b.math, crest, f.n, b.peak_time_rate, b.release_ms, b.rate, {}, {}};

    window_inputs w;
    for (std::int64_t i = 0; i < f.n; ++i) {
        w.e_l[i] = 20.0 * f.log_l[i];
        w.e_r[i] = 20.0 * f.log_r[i];
    }
    // Linked sides usually have the same over-amounts; when their windows
    // and reductions are the same too, the right side's frames would repeat
    // the left's, and take its results.
    const bool one_side = std::equal(f.log_l, f.log_l + f.n, f.log_r) &&
                          b.carry.red_l == b.carry.red_r && b.carry.slope_l == b.carry.slope_r &&
                          b.max_l.same_as(b.max_r);
    b.max_l.values.exchange(w.e_l, w.gone_l, f.n);
    if (!one_side)
        b.max_r.values.exchange(w.e_r, w.gone_r, f.n);
    if (one_side) {
        reduce_frames<AutoPeak, AutoSlow, Punchy, false>(b, f, coefs, w);
        b.max_r.take_over(b.max_l, w.e_l, f.n);
    } else {
        reduce_frames<AutoPeak, AutoSlow, Punchy, true>(b, f, coefs, w);
    }
}

// The gain of a reduction in decibels, 10^(-db / 20); no reduction is a
// gain of exactly 1.
[[gnu::always_inline]] inline void reduction_gains(const block_run& b, span_frames& f)
{
    if (!f.reducing) {
        std::fill_n(f.g_l, f.n, 1.0);
        std::fill_n(f.g_r, f.n, 1.0);
        return;
    }
    double x_l[padded], x_r[padded];
    for (std::int64_t i = 0; i < f.n; ++i) {
        x_l[i] = f.reduced_l[i] * -0.11512925464970229;
        x_r[i] = f.reduced_r[i] * -0.11512925464970229;
    }
    both_sides([&](double* x, double* out, std::int64_t k) { exp_span(b.math, x, out, k); }, x_l,
               x_r, f.g_l, f.g_r, f.n);
    for (std::int64_t i = 0; i < f.n; ++i) {
        f.g_l[i] = f.reduced_l[i] == 0.0 ? 1.0 : f.g_l[i];
        f.g_r[i] = f.reduced_r[i] == 0.0 ? 1.0 : f.g_r[i];
    }
}

// The smoothing's running sum keeps an error of about 1e-16 from the gains
// near 1 it summed: a gain far below that (a sample billions of times over
// the ceiling) would come out as that error, or below 0. There the
// history's K gains, up to frame i of the n just written, are summed afresh,
// which holds the gain to what they average.
constexpr double summed_afresh_below = 1e-7;

double summed_afresh(const ring& h, std::int64_t n, std::int64_t i, double smoothing)
{
    const std::int64_t newest = h.index - (n - 1 - i);
    double sum = 0.0;
    for (std::int32_t j = 0; j < h.delay; ++j)
        sum += h.buf[(newest - j) & h.mask];
    return sum / smoothing;
}

// The gains through their history into the smoothed gains, which the
// delayed samples take with the input gain on their way into the output
// delay.
[[gnu::always_inline]] inline void smooth_into_output(block_run& b, span_frames& f)
{
    double leaving_l[span], leaving_r[span];
    b.hist_l.exchange(f.g_l, leaving_l, f.n);
    b.hist_r.exchange(f.g_r, leaving_r, f.n);
    double step_l[span], step_r[span];
    b.math.steps(f.g_l, leaving_l, b.smoothing, step_l, f.n);
    b.math.steps(f.g_r, leaving_r, b.smoothing, step_r, f.n);
    double v_l[span], v_r[span];
    double sm_l = b.sm_l, sm_r = b.sm_r;
    for (std::int64_t i = 0; i < f.n; ++i) {
        sm_l = sm_l + step_l[i];
        sm_r = sm_r + step_r[i];
        if (sm_l < summed_afresh_below) [[unlikely]]
            sm_l = summed_afresh(b.hist_l, f.n, i, b.smoothing);
        if (sm_r < summed_afresh_below) [[unlikely]]
            sm_r = summed_afresh(b.hist_r, f.n, i, b.smoothing);
        v_l[i] = f.y_l[i] * std::min(sm_l, 1.0) * f.gain[i];
        v_r[i] = f.y_r[i] * std::min(sm_r, 1.0) * f.gain[i];
    }
    b.sm_l = sm_l;
    b.sm_r = sm_r;
    to_output(b, f, v_l, v_r);
}

// The release coefficients of the block's last frame, whether it used them
// or not, as the frames compute them.
template <bool AutoPeak, bool AutoSlow> void store_releases(const block_run& b, processor_state& s)
{
    const reduction_carry& r = b.carry;
    s.peak_release_coef =
        AutoPeak ? release_coefficients::peak_of(b.crest2, b.peak_time_rate) : r.p;
    if constexpr (AutoSlow) {
        s.timing.release_time = b.release_ms * 0.3 / std::sqrt(b.crest2) / 1000.0;
        s.timing.release_coef = release_coefficients::slow_of(b.crest2, b.release_ms, b.rate);
    } else {
        s.timing.release_time = r.release_time;
        s.timing.release_coef = r.c_rel;
    }
}

// The per-frame limiting loop, over spans in steps. Only the reductions'
// recurrence waits on the frame before; the other steps run over the span
// (the gains' exponentials as vectors), and only in spans that need them.
// The switches are template arguments so the loop carries no test of them.
template <bool AutoPeak, bool AutoSlow, bool Punchy>
void limit(processor_state& s, double* left, double* right, std::int64_t frames) noexcept
{
    block_run b(s);
    hold_fixed_releases<AutoPeak, AutoSlow>(b);
    for (std::int64_t base = 0; base < frames; base += span) {
        span_frames f(left + base, right + base, std::min(span, frames - base));
        ramps_and_look_ahead(b, f);
        detect(b, f);
        if (stays_at_rest(b, f)) {
            pass_at_rest(b, f);
            continue;
        }
        over_amount_logarithms(f);
        reduce<AutoPeak, AutoSlow, Punchy>(b, f);
        reduction_gains(b, f);
        smooth_into_output(b, f);
    }
    b.store(s, frames);
    if (frames > 0)
        store_releases<AutoPeak, AutoSlow>(b, s);
}

using limit_fn = void (*)(processor_state&, double*, double*, std::int64_t) noexcept;

constexpr limit_fn limit_variants[8] = {
    limit<false, false, false>, limit<false, false, true>, limit<false, true, false>,
    limit<false, true, true>,   limit<true, false, false>, limit<true, false, true>,
    limit<true, true, false>,   limit<true, true, true>,
};

// The signal only delayed by the look-ahead and the output delay: no gain,
// no ramp, no envelope and no output meter moves.
void pass_bypassed(processor_state& s, double* left, double* right, std::int64_t frames) noexcept
{
    run_meters(s.meter_in_left, s.meter_in_right, left, right, frames);
    ring in_l(s.input_left), in_r(s.input_right), o_l(s.output_left), o_r(s.output_right);
    for (std::int64_t i = 0; i < frames; ++i) {
        in_l.write(left[i]);
        in_r.write(right[i]);
        o_l.write(in_l.read());
        o_r.write(in_r.read());
        left[i] = o_l.read();
        right[i] = o_r.read();
    }
    in_l.store(s.input_left);
    in_r.store(s.input_right);
    o_l.store(s.output_left);
    o_r.store(s.output_right);
}

} // namespace

void processor_state::process_block(float* const* channels, int channel_count,
                                    std::int64_t frames) noexcept
{
    if (channel_count < 1)
        return;
    // The engine never hands more frames than it prepared for; should it,
    // the block is limited in pieces rather than overrunning the work buffer.
    const auto capacity = static_cast<std::int64_t>(work.size() / 2);
    if (capacity == 0)
        return;
    flush_denormals guard;
    const auto pairs = std::min(further_pairs.size(),
                                static_cast<std::size_t>(std::max(0, channel_count - 1) / 2));
    for (std::int64_t done = 0; done < frames;) {
        const auto n = std::min(capacity, frames - done);
        float* chunk[2] = {channels[0] + done,
                           (channel_count > 1 ? channels[1] : channels[0]) + done};
        process_chunk(chunk[0], chunk[1], n, work.data());
        for (std::size_t p = 0; p < pairs; ++p) {
            const auto left = static_cast<int>(2 + 2 * p);
            const int right = std::min(left + 1, channel_count - 1);
            further_pairs[p].process_chunk(channels[left] + done, channels[right] + done, n,
                                           work.data());
        }
        done += n;
    }
}

void processor_state::process_chunk(float* out_left, float* out_right, std::int64_t frames,
                                    double* buffer) noexcept
{
    double* left = buffer;
    double* right = left + frames;
    // Non-finite input would stay in the envelopes for good; it counts as
    // silence.
    to_work(out_left, left, frames);
    to_work(out_right, right, frames);

    if (bypass) {
        pass_bypassed(*this, left, right, frames);
    } else {
        const int variant =
            (auto_release_peak ? 4 : 0) | (auto_release_slow ? 2 : 0) | (punchy ? 1 : 0);
        // Both pairs of level meters run inside.
        limit_variants[variant](*this, left, right, frames);
    }

    // For a single channel both pointers are the same and the right half,
    // written last, wins; the halves are equal then anyway.
    // Clamped to the float range, which changes no sample that fits it: the
    // input gain could otherwise lift a huge finite sample to infinity.
    from_work(left, out_left, frames);
    from_work(right, out_right, frames);
}

bool process(const std::shared_ptr<processor_state>& s, const audio::context& ctx) noexcept
{
    if (ctx.channels < 1)
        return false;
    s->process_block(ctx.output, ctx.channels, ctx.frames.value);
    return true;
}

} // namespace osr::dsp::limiter
