/*
 * Filters a block through a fixed chain of second-order and first-order sections, then applies a
 * ramped output gain. Parameters either switch sections on and off or set targets for ramps;
 * process() moves the ramps on frame by frame and recomputes the coefficients from them. design()
 * has to come before the parameters of a stream, because the cutoff limit and the ramp lengths
 * depend on the rate. A ramp inside a section advances only while that section runs, so a change
 * made to a disabled section glides once it is enabled.
 */
#pragma once

// The master equaliser as a plain loop, written from its description and not
// from the library's code: every section runs over the whole block frame by
// frame, in single precision with the standard library's pow and tan (a
// power of ten is the float nearest to it), and a section whose ramps run is
// designed again before every frame from that frame's g, k and gain. The
// tests hold the library's wavefronts to it.
//
// It carries the mends the library made: a damping ramp starts at its
// section's damping, and a section whose memory or output is no longer
// finite after a frame starts the next frame from zero. Only the first two
// channels are filtered (the memory has two slots); bypass and oversampling
// are not read.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "osr/model/arrangement/devices.hpp"

namespace osr::test::reference {

class equaliser
{
public:
    // A new state as the processor makes it: the constant designs, then the
    // chain designed for 88.2 kHz and for 44.1 kHz. The processor then
    // prepares it for the stream and sends every parameter.
    equaliser()
    {
        analog_lf.frequency = 5;
        // Dampings are reciprocals of Q. These calls need no redesign of their own, since design()
        // below computes the coefficients from them.
        analog_lf.set_damping(1 / 0.55f);
        hpf_first.frequency = hpf_second.frequency = 10;
        hpf_second.set_damping(1 / 0.7071068f);
        lpf_shelf_a.set_damping(2.8285742f);
        lpf_shelf_b.set_damping(2.8285742f);
        // All three are set so that the shelf starts at -6 dB without a glide; gain_db is what the
        // design reads, the ramp is what later changes start from.
        lpf_shelf_a.gain_db = lpf_shelf_a.gain.current = lpf_shelf_a.gain.target = -6;
        for (auto* s : {&lpf_shelf_a, &lpf_shelf_b, &lpf_first, &lpf_second_a, &lpf_second_b})
            s->frequency = 21000;
        lpf_second_b.set_damping(static_cast<float>(1 / 0.521934581669));
        air.frequency = 10100;
        analog_hf.frequency = 40000;
        analog_hf.gain_db = analog_hf.gain.current = analog_hf.gain.target = -3;
        output.current = output.target = 1;
        design(88200);
        // Arms a ramp of 1764 frames, 20 ms at 88.2 kHz. The design() that follows changes the
        // length for later ramps but not this one, so the section starts at 1.414 and glides to
        // 1.447 when it first runs.
        hpf_second.damping.set(1 / 0.6910466f);
        design(44100);
    }

    // Clears every section's memory and puts each cutoff straight at its frequency, while gain and
    // damping ramps under way keep their remaining frames and step.
    void design(double rate)
    {
        sample_rate = rate;
        const auto r = static_cast<float>(rate);
        for (section* s : all())
            s->prepare(r);
        const bool was = analog_hf.enabled;
        // analog_hf_on remembers the wish, so a section switched on at 48 kHz comes into play when
        // the rate rises to 88.2 kHz or more.
        analog_hf.enabled = analog_hf_on && rate >= 88200;
        if (analog_hf.enabled && !was)
            analog_hf.clear();
        output.set_rate(rate);
    }

