// One block on its way through the limiter: what its steps carry from span
// to span and hand on within a span. Internal to the limiter's block loop.
#pragma once

#include "osr/dsp/limiter_cursors.hpp"
#include "osr/dsp/limiter_kernels.hpp"
#include "osr/dsp/limiter_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace osr::dsp::limiter::detail {

// Of internal linkage, as the cursors.
namespace {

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

// What the reduction carries from frame to frame.
struct reduction_carry
{
    double env; // the slow envelope
    double red_l, red_r, slope_l, slope_r;
    // The release coefficients: the peak release's, and the slow release's
    // with its time.
    double p, release_time, c_rel;
    // The highest reductions and scaled slow envelope since the observer's
    // last reset, and its request of one.
    double max_red_l, max_red_r, max_env;
    bool reset;

    explicit reduction_carry(const processor_state& s)
        : env(s.slow_envelope), red_l(s.reduction_left), red_r(s.reduction_right),
          slope_l(s.slope_left), slope_r(s.slope_right), p(s.peak_release_coef),
          release_time(s.timing.release_time), c_rel(s.timing.release_coef),
          max_red_l(s.max_reduction_left), max_red_r(s.max_reduction_right),
          max_env(s.max_slow_envelope), reset(s.reset_maxima)
    {
    }
    // All but the release coefficients, which the block's last frame sets.
    void store(processor_state& s) const
    {
        s.slow_envelope = env;
        s.reduction_left = red_l;
        s.reduction_right = red_r;
        s.slope_left = slope_l;
        s.slope_right = slope_r;
        s.max_reduction_left = max_red_l;
        s.max_reduction_right = max_red_r;
        s.max_slow_envelope = max_env;
        s.reset_maxima = reset;
    }
};

// One block on its way through the limiter: the state's delay lines, ramps,
// windows and meters as cursors, the settings that hold through the block,
// and the values its recurrences carry from span to span.
struct block_run
{
    ramp_cursor ceiling, input_gain;
    ring in_l, in_r, out_l, out_r, hist_l, hist_r;
    max_cursor max_l, max_r;
    // The level meters ride along in the passes that read their samples,
    // where their recurrences overlap the limiter's own.
    meter_cursor in_meter_l, in_meter_r, out_meter_l, out_meter_r;

    const span_math& math;
    const double rate, link, amount, attack_length;
    // The smoothing averages the K gains its history holds.
    const double smoothing;
    const double release_ms, peak_time_rate, c_att, crest_step;

    double peak2, mean2;
    double crest2 = 0.0; // of the last frame detected
    reduction_carry carry;
    double sm_l, sm_r; // the smoothed gains
    bool resting = false;

    explicit block_run(processor_state& s)
        : ceiling(s.ceiling), input_gain(s.input_gain), in_l(s.input_left), in_r(s.input_right),
          out_l(s.output_left), out_r(s.output_right), hist_l(s.gain_history_left),
          hist_r(s.gain_history_right), max_l(s.max_left), max_r(s.max_right),
          in_meter_l(s.meter_in_left), in_meter_r(s.meter_in_right), out_meter_l(s.meter_out_left),
          out_meter_r(s.meter_out_right), math(math_for(s.widest_vectors)), rate(s.sample_rate),
          link(s.stereo_link), amount(s.slow_env_amount), attack_length(s.attack_length),
          smoothing(s.gain_history_left.delay), release_ms(s.release_ms),
          peak_time_rate(s.peak_release * s.sample_rate), c_att(s.timing.attack_coef),
          crest_step(1.0 - s.crest.coef), peak2(s.crest.peak2), mean2(s.crest.mean2), carry(s),
          sm_l(s.smoothed_left), sm_r(s.smoothed_right)
    {
    }

    void store(processor_state& s, std::int64_t frames)
    {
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
        carry.store(s);
        s.smoothed_left = sm_l;
        s.smoothed_right = sm_r;
        in_meter_l.store(frames);
        in_meter_r.store(frames);
        out_meter_l.store(frames);
        out_meter_r.store(frames);
    }
};

// One span's frames, and what each step leaves to the next.
struct span_frames
{
    double* const L;
    double* const R;
    const std::int64_t n;

    // The ramps' values, and the delayed samples.
    double ceil[span], gain[span];
    bool unity_gain;
    double y_l[span], y_r[span];
    // The span's output, where the output delay gives it before the span's
    // gains (see look_ahead).
    bool early_out;
    const double* held_l;
    const double* held_r;
    double scratch_l[span], scratch_r[span];
    // The linked over-amounts (at least 1), whether any is above 1, and the
    // crest detector's squared peak and mean.
    double over_l[padded], over_r[padded];
    bool over;
    double peaks[span], means[span];
    // log10 of the over-amounts.
    double log_l[span], log_r[span];
    // The reductions in decibels, and whether any is not 0.
    double reduced_l[padded], reduced_r[padded];
    bool reducing;
    // Their linear gains.
    double g_l[padded], g_r[padded];

    span_frames(double* left, double* right, std::int64_t frames) : L(left), R(right), n(frames) {}
};

} // namespace

} // namespace osr::dsp::limiter::detail
