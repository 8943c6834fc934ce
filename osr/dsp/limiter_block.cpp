// The limiter's block loop: a block in spans of frames, each span through
// the limiter's steps, from the ramps and the look-ahead delay to the
// smoothed gains on the delayed samples.
#include "osr/dsp/limiter_state.hpp"

#include "osr/dsp/denormals.hpp"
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

// The release coefficients that follow the crest factor, for the frames
// that use them. They steer the reduction, whose attack and release turn on
// comparisons with the window's maximum: a coefficient one unit in the last
// place off would, at the end of some attack, take an extra step of it and
// release that over hundreds of frames. So they are the scalar formula's own
// numbers, through the standard library's exp. They are computed a run of
// frames ahead (called one frame at a time from the reduction's loop, the
// calls would cost that loop its registers).
struct release_coefficients
{
    static constexpr std::int64_t run = 16;

    const span_math& math;
    const double* crest2;
    std::int64_t n;
    double peak_time_rate; // peak release (seconds) * rate
    double release_ms;
    double rate;
    double peak[span];
    double slow[span];
    std::int64_t peak_to = 0, slow_to = 0;

    static double peak_of(double crest2, double peak_time_rate) noexcept
    {
        return std::exp(peak_arg(crest2, peak_time_rate));
    }
    static double slow_of(double crest2, double release_ms, double rate) noexcept
    {
        return std::exp(slow_arg(crest2, release_ms * 0.3, rate));
    }
    [[gnu::noinline]] void compute_peak(std::int64_t from) noexcept
    {
        const std::int64_t to = std::min(n, from + run);
        math.peak_args(crest2 + from, peak_time_rate, peak + from, to - from);
        for (std::int64_t j = from; j < to; ++j)
            peak[j] = std::exp(peak[j]);
        peak_to = to;
    }
    [[gnu::noinline]] void compute_slow(std::int64_t from) noexcept
    {
        const std::int64_t to = std::min(n, from + run);
        math.slow_args(crest2 + from, release_ms * 0.3, rate, slow + from, to - from);
        for (std::int64_t j = from; j < to; ++j)
            slow[j] = std::exp(slow[j]);
        slow_to = to;
    }
    // Frames are asked for in order.
    double peak_at(std::int64_t i) noexcept
    {
        if (i >= peak_to) [[unlikely]]
            compute_peak(i);
        return peak[i];
    }
    double slow_at(std::int64_t i) noexcept
    {
        if (i >= slow_to) [[unlikely]]
            compute_slow(i);
        return slow[i];
    }
};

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

// Stands in for the output meters where they run later.
struct no_meter
{
};