    void set_parameter(model::device::eq_param_id id, double v)
    {
        using p = model::device::eq_param_id;
        const auto f = static_cast<float>(v);
        const bool on = v > 0;
        // Takes the reciprocal in double and rounds once. The Q must not be zero.
        auto q = [&](section& s) { s.damping.set(static_cast<float>(1 / v)); };
        switch (id) {
        case p::hpf_in:
            // Memory is cleared only on the change from off to on; a repeated "on" must not
            // interrupt the sound.
            if (on && !hpf_on) {
                hpf_first.clear();
                hpf_second.clear();
            }
            hpf_on = on;
            break;
        case p::hpf_freq:
            hpf_first.set_frequency(f);
            hpf_second.set_frequency(f);
            break;
        case p::ls_in:
            low_shelf.enable(on);
            break;
        case p::ls_freq:
            low_shelf.set_frequency(f);
            break;
        case p::ls_gain_db:
            low_shelf.gain.set(f);
            break;
        case p::bell_1_in:
        case p::bell_2_in:
        case p::bell_3_in:
            bell(id, p::bell_1_in).enable(on);
            break;
        case p::bell_1_freq:
        case p::bell_2_freq:
        case p::bell_3_freq:
            bell(id, p::bell_1_freq).set_frequency(f);
            break;
        case p::bell_1_q:
        case p::bell_2_q:
        case p::bell_3_q:
            q(bell(id, p::bell_1_q));
            break;
        case p::bell_1_gain_db:
        case p::bell_2_gain_db:
        case p::bell_3_gain_db:
            bell(id, p::bell_1_gain_db).gain.set(f);
            break;
        case p::hs_in:
            high_shelf.enable(on);
            break;
        case p::hs_freq:
            high_shelf.set_frequency(f);
            break;
        case p::hs_gain_db:
            high_shelf.gain.set(f);
            break;
        case p::air_in:
            air.enable(on);
            break;
        case p::air_gain_db:
            air.gain.set(f);
            break;
        case p::lpf_in:
            if (on && !lpf_on)
                for (auto* s :
                     {&lpf_shelf_a, &lpf_shelf_b, &lpf_first, &lpf_second_a, &lpf_second_b})
                    s->clear();
            lpf_on = on;
            break;
        case p::lpf_order: {
            // Order 0 runs the two shelves, 1 the first-order section, 2 one second-order section,
            // 3 the first-order and one second-order section, 4 both second-order sections. Any
            // other number leaves the low-pass stage with nothing to run.
            const long n = std::lround(v);
            if (n == 0 && !lpf_shelf_on) {
                lpf_shelf_a.clear();
                lpf_shelf_b.clear();
            }
            lpf_shelf_on = n == 0;
            lpf_first.enable(n == 1 || n == 3);
            lpf_second_a.enable(n == 2 || n == 3 || n == 4);
            lpf_second_b.enable(n == 4);
            // The Q of the shared second-order section depends on the order: 0.577 for 2, 0.691
            // for 3 and 0.806 for 4, where the other section adds 0.522.
            const double qa = n <= 2 ? 0.57735026919 : n == 3 ? 0.691046625825 : 0.805538281842;
            lpf_second_a.damping.set(static_cast<float>(1 / qa));
            lpf_second_b.damping.set(static_cast<float>(1 / 0.521934581669));
            break;
        }
        case p::lpf_freq:
            for (auto* s : {&lpf_shelf_a, &lpf_first, &lpf_second_a, &lpf_second_b})
                s->set_frequency(f);
            // The second shelf sits ten times higher, so it often meets the limit in
            // set_frequency(): 21000 asks for 210 kHz and gets 23040 Hz at a rate of 48 kHz.
            lpf_shelf_b.set_frequency(static_cast<float>(10 * v));
            lpf_shelf_b.gain.set(upper_shelf_gain(v));
            break;
        case p::analog_lf:
            analog_lf.enable(on);
            break;
        case p::analog_hf: {
            analog_hf_on = on;
            const bool runs = on && sample_rate >= 88200;
            analog_hf.enable(runs);
            break;
        }
        case p::out_gain:
            // Decibels to a factor: -6 gives 10^-0.3, about 0.501.
            output.set(static_cast<float>(std::pow(10.0, v * 0.05)));
            break;
        default:
            break;
        }
    }

