/*
 * Checks the equaliser mostly from outside, by what it does to a signal. A table of cases sends
 * sines through the processor and compares the measured gain with a response computed here in
 * double from the same parameters. Other tests read the state's fields to pin clamping, glide
 * lengths and which sections run. The measurements follow one order: design for a rate, set
 * parameters, settle, then measure; without settling, a running glide would blur the result.
 */
#include "osr/dsp/eq_params.hpp"
#include "osr/dsp/eq_state.hpp"
#include "osr/model/arrangement/devices.hpp"
#include "tests/support/alloc_scope.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

namespace {

using osr::dsp::eq::processor_state;
using osr::model::device::eq_param_id;
namespace params = osr::model::device::eq_params;
using cplx = std::complex<double>;

// Sets the rate first and then each table default, without processing a sample, so glides started
// here are still pending on return. Tests that need a steady filter call settle afterwards.
std::unique_ptr<processor_state> make_eq(double rate)
{
    auto s = std::make_unique<processor_state>();
    s->design(rate);
    for (const auto& [id, d] : params::parameters)
        s->set_parameter(id, d.default_value);
    return s;
}

// Processes both channels in place. The last block is the remainder: 8192 samples make 17 blocks
// of 480 and one of 32. Both vectors must be equally long, because only l is asked for its size.
void run(processor_state& s, std::vector<float>& l, std::vector<float>& r, std::size_t block = 480)
{
    for (std::size_t at = 0; at < l.size(); at += block) {
        auto n = std::min(block, l.size() - at);
        float* ch[2] = {l.data() + at, r.data() + at};
        s.process_block(ch, 2, static_cast<std::int64_t>(n));
    }
}

// Lets every glide finish.
void settle(processor_state& s)
{
    // 8192 samples are 171 ms at 48 kHz and 186 ms at 44.1 kHz, far more than the 20 ms glides.
    // Silence moves the ramps without feeding a signal into the filter memories.
    std::vector<float> l(8192), r(8192);
    run(s, l, r);
}

// Amplitude of the sine at frequency f in the tail of a signal, by least
// squares on sine and cosine.
double amplitude(const std::vector<float>& y, double f, double rate, std::size_t from)
{
    // The sums form the two normal equations for y = a sin w + b cos w. Keeping sc, and ss apart
    // from cc, makes the fit hold for a window that ends in mid-period, where sine and cosine are
    // not orthogonal.
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (std::size_t i = from; i < y.size(); ++i) {
        const double w = 2.0 * std::numbers::pi * f * static_cast<double>(i) / rate;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += y[i] * s;
        yc += y[i] * c;
    }
    // Comes close to 0 if the window covers too little of a period, so f must not be near 0.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    return std::hypot(a, b);
}

// Feeds 0.3 s of a sine and fits the second half, leaving the first for the transient and for
// whatever the previous call left in the filter. At 48 kHz and 30 Hz the fit covers samples 7200
// to 14399, or 4.5 periods. Both channels must agree, and the left one is returned.
double measured_gain(processor_state& s, double f, double rate)
{
    const auto n = static_cast<std::size_t>(rate * 0.3);
    std::vector<float> l(n), r(n);
    for (std::size_t i = 0; i < n; ++i)
        l[i] = r[i] = static_cast<float>(
            0.25 * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / rate));
    run(s, l, r);
    const double al = amplitude(l, f, rate, n / 2) / 0.25;
    EXPECT_NEAR(al, amplitude(r, f, rate, n / 2) / 0.25, 1e-6);
    return al;
}

// The designs written out in double from the parameters, for the expected
// responses: a trapezoidal state-variable section is the bilinear transform
// of s^2 / D, s / D and 1 / D with D = s^2 + k s + 1 and s = j tan(w / 2) / g.
struct svf
{
    // g is the tangent of half the cutoff's angular frequency, before any scaling by a shelf; k is
    // the damping, 1 / Q.
    double g, k;
    // Weights of the dry input and of the high-, band- and low-pass outputs in the sum that
    // response forms.
    double cx, chp, cbp, clp;
};

