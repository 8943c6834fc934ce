/*
 * Limits a stereo pair by applying to a delayed copy of the signal a gain worked out from the
 * undelayed one, so the gain is already down when a peak leaves the delay. In each frame the level
 * over the ceiling, in dB, passes through a sliding maximum, a follower that rises in a line and
 * releases in a curve, and a moving average. The channels have their own windows and reductions
 * but share the crest measure, the slow envelope and the release coefficients. The times set as
 * parameters are stored, so a later change of rate can convert them again.
 */
#pragma once

// The look-ahead limiter as a plain frame-by-frame loop, written from its
// description and not from the library's code: scalar, double precision,
// the standard library's exp, log10 and pow, no spans, no shortcuts. The
// tests hold the library's fast paths to it.
//
// It carries the mends the library made to the description's faults: the
// look-ahead is at least one sample, the gain smoothing divides by K (at
// least 1), which is the number of gains its history holds, a sample that is
// not finite counts as silence, the output is clamped to the float range,
// and new coefficients start the windows empty. Parameter values are taken
// as given (the tests keep them in range). What the library does where the
// description's steps pass the ceiling (a look-ahead changed while samples
// are in flight, a sample billions of times over the ceiling) is not here:
// the tests hold it to the ceiling instead.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "osr/model/arrangement/devices.hpp"

namespace osr::test::reference {

class limiter
{
public:
    // A new state as the processor makes it: coefficients for 44.1 kHz. The
    // processor then prepares it for the stream and sends every parameter.
    limiter() { update_coefficients(44100.0); }

    // Coefficients are derived again from the stored times, so earlier parameters hold at the new
    // rate. Audio in the delays, the reductions and the envelopes are kept. A ramp under way keeps
    // its old step; the new length counts from the next set().
    void update_coefficients(double rate)
    {
        r = rate;
        ceiling.length = input_gain.length = static_cast<int>(std::floor(0.020 * r));
        update_delays();
        attack_coef = c(attack_time);
        release_coef = c(release_time);
        crest_coef = c(crest_time);
        meter_release = c(0.5);
        peak_release_inv = 1.0 / (peak_release * r);
        peak_release_coef = std::exp(-0.95424250943 / (peak_release * r));
        // Histories and running means are reset together: a mean is right while it equals the
        // average of the last k gains, and 1.0 throughout satisfies that for any k.
        for (auto* d : {&history_l, &history_r, &max_l.values, &max_r.values})
            std::fill(d->buf.begin(), d->buf.end(), 1.0);
        max_l.count = max_r.count = 0;
        smoothed_l = smoothed_r = 1.0;
    }

    void set_parameter(model::device::limiter_param_id id, double v)
    {
        using p = model::device::limiter_param_id;
        switch (id) {
        case p::global_bypass:
            bypass = v > 0;
            break;
        case p::input_gain_db:
            input_gain.set(std::pow(10.0, v / 20.0));
            break;
        case p::out_ceiling_db:
            // Stored inverted, so that multiplying by it gives a level relative to the ceiling: -6
            // dB becomes about 1.995, and a sample of 0.501 then measures 1.
            ceiling.set(std::pow(10.0, -v / 20.0));
            break;
        case p::lookahead:
            lookahead = v / 1000.0;
            update_delays();
            break;
        case p::peak_release:
            peak_release = v / 1000.0;
            peak_release_inv = 1.0 / (peak_release * r);
            peak_release_coef = std::exp(-0.95424250943 / (peak_release * r));
            break;
        case p::attack:
            attack_time = v / 2000.0;
            attack_coef = c(attack_time);
            break;
        case p::release:
            release_ms = v;
            release_time = v / 1000.0;
            release_coef = c(release_time);
            break;
        case p::crest_rms_time:
            crest_time = v / 1000.0;
            crest_coef = c(crest_time);
            break;
        case p::slow_env_amount:
            amount = v;
            break;
        case p::punchy:
            punchy = v > 0;
            break;
        case p::auto_release_peak:
            auto_peak = v > 0;
            break;
        case p::auto_release_slow:
            auto_slow = v > 0;
            // Both values last until the next frame(), which derives them again from release_ms.
            if (!auto_slow) {
                release_time = release_ms / 1000.0;
                release_coef = c(release_time);
            }
            break;
        case p::stereo_link:
            link = v;
            break;
        default:
            break;
        }
    }

