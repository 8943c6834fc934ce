// Audio and gains a hostile document can hold, rendered end to end: a sample
// or a gain that is not a number is silenced before the master devices, so
// the output stays finite and, once the region is over, is what it would
// have been without it.

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "osr/model/arrangement/devices.hpp"
#include "osr/playback/master_processor.hpp"

namespace osr::playback {
namespace {

using namespace testing;
using model::device::eq_param_id;
using model::device::limiter_param_id;

constexpr int rate = 48000;
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

audio::stereo_buffer sine_audio(std::int64_t frames, double frequency, float amplitude)
{
    std::vector<float> v(static_cast<std::size_t>(frames));
    for (std::int64_t i = 0; i < frames; ++i)
        v[static_cast<std::size_t>(i)] =
            amplitude *
            static_cast<float>(std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / rate));
    return audio::make_mono_buffer(persist::array<float>(v.begin(), v.end()), rate);
}

audio::stereo_buffer with_sample(audio::stereo_buffer b, std::size_t at, float value)
{
    std::vector<float> v(b.left.samples.begin(), b.left.samples.end());
    v[at] = value;
    return audio::make_mono_buffer(persist::array<float>(v.begin(), v.end()), rate);
}

// The master chain users run: nine equaliser sections and the limiter at -1 dB.
model::device::chain users_chain()
{
    model::device::chain c;
    const std::pair<eq_param_id, double> eq[] = {
        {eq_param_id::hpf_in, 1},         {eq_param_id::hpf_freq, 40},
        {eq_param_id::ls_in, 1},          {eq_param_id::ls_gain_db, 3},
        {eq_param_id::bell_1_in, 1},      {eq_param_id::bell_1_gain_db, -3},
        {eq_param_id::bell_2_in, 1},      {eq_param_id::bell_2_freq, 2500},
        {eq_param_id::bell_2_gain_db, 2}, {eq_param_id::bell_3_in, 1},
        {eq_param_id::bell_3_freq, 6000}, {eq_param_id::bell_3_gain_db, -2},
        {eq_param_id::hs_in, 1},          {eq_param_id::hs_gain_db, 2},
        {eq_param_id::lpf_in, 1},         {eq_param_id::lpf_order, 2},
        {eq_param_id::lpf_freq, 18000},
    };
    for (auto [id, v] : eq)
        c.equaliser.values = c.equaliser.values.set(id, v);
    c.limiter.values = c.limiter.values.set(limiter_param_id::out_ceiling_db, -1.0);
    c.limiter.values = c.limiter.values.set(limiter_param_id::input_gain_db, 6.0);
    return c;
}

struct hostile_case
{
    const char* name;
    float sample;      // put into frame 1000 of the short region's audio
    float region_gain; // of the short region, as a document may hold it
    float track_gain;  // of its track
};

// Track 1 holds a short region (0.25 s), track 2 a long one (2 s).
piece two_tracks(const hostile_case& c, bool with_short_region, model::device::chain chain)
{
    piece p(2);
    auto shorter = make_region(1, 0.0, 0.25);
    shorter.gain = c.region_gain;
    std::vector<std::pair<std::uint64_t, std::vector<model::region>>> lanes;
    if (with_short_region)
        lanes.push_back({1, {shorter}});
    lanes.push_back({2, {make_region(2, 0.0, 2.0)}});
    p.section(1, 8.0, lanes);
    p.audio(1, with_sample(sine_audio(rate / 4, 330.0, 0.3f), 1000, c.sample));
    p.audio(2, sine_audio(2 * rate, 220.0, 0.3f));
    p.a.tracks = p.a.tracks.update(tid(1), [&](model::track t) {
        t.gain = c.track_gain;
        return t;
    });
    p.a.master_chain = std::move(chain);
    return p;
}

std::vector<std::vector<float>> render(const piece& p, std::int64_t frames)
{
    rig r{test_settings(2, 256, rate)};
    standalone_arrangement_player player{r.engine,      p.a,     fixed_params(),
                                         sections({1}), p.cache, util::random_engine{1}};
    player.play(false);
    r.start();
    r.render(frames);
    return {r.out(0), r.out(1)};
}

TEST(hostile_inputs, a_region_that_is_not_a_number_leaves_the_render_finite)
{
    const hostile_case cases[] = {
        {"NaN sample", nan_f, 1.0f, 1.0f},
        {"infinite sample", inf_f, 1.0f, 1.0f},
        {"negative infinite sample", -inf_f, 1.0f, 1.0f},
        {"region gain NaN", 0.0f, nan_f, 1.0f},
        {"region gain infinite", 0.0f, inf_f, 1.0f},
        {"track gain NaN", 0.0f, 1.0f, nan_f},
        {"track gain infinite", 0.0f, 1.0f, inf_f},
    };
    const std::int64_t frames = rate * 6 / 10;
    // Past the short region's end, its 4 ms declick and the limiter's 5 ms.
    const std::size_t after = rate / 4 + 2 * 240 + 256;
    for (const bool users : {false, true}) {
        const auto chain = users ? users_chain() : model::device::chain{};
        // Without the short region nothing of the cases is left.
        const auto without = render(two_tracks(cases[0], false, chain), frames);
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << c.name << (users ? ", users' chain" : ", idle chain"));
            const auto hit = render(two_tracks(c, true, chain), frames);
            for (int ch = 0; ch < 2; ++ch) {
                const auto& a = hit[static_cast<std::size_t>(ch)];
                const auto& b = without[static_cast<std::size_t>(ch)];
                ASSERT_EQ(a.size(), b.size());
                std::size_t non_finite = 0;
                double worst = 0, level = 0;
                for (std::size_t i = 0; i < a.size(); ++i) {
                    non_finite += std::isfinite(a[i]) ? 0 : 1;
                    if (i >= after) {
                        worst = std::max(worst, static_cast<double>(std::fabs(a[i] - b[i])));
                        level = std::max(level, static_cast<double>(std::fabs(b[i])));
                    }
                }
                EXPECT_EQ(non_finite, 0u);
                EXPECT_GT(level, 0.1); // the other track goes on sounding
                if (!users) {
                    // The idle chain passes the mix delayed: every bit equal.
                    EXPECT_EQ(worst, 0.0);
                } else {
                    // The users' chain remembers the different start; it is
                    // finite and dies away.
                    double tail = 0;
                    for (std::size_t i = a.size() - rate / 10; i < a.size(); ++i)
                        tail = std::max(tail, static_cast<double>(std::fabs(a[i] - b[i])));
                    EXPECT_LT(tail, 0.05);
                }
            }
        }
    }
}