// The per-frame limiting loop, over spans in four passes: the detector
// (delays, ramps, crest factor, over-amounts), the over-amounts'
// logarithms, the reduction's recurrence, and the gains with their
// smoothing. Only the recurrence waits on the frame before; the other
// passes run over the span (the gains' exponentials as vectors), and only
// in spans that need them. The switches are template arguments so the loop
// carries no test of them.
template <bool AutoPeak, bool AutoSlow, bool Punchy>
void limit(processor_state& s, double* left, double* right, std::int64_t frames) noexcept
{
    ramp_cursor ceiling(s.ceiling);
    ramp_cursor input_gain(s.input_gain);
    ring in_l(s.input_left), in_r(s.input_right);
    ring out_l(s.output_left), out_r(s.output_right);
    ring hist_l(s.gain_history_left), hist_r(s.gain_history_right);
    max_cursor max_l(s.max_left), max_r(s.max_right);
    // The level meters ride along in the passes that read their samples,
    // where their recurrences overlap the limiter's own.
    meter_cursor in_meter_l(s.meter_in_left), in_meter_r(s.meter_in_right);
    meter_cursor out_meter_l(s.meter_out_left), out_meter_r(s.meter_out_right);

    const span_math& math = math_for(s.widest_vectors);
    const double r = s.sample_rate;
    const double link = s.stereo_link;
    const double amount = s.slow_env_amount;
    const double attack_length = s.attack_length;
    // The smoothing averages the K gains its history holds.
    const double smoothing = s.gain_history_left.delay;
    const double release_ms = s.release_ms;
    const double c_att = s.timing.attack_coef;
    const double c_crest = s.crest.coef;

    double peak2 = s.crest.peak2;
    double mean2 = s.crest.mean2;
    double env = s.slow_envelope;
    double red_l = s.reduction_left, red_r = s.reduction_right;
    double slope_l = s.slope_left, slope_r = s.slope_right;
    double sm_l = s.smoothed_left, sm_r = s.smoothed_right;
    double max_red_l = s.max_reduction_left, max_red_r = s.max_reduction_right;
    double max_env = s.max_slow_envelope;
    bool reset = s.reset_maxima;

    // Without the automatic releases their coefficients do not change
    // within a block.
    double p = s.peak_release_coef;
    double release_time = s.timing.release_time;
    double c_rel = s.timing.release_coef;
    if constexpr (!AutoPeak)
        p = std::exp(-time_constant / (s.peak_release * r));
    if constexpr (!AutoSlow) {
        release_time = release_ms * 0.9 / 1000.0;
        c_rel = coefficient(release_time, r);
    }

    // Nothing to release: no reduction, no envelope, both windows holding
    // only zeros and both gain histories only ones.
    auto at_rest = [&] {
        return red_l == 0.0 && red_r == 0.0 && slope_l == 0.0 && slope_r == 0.0 && env == 0.0 &&
               sm_l == 1.0 && sm_r == 1.0 && max_l.at_rest() && max_r.at_rest() &&
               hist_l.holds_only(1.0) && hist_r.holds_only(1.0);
    };

    const double crest_step = 1.0 - c_crest;
    double crest2 = 0.0;
    bool resting = false;
    for (std::int64_t base = 0; base < frames; base += span) {
        const std::int64_t n = std::min(span, frames - base);
        double* const L = left + base;
        double* const R = right + base;
        double y_l[span], y_r[span], ceil[span], gain[span];
        double over_l[padded], over_r[padded], crest[padded];
        double peaks[span], means[span];

        // The ramps, then the look-ahead delay as block copies.
        ceiling.run(ceil, n);
        const bool unity_gain = input_gain.run(gain, n) && gain[0] == 1.0;
        in_l.exchange(L, y_l, n);
        in_r.exchange(R, y_r, n);

        // When every read of the output delay in this span gives what it
        // holds now (a delay of at least the span), the span's output is
        // known before its gains: it replaces the input, which only the
        // detector reads, in the detector's loop, and the output meters run
        // there too.
        const bool early_out = out_l.delay >= n;
        double scratch_l[span], scratch_r[span];
        const double* held_l = early_out ? out_l.held(n, scratch_l) : nullptr;
        const double* held_r = early_out ? out_r.held(n, scratch_r) : nullptr;

        // The span's recurrences (the crest detector's, the meters') in one
        // loop with the detector, whose frames wait on no other frame: its
        // work fills the recurrences' latencies. Every over-amount is at
        // least 1, so the span goes over when their largest does.
        __m128d top = _mm_set1_pd(1.0);
        {
            meter_pair in(in_meter_l, in_meter_r);
            crest_pair c(peak2, mean2, crest_step);
            auto scan = [&](auto& out) {
                auto one_frame = [&](std::int64_t i, double s) {
                    in.next(L[i], R[i]);
                    c.next(s);
                    if constexpr (!std::is_same_v<std::decay_t<decltype(out)>, no_meter>) {
                        L[i] = held_l[i];
                        R[i] = held_r[i];
                        out.next(L[i], R[i]);
                    }
                    _mm_storel_pd(peaks + i, c.v);
                    _mm_storeh_pd(means + i, c.v);
                };
                std::int64_t i = 0;
                for (; i + 2 <= n; i += 2) {
                    const __m128d sq =
                        detect_two(_mm_loadu_pd(L + i), _mm_loadu_pd(R + i), _mm_loadu_pd(y_l + i),
                                   _mm_loadu_pd(y_r + i), _mm_loadu_pd(ceil + i),
                                   _mm_loadu_pd(gain + i), link, over_l + i, over_r + i, top);
                    one_frame(i, _mm_cvtsd_f64(sq));
                    one_frame(i + 1, _mm_cvtsd_f64(_mm_unpackhi_pd(sq, sq)));
                }
                if (i < n) {
                    double o_l[2], o_r[2];
                    const __m128d sq =
                        detect_two(_mm_load_sd(L + i), _mm_load_sd(R + i), _mm_load_sd(y_l + i),
                                   _mm_load_sd(y_r + i), _mm_load_sd(ceil + i),
                                   _mm_load_sd(gain + i), link, o_l, o_r, top);
                    over_l[i] = o_l[0];
                    over_r[i] = o_r[0];
                    one_frame(i, _mm_cvtsd_f64(sq));
                }
            };
            if (early_out) {
                meter_pair out(out_meter_l, out_meter_r);
                scan(out);
            } else {
                no_meter out;
                scan(out);
            }
        }
        const bool over = _mm_movemask_pd(_mm_cmpneq_pd(top, _mm_set1_pd(1.0))) != 0;

        // The gained samples into the output delay; where the span's output
        // was not known early, it and the output meters come from there.
        auto to_output = [&](const double* v_l, const double* v_r) {
            if (early_out) {
                out_l.append(v_l, n);
                out_r.append(v_r, n);
                return;
            }
            out_l.exchange(v_l, L, n);
            out_r.exchange(v_r, R, n);
            meter_pair out(out_meter_l, out_meter_r);
            for (std::int64_t i = 0; i < n; ++i)
                out.next(L[i], R[i]);
        };
        crest2 = peaks[n - 1] / means[n - 1];

        // Under the ceiling all through the span, with nothing left to
        // release: every over-amount is 1 and its logarithm 0, the windows'
        // maxima stay 0, the reductions and the envelope stay at 0 and every
        // gain at exactly 1. The passes below would compute just that; here
        // only the delay lines and windows move. A span at rest leaves the
        // state at rest.
        if (!over && (resting || at_rest())) {
            resting = true;
            red_l = red_l + slope_l;
            red_r = red_r + slope_r;
            max_l.push_rest(n);
            max_r.push_rest(n);
            hist_l.fill(1.0, n);
            hist_r.fill(1.0, n);
            // y * 1 * G, which is y itself where G is 1.
            double v_l[span], v_r[span];
            const double* to_l = y_l;
            const double* to_r = y_r;
            if (!unity_gain) {
                for (std::int64_t i = 0; i < n; ++i) {
                    v_l[i] = y_l[i] * 1.0 * gain[i];
                    v_r[i] = y_r[i] * 1.0 * gain[i];
                }
                to_l = v_l;
                to_r = v_r;
            }
            to_output(to_l, to_r);
            if (reset) {
                reset = false;
                max_red_l = red_l;
                max_red_r = red_r;
                max_env = amount * std::sqrt(env);
            } else {
                max_red_l = std::max(max_red_l, red_l);
                max_red_r = std::max(max_red_r, red_r);
                max_env = std::max(max_env, amount * std::sqrt(env));
            }
            continue;
        }
        resting = false;

        for (std::int64_t i = 0; i < n; ++i)
            crest[i] = peaks[i] / means[i];

        // log10 of the louder side is both its reduction and the envelope's
        // input; the link leaves that side unchanged. Under the ceiling the
        // over-amount is exactly 1 and its logarithm exactly 0. The window's
        // maxima steer the reduction (see release_coefficients), so these
        // are the standard library's log10, not a vector approximation.
        double log_l[span], log_r[span];
        if (over) {
            auto log10_of = [](const double* o, double* out, std::int64_t k) {
                for (std::int64_t i = 0; i < k; ++i)
                    out[i] = o[i] == 1.0 ? 0.0 : std::log10(o[i]);
            };
            if (std::equal(over_l, over_l + n, over_r)) {
                log10_of(over_l, log_l, n);
                std::copy_n(log_l, n, log_r);
            } else {
                log10_of(over_l, log_l, n);
                log10_of(over_r, log_r, n);
            }
        } else {
            std::fill_n(log_l, n, 0.0);
            std::fill_n(log_r, n, 0.0);
        }

        release_coefficients coefs{math, crest, n, s.peak_release * r, release_ms, r, {}, {}};
        double reduced_l[padded], reduced_r[padded];
        bool reducing = false;
        double e_l[span], e_r[span], gone_l[span], gone_r[span];
        for (std::int64_t i = 0; i < n; ++i) {
            e_l[i] = 20.0 * log_l[i];
            e_r[i] = 20.0 * log_r[i];
        }
        // Linked sides usually have the same over-amounts; when their
        // windows and reductions are the same too, the right side's frames
        // would repeat the left's, and take its results.
        const bool one_side = std::equal(log_l, log_l + n, log_r) && red_l == red_r &&
                              slope_l == slope_r && max_l.same_as(max_r);
        max_l.values.exchange(e_l, gone_l, n);
        if (!one_side)
            max_r.values.exchange(e_r, gone_r, n);
        auto frames_of = [&]<bool Both>() {
            for (std::int64_t i = 0; i < n; ++i) {
                const double h = !Both || !(over_l[i] < over_r[i]) ? log_l[i] : log_r[i];
                const double m_l = max_l.push(e_l[i], gone_l[i]);
                const double m_r = Both ? max_r.push(e_r[i], gone_r[i]) : m_l;

                // The release coefficients follow the crest factor frame by
                // frame, but most frames need neither (a level that is not
                // reducing, an envelope at rest).
                auto slow_release = [&] {
                    if constexpr (AutoSlow)
                        c_rel = coefs.slow_at(i);
                    return c_rel;
                };

                double level;
                if constexpr (!Punchy) {
                    const double q = (20.0 * h) * (20.0 * h);
                    // An envelope at 0 stays at 0 whatever the coefficient.
                    env = q > env ? env * c_att + q * (1.0 - c_att)
                                  : (env == 0.0 ? env : env * slow_release());
                    level = std::sqrt(env);
                } else {
                    const double coef = env < m_l ? c_att : slow_release();
                    env = coef * env + (1.0 - coef) * m_l;
                    level = env;
                }
                const double l = amount * level;

                const bool release_l = !(red_l <= m_l);
                const bool release_r = Both ? !(red_r <= m_r) : release_l;
                if constexpr (AutoPeak)
                    if (release_l || release_r)
                        p = coefs.peak_at(i);
                // A side's reduction attacks along its slope toward the
                // window's maximum, or releases toward it (or the envelope).
                auto follow = [&](double& red, double& slope, double m, bool release) {
                    if (!release) {
                        if (red + slope * attack_length < m)
                            slope = (m - red) / attack_length;
                        red = red + slope;
                    } else {
                        red = red * p + std::max(l, m) * (1.0 - p);
                        slope = 0.0;
                    }
                };
                follow(red_l, slope_l, m_l, release_l);
                if constexpr (Both) {
                    follow(red_r, slope_r, m_r, release_r);
                } else {
                    red_r = red_l;
                    slope_r = slope_l;
                }
                reduced_l[i] = red_l;
                reduced_r[i] = red_r;
                reducing = reducing || red_l != 0.0 || red_r != 0.0;

                if (reset) {
                    reset = false;
                    max_red_l = red_l;
                    max_red_r = red_r;
                    max_env = l;
                } else {
                    max_red_l = std::max(max_red_l, red_l);
                    max_red_r = std::max(max_red_r, red_r);
                    max_env = std::max(max_env, l);
                }
            }
        };
        if (one_side) {
            frames_of.template operator()<false>();
            max_r.take_over(max_l, e_l, n);
        } else {
            frames_of.template operator()<true>();
        }

        // The gain of a reduction in decibels, 10^(-db / 20); no reduction
        // is a gain of exactly 1.
        double g_l[padded], g_r[padded];
        if (reducing) {
            double x_l[padded], x_r[padded];
            for (std::int64_t i = 0; i < n; ++i) {
                x_l[i] = reduced_l[i] * -0.11512925464970229;
                x_r[i] = reduced_r[i] * -0.11512925464970229;
            }
            both_sides([&](double* x, double* out, std::int64_t k) { exp_span(math, x, out, k); },
                       x_l, x_r, g_l, g_r, n);
            for (std::int64_t i = 0; i < n; ++i) {
                g_l[i] = reduced_l[i] == 0.0 ? 1.0 : g_l[i];
                g_r[i] = reduced_r[i] == 0.0 ? 1.0 : g_r[i];
            }
        } else {
            std::fill_n(g_l, n, 1.0);
            std::fill_n(g_r, n, 1.0);
        }

        double leaving_l[span], leaving_r[span];
        hist_l.exchange(g_l, leaving_l, n);
        hist_r.exchange(g_r, leaving_r, n);
        // The smoothing's running sum keeps an error of about 1e-16 from
        // the gains near 1 it summed: a gain far below that (a sample
        // billions of times over the ceiling) would come out as that error,
        // or below 0. There the history's K gains are summed afresh, which
        // holds the gain to what they average.
        auto exact = [&](const ring& h, std::int64_t i) {
            const std::int64_t newest = h.index - (n - 1 - i);
            double sum = 0.0;
            for (std::int32_t j = 0; j < h.delay; ++j)
                sum += h.buf[(newest - j) & h.mask];
            return sum / smoothing;
        };
        constexpr double summed_afresh_below = 1e-7;
        double v_l[span], v_r[span], step_l[span], step_r[span];
        math.steps(g_l, leaving_l, smoothing, step_l, n);
        math.steps(g_r, leaving_r, smoothing, step_r, n);
        for (std::int64_t i = 0; i < n; ++i) {
            sm_l = sm_l + step_l[i];
            sm_r = sm_r + step_r[i];
            if (sm_l < summed_afresh_below) [[unlikely]]
                sm_l = exact(hist_l, i);
            if (sm_r < summed_afresh_below) [[unlikely]]
                sm_r = exact(hist_r, i);
            v_l[i] = y_l[i] * std::min(sm_l, 1.0) * gain[i];
            v_r[i] = y_r[i] * std::min(sm_r, 1.0) * gain[i];
        }
        to_output(v_l, v_r);
    }

    ceiling.store(s.ceiling);
    input_gain.store(s.input_gain);
    in_l.store(s.input_left);
    in_r.store(s.input_right);
    out_l.store(s.output_left);
    out_r.store(s.output_right);
    hist_l.store(s.gain_history_left);
    hist_r.store(s.gain_history_right);
    max_l.store(s.max_left);
    max_r.store(s.max_right);
    for (auto* w : {&s.max_left, &s.max_right})
        w->filled = static_cast<std::int32_t>(std::min<std::int64_t>(2048, w->filled + frames));
    s.crest.peak2 = peak2;
    s.crest.mean2 = mean2;
    s.slow_envelope = env;
    s.reduction_left = red_l;
    s.reduction_right = red_r;
    s.slope_left = slope_l;
    s.slope_right = slope_r;
    s.smoothed_left = sm_l;
    s.smoothed_right = sm_r;
    s.max_reduction_left = max_red_l;
    s.max_reduction_right = max_red_r;
    s.max_slow_envelope = max_env;
    s.reset_maxima = reset;
    in_meter_l.store(frames);
    in_meter_r.store(frames);
    out_meter_l.store(frames);
    out_meter_r.store(frames);
    if (frames > 0) {
        // The coefficients of the block's last frame, whether it used them
        // or not, as the frames compute them.
        if constexpr (AutoPeak)
            p = release_coefficients::peak_of(crest2, s.peak_release * r);
        if constexpr (AutoSlow) {
            release_time = release_ms * 0.3 / std::sqrt(crest2) / 1000.0;
            c_rel = release_coefficients::slow_of(crest2, release_ms, r);
        }
        s.peak_release_coef = p;
        s.timing.release_time = release_time;
        s.timing.release_coef = c_rel;
    }
}