    // The chain in place on the first two channels.
    void process(float* const* ch, int channels, std::int64_t frames)
    {
        const int nc = std::min(channels, 2);
        // Advances once per frame and not per channel, so both channels share the same
        // coefficients. A whole block can pass through one section before the next, because a
        // section depends on nothing but its input and its own memory.
        auto run = [&](section& s) {
            for (std::int64_t i = 0; i < frames; ++i) {
                s.advance();
                bool finite = true;
                for (int c = 0; c < nc; ++c) {
                    ch[c][i] = s.tick(c, ch[c][i]);
                    finite = finite && std::isfinite(ch[c][i]);
                }
                // The frame just written keeps its value; clearing affects the next one. Both
                // channels are cleared even if only one went wrong.
                if (!finite || !s.finite_memory())
                    s.clear();
            }
        };
        if (analog_lf.enabled)
            run(analog_lf);
        if (hpf_on) {
            run(hpf_first);
            run(hpf_second);
        }
        for (auto* s : {&low_shelf, &bell_1, &bell_2, &bell_3, &high_shelf})
            if (s->enabled)
                run(*s);
        // lpf_on gates the whole stage, whatever the order has enabled inside it, so the order can
        // be set while the filter is off.
        if (lpf_on) {
            if (lpf_shelf_on) {
                run(lpf_shelf_a);
                run(lpf_shelf_b);
            }
            for (auto* s : {&lpf_first, &lpf_second_a, &lpf_second_b})
                if (s->enabled)
                    run(*s);
        }
        if (air.enabled)
            run(air);
        if (analog_hf.enabled)
            run(analog_hf);
        // The output ramp advances in every block, unlike the ramps of disabled sections.
        for (std::int64_t i = 0; i < frames; ++i) {
            const float g = output.advance();
            for (int c = 0; c < nc; ++c)
                ch[c][i] *= g;
        }
    }

private:
    // kind picks the rule that computes the coefficients and out picks how tick() combines the
    // filter's outputs, so one plain design serves both high-pass and low-pass sections.
    enum class kind { plain, first, low_shelf, bell, high_shelf, lpf_shelf, air, analog_hf };
    enum class out { hp, lp, first_hp, first_lp, low_shelf, bell, high_shelf, mix };

    // A linear glide of 20 ms. length is the frame count for new glides and stays 0 until
    // set_rate() is called, in which case set() jumps.
    struct ramp
    {
        double rate = 44100, time_ms = 20;
        float current = 0, target = 0, step = 0;
        int remaining = 0, length = 0;
        void set_rate(double r)
        {
            rate = r;
            length = static_cast<int>(std::floor(time_ms * 0.001 * rate));
        }
        void set(float v)
        {
            // Sending the same target again must not restart a glide that is under way.
            if (v == target)
                return;
            target = v;
            remaining = length;
            if (length <= 0)
                current = v;
            else
                step = (v - current) / static_cast<float>(length);
        }
        float advance()
        {
            if (remaining > 0) {
                --remaining;
                current += step;
            } else {
                // The summed steps may miss the target by rounding; the first call after the glide
                // lands on it exactly.
                current = target;
            }
            return current;
        }
    };

    // One filter with its memory for two channels. g, k and gain_db are the values in force, from
    // which redesign() derives g1, k1, b, h and the output weights; the ramps hold where they are
    // heading.
    struct section
    {
        kind design_as;
        out output_as;
        float rate = 44100, pi_over_rate = 3.1415927f / 44100;
        float g = 0, g1 = 0, b = 0, h = 0, k1 = 0, m_bp = 0, m_hp = 0;
        float s1[2] = {0, 0}, s2[2] = {0, 0};
        ramp cutoff, gain, damping;
        float frequency = 1000, k = 1 / 0.7071068f, gain_db = 0;
        bool enabled = false;

        section(kind d, out o) : design_as(d), output_as(o)
        {
            damping.current = damping.target = k;
        }

