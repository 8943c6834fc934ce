#include "osr/dsp/limiter_params.hpp"
#include "osr/dsp/limiter_state.hpp"
#include "osr/model/arrangement/devices.hpp"
#include "tests/support/alloc_scope.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using osr::dsp::limiter::processor_state;
using osr::model::device::limiter_param_id;
namespace params = osr::model::device::limiter_params;

// A state prepared for a rate and given every default, as the processor does.
std::unique_ptr<processor_state> make_limiter(int rate, std::int64_t block = 512)
{
    auto s = std::make_unique<processor_state>();
    s->update_coefficients(rate);
    s->prepare_block_size(block);
    for (const auto& [id, d] : params::parameters)
        s->set_parameter(id, d.default_value);
    return s;
}

struct stereo
{
    std::vector<float> left, right;
};

// Runs the limiter over whole signals in blocks.
stereo run(processor_state& s, stereo in, std::int64_t block = 512)
{
    for (std::size_t at = 0; at < in.left.size(); at += static_cast<std::size_t>(block)) {
        auto n = std::min<std::int64_t>(block, static_cast<std::int64_t>(in.left.size() - at));
        float* ch[2] = {in.left.data() + at, in.right.data() + at};
        s.process_block(ch, 2, n);
    }
    return in;
}

stereo noise(std::size_t frames, float amplitude, unsigned seed = 1)
{
    stereo s{std::vector<float>(frames), std::vector<float>(frames)};
    unsigned x = seed;
    auto next = [&] {
        x = x * 1664525u + 1013904223u;
        return (static_cast<float>(x >> 8) / 16777216.0f * 2.0f - 1.0f) * amplitude;
    };
    for (std::size_t i = 0; i < frames; ++i) {
        s.left[i] = next();
        s.right[i] = next();
    }
    return s;
}

float peak(const std::vector<float>& v, std::size_t from)
{
    float p = 0;
    for (std::size_t i = from; i < v.size(); ++i)
        p = std::max(p, std::fabs(v[i]));
    return p;
}

struct delay_case
{
    int rate;
    double lookahead_ms;
};

class limiter_delay : public ::testing::TestWithParam<delay_case>
{
};

TEST_P(limiter_delay, quiet_signal_is_only_delayed_by_five_ms)
{
    auto [rate, lookahead] = GetParam();
    auto s = make_limiter(rate);
    s->set_parameter(limiter_param_id::lookahead, lookahead);
    auto in = noise(4000, 0.9f);
    auto out = run(*s, in);
    const auto delay = static_cast<std::size_t>(std::lround(0.005 * rate));
    EXPECT_EQ(s->lookahead_samples() + s->output_delay(), static_cast<std::int32_t>(delay));
    for (std::size_t i = 0; i < in.left.size(); ++i) {
        float want_l = i < delay ? 0.0f : in.left[i - delay];
        float want_r = i < delay ? 0.0f : in.right[i - delay];
        ASSERT_EQ(out.left[i], want_l) << i;
        ASSERT_EQ(out.right[i], want_r) << i;
    }
}