    // One block in place; a single channel is a pair with itself.
    void process(float* left, float* right, std::int64_t frames)
    {
        // Both inputs are copied before anything is written back, which lets left and right be the
        // same buffer.
        std::vector<double> l(static_cast<std::size_t>(frames)), rr(l.size());
        for (std::int64_t i = 0; i < frames; ++i) {
            l[i] = finite_or_zero(left[i]);
            rr[i] = finite_or_zero(right[i]);
        }
        meter(in_meter_l, l);
        meter(in_meter_r, rr);
        // Bypassed audio still runs through both delays, so the latency stays n + m and switching
        // does not shift the signal in time. Ramps, envelopes and reductions stand still
        // meanwhile.
        if (bypass) {
            for (std::int64_t i = 0; i < frames; ++i) {
                in_l.write(l[i]);
                in_r.write(rr[i]);
                out_l.write(in_l.read());
                out_r.write(in_r.read());
                l[i] = out_l.read();
                rr[i] = out_r.read();
            }
        } else {
            for (std::int64_t i = 0; i < frames; ++i)
                frame(l[i], rr[i]);
            meter(out_meter_l, l);
            meter(out_meter_r, rr);
        }
        constexpr double top = std::numeric_limits<float>::max();
        for (std::int64_t i = 0; i < frames; ++i)
            left[i] = static_cast<float>(std::clamp(l[i], -top, top));
        for (std::int64_t i = 0; i < frames; ++i)
            right[i] = static_cast<float>(std::clamp(rr[i], -top, top));
    }

    double reduction_left() const { return red_l; }
    double reduction_right() const { return red_r; }

private:
    // A ring where index is the newest entry and read() looks delay writes back, so a delay of 0
    // gives the value just written. The delay must stay below size(), or the read wraps to a newer
    // value. Index 10 with delay 44 reads slot 2014 of 2048.
    struct delay_line
    {
        std::vector<double> buf;
        int index = 0;
        int delay = 0;
        explicit delay_line(int size) : buf(static_cast<std::size_t>(size), 0.0) {}
        int size() const { return static_cast<int>(buf.size()); }
        void write(double v)
        {
            index = (index + 1) % size();
            buf[static_cast<std::size_t>(index)] = v;
        }
        double read() const
        {
            return buf[static_cast<std::size_t>(((index - delay) % size() + size()) % size())];
        }
    };

    // The maximum of the current value and the N values before it.
    struct windowed_max
    {
        // A ring used as a queue of candidates that do not rise from oldest to newest. position is
        // the newest; the oldest, count - 1 slots back, is the maximum. Pushing 3, 1, 2 leaves 3,
        // 2, because the 1 cannot be the maximum once the later 2 is in.
        std::vector<double> cand = std::vector<double>(2048, 0.0);
        int position = 0;
        int count = 0;
        delay_line values{2048};

        double push(double e)
        {
            values.write(e);
            if (count > 0) {
                bool emptied = false;
                // Strictly less, so equal values each keep a place. The expiry below drops one per
                // match and would otherwise lose a maximum that is still in the window.
                while (cand[static_cast<std::size_t>(position)] < e) {
                    if (count == 1) {
                        count = 0;
                        emptied = true;
                        break;
                    }
                    --count;
                    position = (position + 2047) % 2048;
                }
                if (!emptied)
                    position = (position + 1) % 2048;
            }
            cand[static_cast<std::size_t>(position)] = e;
            ++count;
            const double m =
                cand[static_cast<std::size_t>(((position - (count - 1)) % 2048 + 2048) % 2048)];
            // The value from N pushes ago leaves the window after this result. If it equals the
            // maximum, lowering count drops the oldest candidate without moving position.
            if (values.read() == m)
                --count;
            return m;
        }
    };

    // A linear glide that starts from wherever current stands, even in mid-glide. Setting the same
    // target again does not restart it. Once remaining is 0, next() returns target itself, which
    // removes the rounding gathered by the additions.
    struct ramp
    {
        double current = 1.0, target = 1.0, step = 0.0;
        int remaining = 0, length = 882;
        void set(double g)
        {
            if (g == target)
                return;
            target = g;
            remaining = length;
            if (length <= 0)
                current = g;
            else
                step = (g - current) / length;
        }
        double next()
        {
            if (remaining >= 1) {
                --remaining;
                current += step;
            } else {
                current = target;
            }
            return current;
        }
    };

    struct level_meter
    {
        double value = 0, highest = 0;
    };

    static double finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0; }

    // Over t * r frames the old value shrinks to exp(-0.954), about 0.385. A time of 0 gives 0, so
    // a follower takes its input at once and nothing is divided by zero.
    double c(double t) const { return t * r > 0 ? std::exp(-0.95424250943 / (t * r)) : 0.0; }

    // At 44.1 kHz a look-ahead of 1 ms gives n = 44, attack_length = 33, k = 11 and m = 177. The
    // rise over 33 frames and the average over 11 fit into the 44 a sample waits. The output delay
    // m fills the total up to 5 ms (221 frames), so a shorter look-ahead does not change the
    // latency.
    void update_delays()
    {
        n = std::max<long>(1, std::lround(lookahead * r));
        attack_length = 0.75 * static_cast<double>(n);
        const long m = std::max<long>(0, std::lround(0.005 * r) - n);
        k = std::max<long>(1, std::lround(0.25 * static_cast<double>(n)));
        in_l.delay = in_r.delay = max_l.values.delay = max_r.values.delay = static_cast<int>(n);
        out_l.delay = out_r.delay = static_cast<int>(m);
        history_l.delay = history_r.delay = static_cast<int>(k);
    }

    void meter(level_meter& m, const std::vector<double>& x) const
    {
        for (double v : x) {
            const double a = std::fabs(v);
            m.value = m.value < a ? 0.0 * m.value + (1.0 - 0.0) * a : meter_release * m.value;
            m.highest = std::max(m.highest, m.value);
        }
    }