TEST(hostile_inputs, the_master_meter_and_mix_never_hold_a_non_finite_sample)
{
    for (const float bad : {nan_f, inf_f, -inf_f}) {
        SCOPED_TRACE(bad);
        rig r{test_settings(2, 64, rate)};
        store::state<float, store::automatic_tag> gain{1.0f}, pan{0.0f};
        master_processor hit{r.engine, gain, pan}, reference{r.engine, gain, pan};
        for (int k = 0; k < 4; ++k) {
            std::vector<std::vector<float>> a(2, std::vector<float>(64, 0.25f)), b = a;
            if (k == 1) {
                a[0][10] = bad;
                b[0][10] = 0.0f;
            }
            float* pa[2] = {a[0].data(), a[1].data()};
            float* pb[2] = {b[0].data(), b[1].data()};
            audio::context ctx;
            ctx.rt = r.engine.rt();
            ctx.sample_rate = rate;
            ctx.channels = 2;
            ctx.frames = 64;
            {
                test::realtime_scope rt;
                ctx.output = pa;
                process(hit.state(), ctx);
                ctx.output = pb;
                process(reference.state(), ctx);
            }
            // The bad sample's frame is silenced (the pan law adds a trace of
            // the other channel to the reference's); everything else is equal.
            if (k == 1) {
                EXPECT_EQ(a[0][10], 0.0f);
                a[0][10] = b[0][10];
            }
            EXPECT_EQ(a, b) << "block " << k;
            EXPECT_EQ(hit.state()->level.load(), reference.state()->level.load());
            EXPECT_FALSE(hit.state()->clipped.load());
        }
    }
}

} // namespace
} // namespace osr::playback