TEST_P(limiter_delay, bypass_keeps_the_delay_and_ignores_the_input_gain)
{
    auto [rate, lookahead] = GetParam();
    auto s = make_limiter(rate);
    s->set_parameter(limiter_param_id::lookahead, lookahead);
    s->set_parameter(limiter_param_id::input_gain_db, 12.0);
    s->set_parameter(limiter_param_id::global_bypass, 1.0);
    auto in = noise(3000, 1.0f);
    auto out = run(*s, in, 300);
    const auto delay = static_cast<std::size_t>(std::lround(0.005 * rate));
    for (std::size_t i = delay; i < in.left.size(); ++i) {
        ASSERT_EQ(out.left[i], in.left[i - delay]) << i;
        ASSERT_EQ(out.right[i], in.right[i - delay]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(rates, limiter_delay,
                         ::testing::Values(delay_case{44100, 0.1}, delay_case{44100, 1.0},
                                           delay_case{44100, 5.0}, delay_case{48000, 0.1},
                                           delay_case{48000, 2.5}, delay_case{48000, 5.0},
                                           delay_case{96000, 1.0}));

TEST(limiter, square_wave_peaks_end_at_the_ceiling)
{
    auto s = make_limiter(44100);
    s->set_parameter(limiter_param_id::out_ceiling_db, -1.0);
    stereo in{std::vector<float>(44100), std::vector<float>(44100)};
    for (std::size_t i = 0; i < in.left.size(); ++i)
        in.left[i] = in.right[i] = (i / 50) % 2 ? 1.0f : -1.0f;
    auto out = run(*s, in);
    const float ceiling = std::pow(10.0f, -1.0f / 20.0f);
    const float p = peak(out.left, 22050);
    EXPECT_NEAR(p, ceiling, 0.005f);
    EXPECT_LE(peak(out.left, 2000), ceiling * 1.002f);
    EXPECT_NEAR(peak(out.right, 22050), p, 1e-6f);
}

// The gain smoothing averages the last K = lround(0.25 N) gains; divided by
// 0.25 N it settled off target whenever N is not a multiple of 4 (x1.024 at
// 44.1 kHz and 1.2 ms, x3 at 48 kHz and 0.1 ms).
TEST(limiter, a_held_overload_stays_under_the_ceiling_for_every_look_ahead)
{
    const float ceiling = std::pow(10.0f, -1.0f / 20.0f);
    for (const int rate : {44100, 48000}) {
        for (int tenths = 1; tenths <= 50; ++tenths) {
            const double lookahead = tenths / 10.0;
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << lookahead << " ms");
            auto s = make_limiter(rate);
            s->set_parameter(limiter_param_id::out_ceiling_db, -1.0);
            s->set_parameter(limiter_param_id::lookahead, lookahead);
            // The ceiling glides to -1 dB over 20 ms; then +20 dB starts at
            // once and is held: a square wave of amplitude 10.
            run(*s, stereo{std::vector<float>(2048), std::vector<float>(2048)});
            const auto frames = static_cast<std::size_t>(rate / 10);
            stereo in{std::vector<float>(frames), std::vector<float>(frames)};
            for (std::size_t i = 0; i < frames; ++i)
                in.left[i] = in.right[i] = (i / 50) % 2 ? 10.0f : -10.0f;
            const auto out = run(*s, in);
            const float p = std::max(peak(out.left, 0), peak(out.right, 0));
            EXPECT_LE(p, ceiling * (1.0f + 1e-6f));
            // ...and the reduction does not overshoot either: the held level
            // ends at the ceiling, with its polarity.
            EXPECT_NEAR(peak(out.left, frames / 2), ceiling, 1e-3f);
            const std::size_t last =
                frames - 1 - static_cast<std::size_t>(s->lookahead_samples() + s->output_delay());
            EXPECT_EQ(std::signbit(out.left[frames - 1]), std::signbit(in.left[last]));
            const auto n = s->lookahead_samples();
            if (n % 4 == 0) { // the outputs of these look-aheads keep every bit
                EXPECT_EQ(s->smoothing_inv, 1.0 / (0.25 * static_cast<double>(n)));
            }
        }
    }
}

// A look-ahead change moves the boundary between the delay lines: every
// sample in flight still comes out once, at the five milliseconds of the
// delay, under the ceiling, wherever the peak is when the change comes (in
// the look-ahead line or already in the output line) and whichever way the
// look-ahead goes.
TEST(limiter, a_look_ahead_change_neither_passes_drops_nor_moves_a_peak_in_flight)
{
    struct change
    {
        double from_ms, to_ms;
    };
    for (const int rate : {44100, 48000})
        for (const change c : {change{1, 5}, change{5, 0.1}, change{1, 2.5}, change{2.5, 1},
                               change{0.1, 5}, change{4.5, 0.3}})
            for (const int after : {1, 20, 60, 150, 230}) {
                SCOPED_TRACE(testing::Message() << rate << " Hz, " << c.from_ms << " to " << c.to_ms
                                                << " ms, " << after << " frames after");
                auto s = make_limiter(rate, 64);
                s->set_parameter(limiter_param_id::lookahead, c.from_ms);
                const std::size_t delay = static_cast<std::size_t>(std::lround(0.005 * rate));
                const std::size_t at = 3000, frames = 6000;
                stereo in{std::vector<float>(frames), std::vector<float>(frames)};
                for (std::size_t i = 0; i < frames; ++i)
                    in.left[i] = in.right[i] = 0.1f * std::sin(0.01f * static_cast<float>(i));
                in.left[at] = in.right[at] = 3.0f;
                stereo out = in;
                const std::size_t change_at = at + static_cast<std::size_t>(after);
                for (std::size_t from = 0; from < frames;) {
                    if (from == change_at)
                        s->set_parameter(limiter_param_id::lookahead, c.to_ms);
                    const std::size_t to =
                        std::min(from < change_at ? change_at : frames, from + 64);
                    float* ch[2] = {out.left.data() + from, out.right.data() + from};
                    s->process_block(ch, 2, static_cast<std::int64_t>(to - from));
                    from = to;
                }
                for (const auto* o : {&out.left, &out.right}) {
                    EXPECT_LE(peak(*o, 0), 1.0f + 1e-6f);
                    // The peak, reduced, where it belongs, and nowhere else.
                    EXPECT_GT(std::fabs((*o)[at + delay]), 0.3f);
                    for (std::size_t i = 0; i < frames; ++i) {
                        if (i != at + delay) {
                            ASSERT_LE(std::fabs((*o)[i]), 0.1f + 1e-6f) << i;
                        }
                    }
                }
            }
}

// Under the ceiling, limiting or bypassed, look-ahead changes leave the
// output the input delayed by five milliseconds, every bit of it.
TEST(limiter, look_ahead_changes_keep_a_quiet_signal_a_plain_delay)
{
    for (const bool bypass : {false, true}) {
        SCOPED_TRACE(bypass ? "bypassed" : "limiting");
        auto s = make_limiter(48000, 100);
        s->set_parameter(limiter_param_id::global_bypass, bypass ? 1.0 : 0.0);
        auto in = noise(6000, 0.9f);
        stereo out = in;
        const double looks[] = {5, 0.1, 2.2, 2.3, 0.4, 4.9, 1};
        for (std::size_t from = 0, k = 0; from < in.left.size(); from += 100, ++k) {
            if (k % 8 == 7)
                s->set_parameter(limiter_param_id::lookahead, looks[(k / 8) % 7]);
            float* ch[2] = {out.left.data() + from, out.right.data() + from};
            s->process_block(ch, 2, 100);
        }
        const std::size_t delay = 240;
        for (std::size_t i = 0; i < in.left.size(); ++i) {
            ASSERT_EQ(out.left[i], i < delay ? 0.0f : in.left[i - delay]) << i;
            ASSERT_EQ(out.right[i], i < delay ? 0.0f : in.right[i - delay]) << i;
        }
    }
}

// A stream that starts again mid-reduction (the engine prepares its states
// anew) leaves no window candidate waiting for a value that no longer
// leaves the window: such a candidate held the reduction until the
// candidates outnumbered their buffer and wrapped over it, and then the
// window kept counting candidates it did not hold (a loud frame hours later
// dropped them one by one, on the audio thread).
TEST(limiter, a_restart_while_limiting_leaves_the_window_consistent)
{
    auto s = make_limiter(48000, 256);
    run(*s, noise(3000, 3.0f), 256);
    ASSERT_GT(s->reduction_left, 3.0);
    s->update_coefficients(48000);
    const auto quiet = noise(6000, 0.5f, 3);
    const auto out = run(*s, quiet, 256);
    // The window holds the current value and the look-ahead's before it.
    EXPECT_LE(s->max_left.count, s->lookahead_samples() + 1);
    EXPECT_LE(s->max_right.count, s->lookahead_samples() + 1);
    EXPECT_GT(peak(out.left, 1000), 0.4f);
}

// Clicks under a low ceiling, with one look-ahead change among them: the
// smoothing, the windows and the gain history stay consistent for the new
// look-ahead, and the output never passes the ceiling.
TEST(limiter, clicks_stay_under_the_ceiling_across_a_look_ahead_change)
{
    for (const double to_ms : {0.1, 0.7, 2.2, 5.0}) {
        SCOPED_TRACE(testing::Message() << "to " << to_ms << " ms");
        auto s = make_limiter(44100, 128);
        s->set_parameter(limiter_param_id::out_ceiling_db, -21.9);
        s->set_parameter(limiter_param_id::lookahead, 1.3);
        const std::size_t frames = 30000;
        stereo in{std::vector<float>(frames), std::vector<float>(frames)};
        for (std::size_t i = 0; i < frames; ++i) {
            const float tone = 0.3f * std::sin(0.02f * static_cast<float>(i));
            const bool click = i >= 2000 && i % 173 < 3;
            in.left[i] = click ? 1.0f : tone;
            in.right[i] = click ? -0.9f : 0.8f * tone;
        }
        const std::size_t change_at = 9000 + 61;
        stereo out = in;
        for (std::size_t from = 0; from < frames;) {
            if (from == change_at)
                s->set_parameter(limiter_param_id::lookahead, to_ms);
            const std::size_t to = std::min(from < change_at ? change_at : frames, from + 128);
            float* ch[2] = {out.left.data() + from, out.right.data() + from};
            s->process_block(ch, 2, static_cast<std::int64_t>(to - from));
            from = to;
        }
        // The ceiling has glided down by then.
        const float ceiling = std::pow(10.0f, -21.9f / 20.0f);
        EXPECT_LE(peak(out.left, 1500), ceiling * (1.0f + 1e-6f));
        EXPECT_LE(peak(out.right, 1500), ceiling * (1.0f + 1e-6f));
    }
}

// One huge finite sample on a quiet signal: its gain is the average of the
// gains it needs, not a running sum's, which cannot hold so small a number
// (it came out 61 dB over the ceiling at 1e20). It comes out under the
// ceiling, with its sign; the attack's last step may reduce it further.
TEST(limiter, a_huge_finite_spike_stays_under_the_ceiling)
{
    struct setting
    {
        double ceiling_db, input_gain_db, lookahead_ms;
    };
    for (const setting st :
         {setting{0, 0, 1}, setting{-40, 40, 1}, setting{-3, 12, 0.1}, setting{-1, 0, 5}})
        for (const float spike : {1e16f, -1e18f, 1e20f, 1e30f, 3e38f, -3e38f}) {
            SCOPED_TRACE(testing::Message() << spike << ", ceiling " << st.ceiling_db
                                            << " dB, input gain " << st.input_gain_db << " dB");
            auto s = make_limiter(44100, 256);
            s->set_parameter(limiter_param_id::out_ceiling_db, st.ceiling_db);
            s->set_parameter(limiter_param_id::input_gain_db, st.input_gain_db);
            s->set_parameter(limiter_param_id::lookahead, st.lookahead_ms);
            const std::size_t frames = 8000, at = 4000;
            stereo in{std::vector<float>(frames), std::vector<float>(frames)};
            for (std::size_t i = 0; i < frames; ++i)
                in.left[i] = in.right[i] = 1e-4f * std::sin(0.03f * static_cast<float>(i));
            in.left[at] = spike;
            const auto out = run(*s, in, 256);
            const float ceiling = std::pow(10.0f, static_cast<float>(st.ceiling_db) / 20.0f);
            EXPECT_LE(peak(out.left, 2000), ceiling * (1.0f + 1e-5f));
            EXPECT_LE(peak(out.right, 2000), ceiling * (1.0f + 1e-5f));
            const std::size_t delay = static_cast<std::size_t>(std::lround(0.005 * 44100));
            const float v = out.left[at + delay];
            EXPECT_EQ(std::signbit(v), std::signbit(spike));
            EXPECT_GT(std::fabs(v), 1e-3f * ceiling);
        }
}

TEST(limiter, input_gain_ramps_linearly_and_is_not_restarted_by_the_same_value)
{
    auto s = make_limiter(44100);
    s->set_parameter(limiter_param_id::input_gain_db, 6.0);
    EXPECT_EQ(s->input_gain.remaining, 882);
    const double target = std::pow(10.0, 6.0 / 20.0);
    EXPECT_DOUBLE_EQ(s->input_gain.target, target);

    stereo in{std::vector<float>(3000, 0.01f), std::vector<float>(3000, 0.01f)};
    auto out = run(*s, in, 100);
    // The gain acts after the look-ahead delay N and before the output delay M.
    const std::size_t m = static_cast<std::size_t>(s->output_delay());
    const std::size_t n = static_cast<std::size_t>(s->lookahead_samples());
    const double step = (target - 1.0) / 882.0;
    for (std::size_t i = n; i < 882; i += 49) {
        const double g = 1.0 + step * static_cast<double>(i + 1);
        ASSERT_NEAR(out.left[m + i], 0.01 * g, 1e-6) << i;
    }
    EXPECT_NEAR(out.left[m + 1500], 0.01 * target, 1e-6);

    s->set_parameter(limiter_param_id::input_gain_db, 6.0);
    EXPECT_EQ(s->input_gain.remaining, 0);
}

TEST(limiter, stereo_link_shares_the_reduction)
{
    for (double link : {0.0, 1.0}) {
        auto s = make_limiter(44100);
        s->set_parameter(limiter_param_id::stereo_link, link);
        stereo in{std::vector<float>(20000), std::vector<float>(20000)};
        for (std::size_t i = 0; i < in.left.size(); ++i) {
            in.left[i] = (i / 40) % 2 ? 1.0f : -1.0f;
            in.right[i] = (i / 40) % 2 ? 0.25f : -0.25f;
        }
        s->set_parameter(limiter_param_id::input_gain_db, 6.0);
        auto out = run(*s, in);
        const float right_peak = peak(out.right, 10000);
        if (link == 0.0) {
            EXPECT_NEAR(right_peak, 0.25f * std::pow(10.0f, 6.0f / 20.0f), 1e-5f);
        } else {
            // The right side follows the left's reduction: its ratio to the
            // left equals the input ratio.
            EXPECT_NEAR(right_peak / peak(out.left, 10000), 0.25f, 1e-3f);
            EXPECT_NEAR(s->reduction_left, s->reduction_right, 1e-12);
        }
    }
}

// The gain of a reduction is computed with exp rather than pow: the two
// agree to a few units in the last place, far inside the limiter's 1e-6.
TEST(limiter, reduction_gain_matches_the_decibel_formula)
{
    double worst = 0.0;
    for (double db = 1e-9; db < 150.0; db = db * 1.01 + 1e-4) {
        const double exact = std::pow(10.0, -db / 20.0);
        worst = std::max(worst, std::abs(osr::dsp::limiter::reduction_gain(db) - exact) / exact);
    }
    EXPECT_LT(worst, 1e-14);
}

TEST(limiter, no_channels_and_no_frames_leave_the_state_alone)
{
    auto s = make_limiter(44100);
    auto in = noise(1000, 2.0f);
    run(*s, in);
    const auto before_index = s->input_left.index;
    const auto before_env = s->slow_envelope;
    const auto before_red = s->reduction_left;

    auto shared = std::shared_ptr<processor_state>(std::move(s));
    osr::audio::context ctx;
    ctx.channels = 0;
    ctx.frames = 256;
    EXPECT_FALSE(process(shared, ctx));

    float l = 0.5f, r = 0.5f;
    float* ch[2] = {&l, &r};
    ctx.channels = 2;
    ctx.frames = 0;
    ctx.output = ch;
    EXPECT_TRUE(process(shared, ctx));
    EXPECT_EQ(shared->input_left.index, before_index);
    EXPECT_EQ(shared->slow_envelope, before_env);
    EXPECT_EQ(shared->reduction_left, before_red);
}

TEST(limiter, mono_is_limited_as_a_pair_with_itself)
{
    auto mono = make_limiter(48000);
    auto pair = make_limiter(48000);
    auto in = noise(5000, 3.0f);
    auto mono_in = in.left;
    for (std::size_t at = 0; at < mono_in.size(); at += 500) {
        float* ch[1] = {mono_in.data() + at};
        mono->process_block(ch, 1, 500);
    }
    stereo both{in.left, in.left};
    auto out = run(*pair, both, 500);
    for (std::size_t i = 0; i < mono_in.size(); ++i)
        ASSERT_EQ(mono_in[i], out.left[i]) << i;
}

// Channels past the first two go through pairs of their own: each pair
// comes out as a stereo limiter of its own with the same parameters gives
// it (a last odd channel as a mono one), bit for bit, and the first two as a
// stereo-only limiter gives them, whether the parameters came before the
// channels were prepared or after.
TEST(limiter, further_channels_are_limited_a_pair_at_a_time)
{
    struct setup
    {
        const char* name;
        int channels;
        bool bypass;
        bool parameters_first;
    };
    const setup setups[] = {
        {"three", 3, false, true},         {"four", 4, false, true},
        {"four_after", 4, false, false},   {"five", 5, false, false},
        {"eight", 8, false, true},         {"four_bypassed", 4, true, true},
        {"five_bypassed", 5, true, false},
    };
    // Every parameter off its default, the input gain still gliding when
    // the channels are prepared.
    const std::pair<limiter_param_id, double> values[] = {
        {limiter_param_id::input_gain_db, 6},
        {limiter_param_id::out_ceiling_db, -3},
        {limiter_param_id::lookahead, 2.5},
        {limiter_param_id::peak_release, 10},
        {limiter_param_id::attack, 100},
        {limiter_param_id::release, 200},
        {limiter_param_id::crest_rms_time, 50},
        {limiter_param_id::slow_env_amount, 0.8},
        {limiter_param_id::punchy, 1},
        {limiter_param_id::auto_release_peak, 0},
        {limiter_param_id::auto_release_slow, 0},
        {limiter_param_id::stereo_link, 0.4},
    };
    constexpr std::size_t frames = 6000;
    constexpr std::int64_t block = 200;
    for (const auto& setup : setups) {
        SCOPED_TRACE(setup.name);
        auto set_all = [&](processor_state& s) {
            for (auto [id, v] : values)
                s.set_parameter(id, v);
            s.set_parameter(limiter_param_id::global_bypass, setup.bypass ? 1 : 0);
        };
        auto wide = make_limiter(48000, block);
        if (setup.parameters_first)
            set_all(*wide);
        wide->prepare_channels(setup.channels);
        if (!setup.parameters_first)
            set_all(*wide);

        std::vector<std::vector<float>> in;
        for (int c = 0; c < setup.channels; ++c)
            in.push_back(noise(frames, 3.0f, static_cast<unsigned>(c + 1)).left);
        auto out = in;
        for (std::size_t at = 0; at < frames; at += block) {
            std::vector<float*> ch;
            for (auto& c : out)
                ch.push_back(c.data() + at);
            wide->process_block(ch.data(), setup.channels, block);
        }

        for (int first = 0; first < setup.channels; first += 2) {
            SCOPED_TRACE(first);
            const int width = std::min(2, setup.channels - first);
            auto alone = make_limiter(48000, block);
            set_all(*alone);
            std::vector<std::vector<float>> want(in.begin() + first, in.begin() + first + width);
            for (std::size_t at = 0; at < frames; at += block) {
                float* ch[2] = {want[0].data() + at, want[width - 1].data() + at};
                alone->process_block(ch, width, block);
            }
            for (int c = 0; c < width; ++c)
                ASSERT_EQ(0, std::memcmp(out[static_cast<std::size_t>(first + c)].data(),
                                         want[static_cast<std::size_t>(c)].data(),
                                         frames * sizeof(float)))
                    << "channel " << first + c;
        }
    }
}

// A stream with fewer channels drops the pairs it no longer needs; one with
// more adds pairs that start silent, while the pairs kept go on with what
// they hold.
TEST(limiter, preparing_other_channels_keeps_the_pairs_still_used)
{
    auto s = make_limiter(48000, 256);
    s->prepare_channels(6);
    EXPECT_EQ(s->further_pairs.size(), 2u);
    std::vector<std::vector<float>> ch(6, std::vector<float>(256, 0.5f));
    std::vector<float*> ptr;
    for (auto& c : ch)
        ptr.push_back(c.data());
    s->process_block(ptr.data(), 6, 256);
    s->prepare_channels(4);
    EXPECT_EQ(s->further_pairs.size(), 1u);
    s->prepare_channels(6);

    // The 0.5 written before is still in flight in the first two channels
    // and the pair kept; the new pair has nothing in flight.
    for (auto& c : ch)
        std::fill(c.begin(), c.end(), 0.0f);
    s->process_block(ptr.data(), 6, 256);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(ch[static_cast<std::size_t>(c)][0], 0.5f) << c;
        EXPECT_EQ(ch[static_cast<std::size_t>(c)][239], 0.5f) << c;
        EXPECT_EQ(ch[static_cast<std::size_t>(c)][240], 0.0f) << c;
    }
    EXPECT_EQ(*std::max_element(ch[4].begin(), ch[4].end()), 0.0f);
    EXPECT_EQ(*std::max_element(ch[5].begin(), ch[5].end()), 0.0f);

    for (const auto& [channels, pairs] : {std::pair{5, 2u}, {3, 1u}, {2, 0u}, {1, 0u}, {0, 0u}}) {
        s->prepare_channels(channels);
        EXPECT_EQ(s->further_pairs.size(), pairs) << channels;
    }
}

TEST(limiter, out_of_range_values_from_a_document_are_clamped)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double v : {0.0, -1e9, 1e9, nan}) {
        auto s = make_limiter(44100);
        for (const auto& [id, d] : params::parameters)
            if (id != limiter_param_id::global_bypass)
                s->set_parameter(id, v);
        if (v == 0.0) {
            EXPECT_EQ(s->lookahead_samples(), 4); // 0.1 ms, not a division by zero
        }
        auto out = run(*s, noise(20000, 4.0f));
        for (std::size_t i = 0; i < out.left.size(); ++i) {
            ASSERT_TRUE(std::isfinite(out.left[i])) << v << " at " << i;
            ASSERT_TRUE(std::isfinite(out.right[i])) << v << " at " << i;
        }
    }
    auto s = make_limiter(44100);
    s->set_parameter(static_cast<limiter_param_id>(13), 1.0);
    s->set_parameter(static_cast<limiter_param_id>(-1), 1.0);
    EXPECT_FALSE(s->bypass);
}