using limit_fn = void (*)(processor_state&, double*, double*, std::int64_t) noexcept;

constexpr limit_fn limit_variants[8] = {
    limit<false, false, false>, limit<false, false, true>, limit<false, true, false>,
    limit<false, true, true>,   limit<true, false, false>, limit<true, false, true>,
    limit<true, true, false>,   limit<true, true, true>,
};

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
    for (std::int64_t done = 0; done < frames;) {
        const auto n = std::min(capacity, frames - done);
        float* chunk[2] = {channels[0] + done,
                           (channel_count > 1 ? channels[1] : channels[0]) + done};
        process_chunk(chunk[0], chunk[1], n);
        done += n;
    }
}

void processor_state::process_chunk(float* out_left, float* out_right, std::int64_t frames) noexcept
{
    double* left = work.data();
    double* right = left + frames;
    // Non-finite input would stay in the envelopes for good; it counts as
    // silence.
    to_work(out_left, left, frames);
    to_work(out_right, right, frames);

    if (bypass) {
        run_meters(meter_in_left, meter_in_right, left, right, frames);
        ring in_l(input_left), in_r(input_right), o_l(output_left), o_r(output_right);
        for (std::int64_t i = 0; i < frames; ++i) {
            in_l.write(left[i]);
            in_r.write(right[i]);
            o_l.write(in_l.read());
            o_r.write(in_r.read());
            left[i] = o_l.read();
            right[i] = o_r.read();
        }
        in_l.store(input_left);
        in_r.store(input_right);
        o_l.store(output_left);
        o_r.store(output_right);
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