cplx response(const svf& f, double w)
{
    // w is in radians per sample. When tan(w / 2) equals g, s is j and d is k j, so a plain
    // low-pass has gain 1 / k there.
    const cplx s = cplx(0.0, std::tan(w / 2.0) / f.g);
    const cplx d = s * s + f.k * s + 1.0;
    return f.cx + f.chp * s * s / d + f.cbp * s / d + f.clp / d;
}

cplx first_order(double g, bool highpass, double w)
{
    const cplx s = cplx(0.0, std::tan(w / 2.0) / g);
    const cplx lp = 1.0 / (1.0 + s);
    return highpass ? 1.0 - lp : lp;
}

struct band_case
{
    const char* name;
    std::vector<std::pair<eq_param_id, double>> values;
    // The expected response at angular frequency w for rate r.
    cplx (*expected)(double w, double r);
};

double tan_g(double f, double r)
{
    // Stops the cutoff at 0.48 of the rate, 23040 Hz at 48 kHz, because the tangent grows without
    // bound towards half the rate.
    return std::tan(std::numbers::pi * std::min(f, 0.48 * r) / r);
}

svf bell(double f, double q, double db, double r)
{
    const double a2 = std::pow(10.0, db / 20.0);
    // A boost lowers the damping in the denominator and a cut the one in the numerator, which
    // makes equal boosts and cuts reciprocal. For Q 2 and +9 dB, a2 is 2.818, k is 0.177 and the
    // band weight a2 * k is 0.5; their ratio, a2, is the gain at the centre.
    const double k = db >= 0 ? 1.0 / q / a2 : 1.0 / q;
    return {tan_g(f, r), k, 0, 1, a2 * k, 1};
}

svf low_shelf(double f, double db, double r)
{
    // With db / 40 in the exponent, a * a is the full gain. At 0 Hz the low-pass output is 1, so
    // the sum is 1 + a * a - 1: for 8 dB, a is 1.585 and the gain 2.512. Far above the cutoff just
    // the dry input is left.
    const double a = std::pow(10.0, db / 40.0);
    const double g = db >= 0 ? 10.0 * tan_g(f, r) / a : 10.0 * tan_g(f, r);
    return {g, 4.0, 1, 0, 0, a * a - 1.0};
}

svf high_shelf(double f, double db, double r)
{
    // Here the gain a * a appears at the top, where the high-pass output reaches 1. A cut scales g
    // and k differently from a boost, and that makes it the reciprocal of an equal boost. At -9
    // dB, a is 0.596, k is 1.49 and the top gain 0.355.
    const double a = std::pow(10.0, db / 40.0);
    const double g = db >= 0 ? 0.059 * tan_g(f, r) * a * a : 0.059 * tan_g(f, r) / a;
    const double k = db >= 0 ? 2.5 : 2.5 * a;
    return {g, k, 1, a * a - 1.0, 0, 0};
}

svf shelf_pair(double f, double db, double k, double r)
{
    // The fourth power of b is the full gain, reached far above f, while the gain at 0 Hz is 1.
    // Scaling g by b puts half the decibels at f itself: for -6 dB the response passes -3 dB
    // there.
    const double b = std::pow(10.0, db / 80.0);
    return {b * tan_g(f, r), k, 0, std::pow(b, 4), b * b * k, 1};
}

svf lowpass(double f, double q, double r)
{
    return {tan_g(f, r), 1.0 / q, 0, 0, 0, 1};
}