TEST(limiter, a_block_larger_than_prepared_is_limited_in_pieces)
{
    auto a = make_limiter(44100, 64);
    auto b = make_limiter(44100, 4096);
    auto in = noise(4096, 2.0f);
    auto x = in, y = in;
    float* cx[2] = {x.left.data(), x.right.data()};
    float* cy[2] = {y.left.data(), y.right.data()};
    a->process_block(cx, 2, 4096);
    b->process_block(cy, 2, 4096);
    for (std::size_t i = 0; i < in.left.size(); ++i)
        ASSERT_NEAR(x.left[i], y.left[i], 1e-6f) << i;
}

// The limiter computes its logarithms and exponentials over spans of frames
// as vectors; where the blocks (and so the spans) start must not show in
// the bits, whatever the switches, linked or not.
TEST(limiter, the_bits_do_not_depend_on_the_block_size)
{
    struct setup
    {
        const char* name;
        std::vector<std::pair<limiter_param_id, double>> values;
    };
    const setup setups[] = {
        {"defaults", {}},
        {"punchy_unlinked", {{limiter_param_id::punchy, 1}, {limiter_param_id::stereo_link, 0.3}}},
        {"fixed_releases",
         {{limiter_param_id::auto_release_peak, 0}, {limiter_param_id::auto_release_slow, 0}}},
        {"loud_input", {{limiter_param_id::input_gain_db, 12}}},
        // An output delay of 0 and one shorter than the 128-frame spans the
        // limiter works in: the output then follows the gains of the span.
        {"longest_look_ahead", {{limiter_param_id::lookahead, 5}}},
        {"short_output_delay", {{limiter_param_id::lookahead, 4.5}}},
    };
    // Quiet (the limiter at rest, under the ceiling), loud, quiet again
    // (releasing).
    auto in = noise(9000, 2.5f, 7);
    for (std::size_t i = 0; i < 9000; ++i)
        if (i < 3000 || i >= 6000) {
            in.left[i] *= 0.1f;
            in.right[i] *= 0.1f;
        }
    for (const auto& setup : setups) {
        SCOPED_TRACE(setup.name);
        std::vector<stereo> outs;
        for (std::int64_t block : {4096, 1, 7, 63, 64, 65, 100, 127, 128, 129, 513}) {
            auto s = make_limiter(48000, block);
            s->set_parameter(limiter_param_id::out_ceiling_db, -1.0);
            for (auto [id, v] : setup.values)
                s->set_parameter(id, v);
            outs.push_back(run(*s, in, block));
        }
        for (std::size_t k = 1; k < outs.size(); ++k) {
            ASSERT_EQ(0, std::memcmp(outs[0].left.data(), outs[k].left.data(),
                                     in.left.size() * sizeof(float)))
                << k;
            ASSERT_EQ(0, std::memcmp(outs[0].right.data(), outs[k].right.data(),
                                     in.right.size() * sizeof(float)))
                << k;
        }
        // Never past the ceiling, once the input gain has settled.
        const float ceiling = std::pow(10.0f, -1.0f / 20.0f);
        EXPECT_LE(peak(outs[0].left, 2000), ceiling * 1.0001f);
        EXPECT_LE(peak(outs[0].right, 2000), ceiling * 1.0001f);
    }
}