        // Jumps without a glide. The coefficients follow at the next redesign().
        void set_damping(float v)
        {
            k = damping.current = damping.target = v;
            damping.remaining = 0;
        }
        void clear() { s1[0] = s1[1] = s2[0] = s2[1] = 0; }
        void enable(bool on)
        {
            if (on && !enabled)
                clear();
            enabled = on;
        }
        void set_frequency(float f)
        {
            frequency = f;
            // The upper limit keeps the angle at 0.48 pi or less, below the pole of the tangent at
            // half the sample rate.
            const float u = std::clamp(f, 3.0f, 0.48f * rate) * pi_over_rate;
            const float u2 = u * u, u4 = u2 * u2, u6 = u4 * u2;
            // A rational approximation of tan(u), where prepare() calls std::tan. For 1000 Hz at
            // 48 kHz u is 0.06545 and the result about 0.06554. For small u the quotient tends to
            // u itself.
            cutoff.set(u * (u6 - 378 * u4 + 17325 * u2 - 135135) /
                       (28 * u6 - 3150 * u4 + 62370 * u2 - 135135));
        }
        void prepare(float r)
        {
            rate = r;
            pi_over_rate = 3.1415927f / rate;
            clear();
            for (ramp* p : {&cutoff, &gain, &damping})
                p->set_rate(static_cast<double>(rate));
            // frequency is stored without the limit, so each rate applies its own: 40000 Hz
            // becomes 21168 at 44.1 kHz but stays whole at 88.2 kHz.
            g = std::tan(std::min(frequency, 0.48f * rate) * pi_over_rate);
            cutoff.current = cutoff.target = g;
            cutoff.remaining = 0;
            redesign();
        }
        void advance()
        {
            if (cutoff.remaining > 0) {
                --cutoff.remaining;
                cutoff.current += cutoff.step;
                g = cutoff.current;
            } else if (gain.remaining > 0 || damping.remaining > 0) {
                // With the cutoff at rest but another ramp running, g moves onto the exact target.
                g = cutoff.current = cutoff.target;
            } else {
                // With no ramp running the coefficients stand. g, k and gain_db then keep their
                // last summed values, which can differ from the targets by rounding.
                return;
            }
            gain_db = gain.advance();
            k = damping.advance();
            redesign();
        }
        void redesign()
        {
            const bool boost = gain_db >= 0;
            // A power of ten is the float nearest to it: std::pow in double,
            // rounded (powf itself may be most of a unit off in its last
            // place).
            auto p10 = [](float e) {
                return static_cast<float>(std::pow(10.0, static_cast<double>(e)));
            };
            switch (design_as) {
            case kind::plain:
                // The resting section keeps g1 and k1 equal to g and k; the other designs bend
                // them with the gain.
                g1 = g;
                k1 = k;
                break;
            case kind::first:
                g1 = g;
                // The first-order section uses b as its one coefficient and skips the shared lines
                // at the end, which would overwrite it.
                b = g / (g + 1);
                return;
            case kind::low_shelf: {
                // A is the fourth root of the power gain and A2 the amplitude gain: +12 dB gives
                // about 2.0 and 3.98.
                const float A = p10(gain_db * 0.025f), A2 = A * A;
                g1 = boost ? 10 * g / A : 10 * g;
                k1 = 4;
                // For this kind m_hp weights the low-pass output: at the lowest frequencies lp
                // equals x, so x + (A2 - 1) * lp gives A2 * x.
                m_hp = A2 - 1;
                break;
            }
            case kind::bell: {
                const float A = p10(gain_db * 0.025f), A2 = A * A;
                g1 = g;
                // At the centre the band-pass output is x / k1, so weighting it by A2 * k1 gives a
                // gain of A2. A boost narrows the damping by A2 and a cut leaves it alone.
                k1 = boost ? k / A2 : k;
                m_bp = A2 * k1;
                break;
            }
            case kind::high_shelf: {
                const float A = p10(gain_db * 0.025f), A2 = A * A;
                if (boost) {
                    g1 = 0.059f * g * A2;
                    k1 = 2.5f;
                } else {
                    g1 = 0.059f * g / A;
                    k1 = 2.5f * A;
                }
                m_hp = A2 - 1;
                break;
            }
            case kind::lpf_shelf: {
                // B is 10^(dB/80), so the weights are B^4 on the high-pass, the full amplitude
                // gain, B^2 on the band-pass and 1 on the low-pass. At -6 dB the top is scaled by
                // 0.501 and the bottom is untouched.
                const float B = p10(gain_db * 0.0125f), B2 = B * B;
                g1 = B * g;
                k1 = k;
                m_hp = B2 * B2;
                m_bp = B2 * k;
                break;
            }
            case kind::air: {
                const float s = boost ? 1.08f : 1.04f;
                // The offset of -0.36 applies at every setting, so at 0 dB the high-pass weight is
                // about 0.959 and not 1. The factors 1.08 and 1.04 meet at 0 dB without a step.
                const float X = p10((gain_db * s - 0.36f) * 0.0125f), X2 = X * X;
                g1 = X * g;
                // The clamps ease two constants over small cuts: 0.612 becomes 0.647 by -0.5 dB,
                // and 0.964 below becomes 0.950 by -1 dB.
                k1 = 1 / (0.612f - 0.035f * std::clamp(2 * gain_db, -1.0f, 0.0f));
                m_hp = X2 * X2;
                m_bp = (0.964f + 0.014f * std::clamp(gain_db, -1.0f, 0.0f)) * X2 * k1;
                break;
            }
            case kind::analog_hf: {
                const float B = p10(gain_db * 0.0125f), B2 = B * B;
                // 88.2 and 96 kHz take the lower Q, 176.4 and 192 kHz the higher.
                const double Q = rate > 100000 ? 0.7745966692414834 : 0.35355339059327373;
                g1 = B * g;
                k1 = static_cast<float>(1 / Q);
                m_hp = B2 * B2;
                m_bp = B2 * k1;
                break;
            }
            }
            b = k1 + g1;
            // Solves the feedback loop in advance, so tick() can find hp from the input and the
            // two memories without a delay of one sample.
            h = 1 / ((k1 + g1) * g1 + 1);
        }
        float tick(int c, float x)
        {
            if (design_as == kind::first) {
                const float v = (x - s1[c]) * b;
                const float lp = v + s1[c];
                // Memory of a trapezoidal integrator: output plus increment. Each call moves it
                // on, so tick() must run exactly once per frame and channel.
                s1[c] = v + lp;
                return output_as == out::first_hp ? x - lp : lp;
            }
            const float hp = (x - b * s1[c] - s2[c]) * h;
            const float p1 = g1 * hp;
            const float bp = s1[c] + p1;
            s1[c] = bp + p1;
            const float p2 = g1 * bp;
            const float lp = s2[c] + p2;
            s2[c] = lp + p2;
            switch (output_as) {
            case out::hp:
                return hp;
            case out::lp:
                return lp;
            case out::low_shelf:
                return x + m_hp * lp;
            case out::bell:
                return hp + m_bp * bp + lp;
            case out::high_shelf:
                return x + m_hp * hp;
            default:
                return m_hp * hp + m_bp * bp + lp;
            }
        }
        bool finite_memory() const
        {
            return std::isfinite(s1[0]) && std::isfinite(s1[1]) && std::isfinite(s2[0]) &&
                   std::isfinite(s2[1]);
        }
    };