svf air(double db, double r)
{
    // The requested gain is bent before use: +6 dB gives a top gain of 6 * 1.08 - 0.36 = 6.12 dB,
    // and -4 dB gives -4 * 1.04 - 0.36 = -4.52 dB.
    const double x = std::pow(10.0, (db * (db >= 0 ? 1.08 : 1.04) - 0.36) / 80.0);
    const double k = 1.0 / (0.612 - 0.035 * std::clamp(2.0 * db, -1.0, 0.0));
    return {x * tan_g(10100, r), k, 0, std::pow(x, 4),
            (0.964 + 0.014 * std::clamp(db, -1.0, 0.0)) * x * x * k, 1};
}

double upper_shelf_db(double f)
{
    // Gives -12 dB up to about 317 Hz, then fades to 0 dB at about 5024 Hz, where t is capped. For
    // 1000 Hz, t is 0.766 here and 0.166 after the subtraction, and the result is -7.01 dB.
    double t = (std::log10(f) - std::log10(20.0)) / 3.0 + 0.2;
    t = std::min(t, 1.0) - 0.6;
    return (1.0 - 2.5 * std::max(t, 0.0)) * -12.0;
}

// A row lists only what it sets on top of the defaults, and its lambda repeats the same numbers,
// so the two have to be changed together. The rows rely on the other bands being off by default.
const band_case bands[] = {
    {"bell_boost",
     {{eq_param_id::bell_1_in, 1}, {eq_param_id::bell_1_freq, 1000}, {eq_param_id::bell_1_q, 2},
      {eq_param_id::bell_1_gain_db, 9}},
     [](double w, double r) { return response(bell(1000, 2, 9, r), w); }},
    {"bell_cut",
     {{eq_param_id::bell_2_in, 1}, {eq_param_id::bell_2_freq, 300}, {eq_param_id::bell_2_q, 0.5},
      {eq_param_id::bell_2_gain_db, -12}},
     [](double w, double r) { return response(bell(300, 0.5, -12, r), w); }},
    {"bell_3_narrow",
     {{eq_param_id::bell_3_in, 1}, {eq_param_id::bell_3_freq, 6000}, {eq_param_id::bell_3_q, 8},
      {eq_param_id::bell_3_gain_db, 6}},
     [](double w, double r) { return response(bell(6000, 8, 6, r), w); }},
    {"low_shelf_boost",
     {{eq_param_id::ls_in, 1}, {eq_param_id::ls_freq, 150}, {eq_param_id::ls_gain_db, 8}},
     [](double w, double r) { return response(low_shelf(150, 8, r), w); }},
    {"low_shelf_cut",
     {{eq_param_id::ls_in, 1}, {eq_param_id::ls_freq, 80}, {eq_param_id::ls_gain_db, -10}},
     [](double w, double r) { return response(low_shelf(80, -10, r), w); }},
    {"high_shelf_boost",
     {{eq_param_id::hs_in, 1}, {eq_param_id::hs_freq, 8000}, {eq_param_id::hs_gain_db, 6}},
     [](double w, double r) { return response(high_shelf(8000, 6, r), w); }},
    {"high_shelf_cut",
     {{eq_param_id::hs_in, 1}, {eq_param_id::hs_freq, 3000}, {eq_param_id::hs_gain_db, -9}},
     [](double w, double r) { return response(high_shelf(3000, -9, r), w); }},
    {"high_pass",
     {{eq_param_id::hpf_in, 1}, {eq_param_id::hpf_freq, 120}},
     [](double w, double r) {
         svf second{tan_g(120, r), 1.0 / 0.6910466, 0, 1, 0, 0};
         return first_order(tan_g(120, r), true, w) * response(second, w);
     }},
    {"low_pass_order_0",
     {{eq_param_id::lpf_in, 1}, {eq_param_id::lpf_order, 0}, {eq_param_id::lpf_freq, 1000}},
     [](double w, double r) {
         // Two shelves in series multiply, so their decibels add: -6 and about -7 leave the top
         // near -13 dB.
         return response(shelf_pair(1000, -6, 2.8285742, r), w) *
                response(shelf_pair(10000, upper_shelf_db(1000), 2.8285742, r), w);
     }},
    {"low_pass_order_1",
     {{eq_param_id::lpf_in, 1}, {eq_param_id::lpf_order, 1}, {eq_param_id::lpf_freq, 2000}},
     [](double w, double r) { return first_order(tan_g(2000, r), false, w); }},
    {"low_pass_order_2",
     {{eq_param_id::lpf_in, 1}, {eq_param_id::lpf_order, 2}, {eq_param_id::lpf_freq, 2000}},
     [](double w, double r) { return response(lowpass(2000, 0.57735026919, r), w); }},
    {"low_pass_order_3",
     {{eq_param_id::lpf_in, 1}, {eq_param_id::lpf_order, 3}, {eq_param_id::lpf_freq, 3000}},
     [](double w, double r) {
         return first_order(tan_g(3000, r), false, w) *
                response(lowpass(3000, 0.691046625825, r), w);
     }},
    {"low_pass_order_4",
     {{eq_param_id::lpf_in, 1}, {eq_param_id::lpf_order, 4}, {eq_param_id::lpf_freq, 5000}},
     [](double w, double r) {
         return response(lowpass(5000, 0.805538281842, r), w) *
                response(lowpass(5000, 0.521934581669, r), w);
     }},
    {"air_boost",
     {{eq_param_id::air_in, 1}, {eq_param_id::air_gain_db, 6}},
     [](double w, double r) { return response(air(6, r), w); }},
    {"air_cut",
     {{eq_param_id::air_in, 1}, {eq_param_id::air_gain_db, -4}},
     [](double w, double r) { return response(air(-4, r), w); }},
    {"analog_lf",
     {{eq_param_id::analog_lf, 1}},
     [](double w, double r) { return response(svf{tan_g(5, r), 1.0 / 0.55, 0, 1, 0, 0}, w); }},
    {"output_gain",
     {{eq_param_id::out_gain, -6}},
     [](double, double) { return cplx(std::pow(10.0, -0.3)); }},
};