// The four level meters as the recurrence of their definition: attack at
// once, release by c(0.5 s), the highest value kept.
struct meter_model
{
    double value = 0, highest = 0;
    void run(const std::vector<float>& x, double release)
    {
        for (float v : x) {
            const double a = std::fabs(static_cast<double>(v));
            value = value < a ? 0.0 * value + (1.0 - 0.0) * a : release * value;
            highest = std::max(highest, value);
        }
    }
};

// The meters read the input before anything else and the output after
// everything, whether the limiter rests, limits or is bypassed.
TEST(limiter, level_meters_follow_the_input_and_the_output)
{
    struct meter_case
    {
        const char* name;
        float amplitude;
        bool bypass;
        double lookahead_ms;
    };
    // With the longest look-ahead the output has no delay of its own, and
    // the output meters wait for the gains.
    for (const auto& c :
         {meter_case{"at_rest", 0.3f, false, 1.0}, meter_case{"limiting", 1.5f, false, 1.0},
          meter_case{"bypassed", 1.5f, true, 1.0}, meter_case{"at_rest_no_delay", 0.3f, false, 5.0},
          meter_case{"limiting_no_delay", 1.5f, false, 5.0}}) {
        SCOPED_TRACE(c.name);
        auto s = make_limiter(48000, 256);
        s->set_parameter(limiter_param_id::out_ceiling_db, -1.0);
        s->set_parameter(limiter_param_id::lookahead, c.lookahead_ms);
        s->set_parameter(limiter_param_id::global_bypass, c.bypass ? 1.0 : 0.0);
        const stereo in = noise(3000, c.amplitude, 7);
        const stereo out = run(*s, in, 256);
        const double release = osr::dsp::limiter::coefficient(0.5, 48000);
        meter_model in_l, in_r, out_l, out_r;
        in_l.run(in.left, release);
        in_r.run(in.right, release);
        EXPECT_EQ(s->meter_in_left.value, in_l.value);
        EXPECT_EQ(s->meter_in_left.highest, in_l.highest);
        EXPECT_EQ(s->meter_in_right.value, in_r.value);
        EXPECT_EQ(s->meter_in_right.highest, in_r.highest);
        if (c.bypass) {
            EXPECT_EQ(s->meter_out_left.highest, 0.0);
            continue;
        }
        // The work samples are doubles; the output the test sees is their
        // float conversion, so the meters are compared to within that.
        out_l.run(out.left, release);
        out_r.run(out.right, release);
        EXPECT_NEAR(s->meter_out_left.value, out_l.value, 1e-6);
        EXPECT_NEAR(s->meter_out_left.highest, out_l.highest, 1e-6);
        EXPECT_NEAR(s->meter_out_right.value, out_r.value, 1e-6);
        EXPECT_NEAR(s->meter_out_right.highest, out_r.highest, 1e-6);
        EXPECT_GT(s->meter_out_left.highest, 0.0);
        // The ceiling glides from 0 dB toward -1 dB over the first 20 ms.
        EXPECT_LE(s->meter_out_left.highest, 1.0 + 1e-6);
    }
}