    static float upper_shelf_gain(double f)
    {
        // t is 0.2 at 20 Hz and grows by a third per decade. The gain is -12 dB up to about 317
        // Hz, -6 dB near 1262 Hz, and reaches 0 dB at about 5 kHz, where t is capped.
        double t = (std::log10(f) - 1.301029995663981) / 3 + 0.2;
        t = std::min(t, 1.0) - 0.6;
        return static_cast<float>((1 - 2.5 * std::max(t, 0.0)) * -12);
    }

    // The bell of a bell parameter, given the first bell's parameter of its kind.
    section& bell(model::device::eq_param_id id, model::device::eq_param_id first)
    {
        section* b[3] = {&bell_1, &bell_2, &bell_3};
        // Relies on the enum keeping each bell's four parameters together: bell_2_q minus bell_1_q
        // is 4, which gives index 1.
        return *b[(static_cast<int>(id) - static_cast<int>(first)) / 4];
    }

    // design() reaches sections through this list alone. One missing from it would keep a g of 0
    // and the default rate.
    std::array<section*, 15> all()
    {
        return {&analog_lf, &hpf_first,    &hpf_second,   &low_shelf,   &bell_1,
                &bell_2,    &bell_3,       &high_shelf,   &lpf_shelf_a, &lpf_shelf_b,
                &lpf_first, &lpf_second_a, &lpf_second_b, &air,         &analog_hf};
    }

    section analog_lf{kind::plain, out::hp};
    section hpf_first{kind::first, out::first_hp};
    section hpf_second{kind::plain, out::hp};
    bool hpf_on = false;
    section low_shelf{kind::low_shelf, out::low_shelf};
    section bell_1{kind::bell, out::bell}, bell_2{kind::bell, out::bell},
        bell_3{kind::bell, out::bell};
    section high_shelf{kind::high_shelf, out::high_shelf};
    section lpf_shelf_a{kind::lpf_shelf, out::mix}, lpf_shelf_b{kind::lpf_shelf, out::mix};
    // Starts false, so the low-pass stage passes the signal unchanged until an order has been set.
    bool lpf_shelf_on = false;
    section lpf_first{kind::first, out::first_lp};
    section lpf_second_a{kind::plain, out::lp}, lpf_second_b{kind::plain, out::lp};
    bool lpf_on = false;
    section air{kind::air, out::mix};
    section analog_hf{kind::analog_hf, out::mix};
    ramp output;
    double sample_rate = 44100;
    bool analog_hf_on = false;
};

} // namespace osr::test::reference