    void frame(double& left, double& right)
    {
        const double C = ceiling.next();
        const double G = input_gain.next();
        const double x_l = left, x_r = right;
        in_l.write(x_l);
        in_r.write(x_r);
        const double y_l = in_l.read(), y_r = in_r.read();

        const double d_l = std::fabs(x_l) * C * G, d_r = std::fabs(x_r) * C * G;

        // The floor keeps mean2 above zero in silence, for the division below. peak2 follows the
        // same recursion but jumps up to s, so it does not fall below mean2.
        const double a = std::max({std::fabs(y_l), std::fabs(y_r), 0.000001});
        const double s = a * a;
        peak2 = std::max(s, peak2 + (s - peak2) * (1 - crest_coef));
        mean2 = mean2 + (s - mean2) * (1 - crest_coef);
        const double crest2 = peak2 / mean2;

        // Levels under the ceiling count as 1, which is 0 dB and asks for no reduction. Linking
        // lifts the quieter channel: 1 and 3 with a link of 0.5 become 2 and 3.
        double o_l = std::max(d_l, 1.0), o_r = std::max(d_r, 1.0);
        const double hi = std::max(o_l, o_r);
        if (o_l < o_r)
            o_l = o_l + (hi - o_l) * link;
        else if (o_r < o_l)
            o_r = o_r + (hi - o_r) * link;

        const double e_l = 20 * std::log10(o_l), e_r = 20 * std::log10(o_r);
        const double h = std::log10(hi);

        const double m_l = max_l.push(e_l), m_r = max_r.push(e_r);

        // Both formulas agree at crest2 = 2; a peakier signal makes the automatic release faster
        // than the fixed one.
        peak_release_coef = auto_peak ? std::exp(-0.477121254715 * crest2 / (peak_release * r))
                                      : std::exp(-0.95424250943 / (peak_release * r));
        const double p = peak_release_coef;

        const double slow_ms = auto_slow ? release_ms * 0.3 / std::sqrt(crest2) : release_ms * 0.9;
        release_time = slow_ms / 1000.0;
        release_coef = c(release_time);

        double level;
        if (!punchy) {
            // In this branch slow holds squared dB, hence the root below; in the other it holds
            // plain dB.
            const double q = (20 * h) * (20 * h);
            if (q > slow)
                slow = slow * attack_coef + q * (1 - attack_coef);
            else
                slow = slow * release_coef;
            level = std::sqrt(slow);
        } else {
            const double coef = slow < m_l ? attack_coef : release_coef;
            slow = coef * slow + (1 - coef) * m_l;
            level = slow;
        }
        const double l = amount * level;

        // R climbs in a straight line that reaches m within attack_length frames: 0 to 6 dB over
        // 33 frames is about 0.18 a frame. The slope changes only when the present one would
        // arrive too late. Above m, R falls towards the larger of m and the slow level, so the
        // release does not take it below m.
        auto reduce = [&](double& R, double& A, double m) {
            if (R <= m) {
                if (R + A * attack_length < m)
                    A = (m - R) / attack_length;
                R = R + A;
            } else {
                R = R * p + std::max(l, m) * (1 - p);
                A = 0;
            }
        };
        reduce(red_l, slope_l, m_l);
        reduce(red_r, slope_r, m_r);

        const double g_l = std::pow(10.0, -red_l / 20), g_r = std::pow(10.0, -red_r / 20);
        history_l.write(g_l);
        // The newest gain enters the mean and the one from k frames ago leaves it, so the history
        // has to be written before it is read.
        smoothed_l = smoothed_l + (g_l - history_l.read()) / static_cast<double>(k);
        history_r.write(g_r);
        smoothed_r = smoothed_r + (g_r - history_r.read()) / static_cast<double>(k);

        out_l.write(y_l * std::min(smoothed_l, 1.0) * G);
        out_r.write(y_r * std::min(smoothed_r, 1.0) * G);
        left = out_l.read();
        right = out_r.read();
    }

    double r = 44100;
    bool bypass = false;
    delay_line in_l{2048}, in_r{2048}, out_l{2048}, out_r{2048}, history_l{1024}, history_r{1024};
    windowed_max max_l, max_r;
    double slow = 0;
    double attack_time = 0.1, release_time = 0.4, attack_coef = 0, release_coef = 0;
    double peak2 = 0, mean2 = 0, crest_time = 0.125, crest_coef = 0;
    ramp ceiling, input_gain;
    level_meter in_meter_l, in_meter_r, out_meter_l, out_meter_r;
    double meter_release = 0;
    double red_l = 0, red_r = 0, slope_l = 0, slope_r = 0, smoothed_l = 1, smoothed_r = 1;
    double lookahead = 0.001, attack_length = 0;
    long n = 44, k = 11;
    double peak_release = 0.030, peak_release_inv = 0, peak_release_coef = 0;
    double release_ms = 400, amount = 1, link = 1;
    bool auto_peak = true, auto_slow = true, punchy = false;
};

} // namespace osr::test::reference