class eq_band : public ::testing::TestWithParam<band_case>
{};

TEST_P(eq_band, measured_response_follows_the_design)
{
    const double rate = 48000;
    const auto& band = GetParam();
    auto s = make_eq(rate);
    for (auto [id, v] : band.values)
        s->set_parameter(id, v);
    settle(*s);
    for (int i = 0; i <= 24; ++i) {
        const double f = 30.0 * std::pow(2.0, i * 0.375); // 30 Hz .. about 15 kHz
        // Takes the magnitude and so leaves phase unchecked; the 0.05 dB below allows a gain error
        // of about 0.6 %.
        const double want = std::abs(band.expected(2.0 * std::numbers::pi * f / rate, rate));
        const double got = measured_gain(*s, f, rate);
        EXPECT_NEAR(20.0 * std::log10(got), 20.0 * std::log10(want), 0.05)
            << band.name << " at " << f << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(bands, eq_band, ::testing::ValuesIn(bands),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(eq, bell_centre_gain_is_the_gain_in_db_both_ways)
{
    for (double db : {6.0, -6.0}) {
        auto s = make_eq(44100);
        // The frequency is not set, so the test also needs the table's default for this bell to be
        // the 1000 Hz it measures at.
        s->set_parameter(eq_param_id::bell_1_in, 1);
        s->set_parameter(eq_param_id::bell_1_gain_db, db);
        settle(*s);
        EXPECT_NEAR(measured_gain(*s, 1000, 44100), std::pow(10.0, db / 20.0), 2e-3) << db;
    }
}

TEST(eq, everything_off_passes_the_signal_unchanged)
{
    auto s = make_eq(44100);
    std::vector<float> l(5000), r(5000);
    for (std::size_t i = 0; i < l.size(); ++i) {
        l[i] = std::sin(0.01f * static_cast<float>(i));
        r[i] = std::cos(0.03f * static_cast<float>(i));
    }
    auto l0 = l, r0 = r;
    run(*s, l, r);
    EXPECT_EQ(l, l0);
    EXPECT_EQ(r, r0);
}

TEST(eq, bypass_of_a_new_document_passes_the_signal)
{
    auto s = make_eq(44100);
    s->set_parameter(eq_param_id::bell_1_in, 1);
    s->set_parameter(eq_param_id::bell_1_gain_db, 12);
    s->set_parameter(eq_param_id::out_gain, 6);
    // Nothing settles before the next run: bypass has to hold from the first sample, although the
    // gains have just been changed. Once it is lifted, 12 dB and 6 dB add up to 18, a factor of
    // 7.94.
    s->set_parameter(eq_param_id::global_bypass, 1);
    std::vector<float> l(3000, 0.3f), r(3000, -0.3f);
    auto l0 = l, r0 = r;
    run(*s, l, r);
    EXPECT_EQ(l, l0);
    EXPECT_EQ(r, r0);

    s->set_parameter(eq_param_id::global_bypass, 0);
    settle(*s);
    EXPECT_NEAR(measured_gain(*s, 1000, 44100), std::pow(10.0, 18.0 / 20.0), 0.02);
}

TEST(eq, channels_past_the_second_pass_through)
{
    auto s = make_eq(48000);
    s->set_parameter(eq_param_id::bell_1_in, 1);
    s->set_parameter(eq_param_id::bell_1_gain_db, 12);
    s->set_parameter(eq_param_id::out_gain, -3);
    std::vector<std::vector<float>> ch(4, std::vector<float>(2000));
    for (std::size_t i = 0; i < 2000; ++i)
        for (auto& c : ch)
            c[i] = std::sin(0.13f * static_cast<float>(i));
    auto original = ch;
    float* ptr[4] = {ch[0].data(), ch[1].data(), ch[2].data(), ch[3].data()};
    s->process_block(ptr, 4, 1000);
    s->process_block(ptr, 4, 0);
    for (auto& p : ptr)
        p += 1000;
    s->process_block(ptr, 4, 1000);
    EXPECT_NE(ch[0], original[0]);
    EXPECT_EQ(ch[0], ch[1]);
    EXPECT_EQ(ch[2], original[2]);
    EXPECT_EQ(ch[3], original[3]);
}

TEST(eq, out_of_range_values_are_clamped)
{
    auto s = make_eq(44100);
    s->set_parameter(eq_param_id::bell_1_in, 1);
    s->set_parameter(eq_param_id::bell_1_q, 0.0);
    EXPECT_FLOAT_EQ(s->bell_1.q, 0.1f);
    s->set_parameter(eq_param_id::bell_1_gain_db, 1e9);
    EXPECT_FLOAT_EQ(s->bell_1.gain_ramp.target, 20.0f);
    s->set_parameter(eq_param_id::lpf_order, 7);
    EXPECT_EQ(s->lpf_order, 4);
    s->set_parameter(eq_param_id::lpf_order, -3);
    EXPECT_EQ(s->lpf_order, 0);
    s->set_parameter(eq_param_id::hpf_freq, std::numeric_limits<double>::quiet_NaN());
    EXPECT_FLOAT_EQ(s->hpf_first.frequency, 10.0f);
    // The table has thirty rows, so 30 and -1 are the first ids outside it on either side; after
    // setting them the processor must still give finite output.
    s->set_parameter(static_cast<eq_param_id>(30), 1);
    s->set_parameter(static_cast<eq_param_id>(-1), 1);
    std::vector<float> l(4000, 0.5f), r(4000, 0.5f);
    run(*s, l, r);
    for (float x : l)
        ASSERT_TRUE(std::isfinite(x));
}

TEST(eq, section_frequencies_are_limited_to_3_hz_and_048_of_the_rate)
{
    osr::dsp::eq::filter_section sec;
    sec.prepare(48000.0f);
    sec.set_frequency(0.0f);
    // The field keeps the frequency as asked for; the limit applies to the ramp's target, so 0
    // aims at 3 Hz and 40000 at 23040 Hz.
    EXPECT_EQ(sec.frequency, 0.0f);
    EXPECT_FLOAT_EQ(sec.cutoff_ramp.target, osr::dsp::eq::tan_approx(3.0f * sec.pi_over_rate));
    sec.set_frequency(40000.0f);
    EXPECT_FLOAT_EQ(sec.cutoff_ramp.target,
                    osr::dsp::eq::tan_approx(0.48f * 48000.0f * sec.pi_over_rate));
    EXPECT_NEAR(osr::dsp::eq::tan_approx(0.5f), std::tan(0.5f), 1e-6f);
}

TEST(eq, bell_gain_glides_linearly_in_db_over_20_ms)
{
    auto s = make_eq(44100);
    s->set_parameter(eq_param_id::bell_1_in, 1);
    settle(*s);
    s->set_parameter(eq_param_id::bell_1_gain_db, 12);
    // 441 samples are half of the 882 in 20 ms, so a glide from 0 to 12 stands at 6. Settling
    // first keeps earlier glides out of the count.
    std::vector<float> l(441), r(441);
    run(*s, l, r);
    EXPECT_NEAR(s->bell_1.gain_db, 6.0f, 1e-3f);
    run(*s, l, r);
    EXPECT_EQ(s->bell_1.gain_db, s->bell_1.gain_ramp.current);
    EXPECT_NEAR(s->bell_1.gain_db, 12.0f, 1e-3f);
    EXPECT_EQ(s->bell_1.gain_ramp.remaining, 0);
}

TEST(eq, low_pass_order_changes_switch_sections_and_dampings)
{
    auto s = make_eq(44100);
    s->set_parameter(eq_param_id::lpf_in, 1);
    s->set_parameter(eq_param_id::lpf_order, 3);
    // Order 3 is the first-order section plus second-order a; order 4 is a plus b. Since a serves
    // both, its damping is retuned on the switch. The run in between ends the earlier glide, so
    // the nonzero remaining count at the end comes from the change.
    EXPECT_TRUE(s->lpf_first.enabled);
    EXPECT_TRUE(s->lpf_second_a.enabled);
    EXPECT_FALSE(s->lpf_second_b.enabled);
    EXPECT_FALSE(s->lpf_shelf_on);
    EXPECT_FLOAT_EQ(s->lpf_second_a.damping_ramp.target, 1.0f / 0.691046625825f);
    std::vector<float> l(4000, 0.5f), r(4000, 0.5f);
    run(*s, l, r);
    s->lpf_second_b.s1[0] = 1.0f; // stale memory must not survive the switch
    s->set_parameter(eq_param_id::lpf_order, 4);
    EXPECT_FALSE(s->lpf_first.enabled);
    EXPECT_TRUE(s->lpf_second_b.enabled);
    EXPECT_EQ(s->lpf_second_b.s1[0], 0.0f);
    EXPECT_FLOAT_EQ(s->lpf_second_a.damping_ramp.target, 1.0f / 0.805538281842f);
    EXPECT_GT(s->lpf_second_a.damping_ramp.remaining, 0);
}

TEST(eq, analog_hf_runs_only_at_high_rates)
{
    auto s = make_eq(48000);
    s->set_parameter(eq_param_id::analog_hf, 1);
    EXPECT_FALSE(s->analog_hf.enabled);
    // The flag set earlier has to survive a new design: the section was off at 48 kHz and comes on
    // without a second set_parameter.
    s->design(96000);
    EXPECT_TRUE(s->analog_hf.enabled);
    EXPECT_FLOAT_EQ(s->analog_hf.k1, static_cast<float>(1.0 / 0.35355339059327373));
    s->design(192000);
    EXPECT_FLOAT_EQ(s->analog_hf.k1, static_cast<float>(1.0 / 0.7745966692414834));
}

TEST(eq, output_gain_reaches_its_target_after_20_ms)
{
    auto s = make_eq(44100);
    s->set_parameter(eq_param_id::out_gain, -6);
    EXPECT_EQ(s->output_gain.remaining, 882);
    std::vector<float> l(2000, 1.0f), r(2000, 1.0f);
    run(*s, l, r);
    // Index 881 is the last of the 882 glide samples. With an input of 1 the output is the gain
    // itself.
    EXPECT_NEAR(l[881], std::pow(10.0f, -0.3f), 1e-4f);
    EXPECT_FLOAT_EQ(l[1999], std::pow(10.0f, -0.3f));
    EXPECT_GT(l[400], l[800]);
}

TEST(eq, creation_glides_the_high_pass_damping_over_1764_samples)
{
    processor_state s;
    // Nothing but the constructor has run. 1764 is twice the ramp length of 882, which is 20 ms at
    // 44.1 kHz.
    EXPECT_EQ(s.hpf_second.damping_ramp.remaining, 1764);
    EXPECT_EQ(s.hpf_second.damping_ramp.length, 882);
    EXPECT_FLOAT_EQ(s.hpf_second.k, 1.0f / 0.7071068f);
    EXPECT_FLOAT_EQ(s.hpf_second.damping_ramp.target, 1.0f / 0.6910466f);
}

// The first 20 ms after a section starts to run, beside the same section
// whose dampings have already settled (the gain glides alike in both): a
// damping glide from 0 rang at thousands of times the input.
TEST(eq, the_first_20_ms_after_enabling_match_the_settled_filter)
{
    struct enable_case
    {
        const char* name;
        std::vector<std::pair<eq_param_id, double>> settled; // given to the reference first
        std::vector<std::pair<eq_param_id, double>> enable;  // then to both
        bool impulse;
        double frequency;
        float tolerance;
    };
    using id = eq_param_id;
    // In each row the settled list turns the same section on, so in the reference its dampings
    // have finished gliding when the enable list arrives. For an impulse the frequency is unused
    // and given as 0.
    const enable_case cases[] = {
        {"bell, sine at the centre",
         {{id::bell_1_in, 1}},
         {{id::bell_1_gain_db, 6}, {id::bell_1_in, 1}},
         false,
         1000,
         0.012f},
        {"bell, sine below",
         {{id::bell_1_in, 1}},
         {{id::bell_1_gain_db, 6}, {id::bell_1_in, 1}},
         false,
         300,
         0.015f},
        {"bell, impulse",
         {{id::bell_1_in, 1}},
         {{id::bell_1_gain_db, 6}, {id::bell_1_in, 1}},
         true,
         0,
         0.0005f},
        {"bell cut, sine above",
         {{id::bell_2_in, 1}},
         {{id::bell_2_gain_db, -9}, {id::bell_2_in, 1}},
         false,
         5000,
         0.012f},
        // With the Q the section starts from, nothing glides but the gain.
        {"bell at its first Q",
         {{id::bell_1_q, 0.7071068}, {id::bell_1_in, 1}},
         {{id::bell_1_q, 0.7071068}, {id::bell_1_gain_db, 6}, {id::bell_1_in, 1}},
         false,
         1000,
         1e-6f},
        {"low-pass of order 2",
         {{id::lpf_in, 1}, {id::lpf_order, 2}},
         {{id::lpf_order, 2}, {id::lpf_freq, 2000}, {id::lpf_in, 1}},
         false,
         1500,
         0.01f},
        {"low-pass of order 4",
         {{id::lpf_in, 1}, {id::lpf_order, 4}},
         {{id::lpf_order, 4}, {id::lpf_freq, 2000}, {id::lpf_in, 1}},
         true,
         0,
         0.05f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = make_eq(48000);
        auto settled = make_eq(48000);
        for (auto [p, v] : c.settled)
            settled->set_parameter(p, v);
        settle(*settled);
        for (auto* s : {fresh.get(), settled.get()})
            for (auto [p, v] : c.enable)
                s->set_parameter(p, v);
        const std::size_t n = 960; // 20 ms
        std::vector<float> in(n);
        for (std::size_t i = 0; i < n; ++i)
            in[i] = c.impulse
                        ? (i == 0 ? 1.0f : 0.0f)
                        : 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * c.frequency *
                                                             static_cast<double>(i) / 48000.0));
        auto l1 = in, r1 = in, l2 = in, r2 = in;
        run(*fresh, l1, r1);
        run(*settled, l2, r2);
        float worst = 0;
        for (std::size_t i = 0; i < n; ++i)
            worst = std::max({worst, std::fabs(l1[i] - l2[i]), std::fabs(r1[i] - r2[i])});
        EXPECT_LE(worst, c.tolerance);
    }
}

TEST(eq, processing_does_not_allocate)
{
    auto s = make_eq(48000);
    for (auto id : {eq_param_id::hpf_in, eq_param_id::ls_in, eq_param_id::bell_1_in,
                    eq_param_id::hs_in, eq_param_id::lpf_in, eq_param_id::air_in})
        s->set_parameter(id, 1);
    std::vector<float> l(256, 0.1f), r(256, 0.1f);
    float* ch[2] = {l.data(), r.data()};
    // Buffers and state are made before the scope opens, because making them allocates. The
    // frequency changes before each block, so parameter changes during playback are covered too.
    osr::test::no_alloc_scope scope;
    for (int i = 0; i < 20; ++i) {
        s->set_parameter(eq_param_id::bell_1_freq, 500 + 10 * i);
        s->process_block(ch, 2, 256);
    }
}

TEST(eq_params, table_has_thirty_rows_with_their_positions)
{
    ASSERT_EQ(params::parameters.size(), 30u);
    const auto& ls = params::parameters.at(eq_param_id::ls_freq);
    EXPECT_NEAR(ls.default_position, 0.4114, 5e-5);
    EXPECT_NEAR(params::parameters.at(eq_param_id::bell_2_freq).default_position, 0.5624, 5e-5);
    EXPECT_NEAR(params::parameters.at(eq_param_id::hs_freq).default_position, 0.7563, 5e-5);
    EXPECT_EQ(params::parameters.at(eq_param_id::lpf_freq).default_position, 1.0);
    EXPECT_EQ(params::parameters.at(eq_param_id::hpf_freq).default_position, 0.0);
    const auto& order = params::parameters.at(eq_param_id::lpf_order);
    // Five steps are the orders 0 to 4, which agrees with the clamping of this parameter to that
    // range.
    EXPECT_EQ(order.steps, 5);
    EXPECT_TRUE(order.discrete);
    EXPECT_FALSE(order.boolean);
    EXPECT_EQ(params::parameters.at(eq_param_id::air_gain_db).min, -10.0);
    EXPECT_EQ(params::parameters.at(eq_param_id::bell_3_q).max, 10.0);
}

} // namespace

#if defined(__SSE__)
#include <xmmintrin.h>

namespace {

TEST(eq, subnormals_are_flushed_inside_and_the_callers_mode_is_restored)
{
    auto s = make_eq(48000);
    s->set_parameter(eq_param_id::hpf_in, 1);
    // 1e-40 lies below the smallest normal float, about 1.18e-38, so an output of exactly 0 shows
    // the flushing.
    std::vector<float> l(512, 1e-40f), r(512, 1e-40f);
    // The register belongs to the calling thread and also holds sticky exception flags, so the
    // whole word has to come back as it was.
    const unsigned before = _mm_getcsr();
    run(*s, l, r);
    EXPECT_EQ(_mm_getcsr(), before);
    for (float x : l)
        ASSERT_EQ(x, 0.0f);
}

} // namespace
#endif