TEST(limiter, processing_does_not_allocate)
{
    auto s = make_limiter(48000, 256);
    s->prepare_channels(5);
    auto in = noise(256, 2.0f);
    auto more = noise(256, 2.0f, 3);
    auto last = noise(256, 2.0f, 5);
    float* ch[5] = {in.left.data(), in.right.data(), more.left.data(), more.right.data(),
                    last.left.data()};
    s->set_parameter(limiter_param_id::input_gain_db, 10.0);
    osr::test::no_alloc_scope scope;
    for (int i = 0; i < 20; ++i) {
        s->process_block(ch, 5, 256);
        s->set_parameter(limiter_param_id::attack, 100.0 + i);
        s->set_parameter(limiter_param_id::lookahead, i % 2 ? 1.0 : 2.0);
    }
}

TEST(limiter_params, table_matches_the_ranges_and_positions)
{
    ASSERT_EQ(params::parameters.size(), 13u);
    struct row
    {
        limiter_param_id id;
        double min, max, def, position;
        bool logarithmic;
        int steps;
    };
    const row rows[] = {
        {limiter_param_id::global_bypass, 0, 1, 0, 0, false, 2},
        {limiter_param_id::input_gain_db, 0, 40, 0, 0, false, -1},
        {limiter_param_id::out_ceiling_db, -40, 0, 0, 1, false, -1},
        {limiter_param_id::lookahead, 0.1, 5, 1, 0.5886, true, -1},
        {limiter_param_id::peak_release, 1, 500, 30, 0.5473, true, -1},
        {limiter_param_id::attack, 10, 1000, 200, 0.6505, true, -1},
        {limiter_param_id::release, 10, 10000, 400, 0.5340, true, -1},
        {limiter_param_id::crest_rms_time, 1, 1000, 125, 0.6990, true, -1},
        {limiter_param_id::slow_env_amount, 0, 1, 1, 1, false, -1},
        {limiter_param_id::punchy, 0, 1, 0, 0, false, 2},
        {limiter_param_id::auto_release_peak, 0, 1, 1, 1, false, 2},
        {limiter_param_id::auto_release_slow, 0, 1, 1, 1, false, 2},
        {limiter_param_id::stereo_link, 0, 1, 1, 1, false, -1},
    };
    for (const auto& r : rows) {
        const auto& d = params::parameters.at(r.id);
        EXPECT_EQ(d.min, r.min);
        EXPECT_EQ(d.max, r.max);
        EXPECT_EQ(d.default_value, r.def);
        EXPECT_NEAR(d.default_position, r.position, 5e-5);
        EXPECT_EQ(d.logarithmic, r.logarithmic);
        EXPECT_EQ(d.steps, r.steps);
        EXPECT_EQ(d.boolean, r.steps == 2);
        EXPECT_EQ(d.discrete, r.steps == 2);
        if (r.logarithmic)
            EXPECT_DOUBLE_EQ(d.log_min, std::log10(r.min));
        else
            EXPECT_EQ(d.log_default, 0.0);
    }
    EXPECT_EQ(params::transient_preset.size(), 10u);
    EXPECT_EQ(params::smooth_preset.size(), 10u);
    EXPECT_EQ(params::transient_preset.at(limiter_param_id::lookahead), 1.2);
    EXPECT_EQ(params::smooth_preset.at(limiter_param_id::slow_env_amount), 0.9);
    EXPECT_EQ(params::transient_preset.count(limiter_param_id::stereo_link), 0u);
}

} // namespace
