/*
 * Drives the equaliser and limiter processors through an audio engine on a scripted device,
 * checking what they send to the audio side and what is recorded at the output. A change goes into
 * a model state, the processor counts and sends a closure, and a later engine step runs it. That
 * is why sent() can be read straight after a change while values in state() are read after
 * deliver(). The tests on sound put a source ahead of the processors and examine the recorded
 * frames.
 */
#include "osr/dsp/eq.hpp"
#include "osr/dsp/eq_params.hpp"
#include "osr/dsp/limiter.hpp"
#include "osr/dsp/limiter_params.hpp"
#include "osr/store/state.hpp"
#include "tests/support/test_io.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace osr::dsp {
namespace {

using model::device::eq_param_id;
using model::device::limiter_param_id;

// A source playing a sine on every channel.
struct sine_state
{
    double phase = 0;
    double step = 2 * std::numbers::pi * 1000 / 48000;
    float amplitude = 0.5f;
};

// The phase advances once per frame and lives in the state, so the tone runs on unbroken from
// block to block and is equal on every channel.
bool process(const std::shared_ptr<sine_state>& s, const audio::context& ctx)
{
    for (std::int64_t i = 0; i < ctx.frames.value; ++i) {
        const auto v = static_cast<float>(s->amplitude * std::sin(s->phase));
        s->phase += s->step;
        for (int c = 0; c < ctx.channels; ++c)
            ctx.output[c][i] = v;
    }
    return true;
}

// Leaves the phase alone, so a restarted stream carries on mid-cycle.
void prepare(const std::shared_ptr<sine_state>&, const audio::settings&) {}

// A source with one click of 0.5 per channel, each channel's at a frame of
// its own.
struct clicks_state
{
    std::int64_t frame = 0;
    // Channel 0 clicks at frame 10, channel 49 at 59 and channel 50 at 10 again, so every click
    // falls in the first block of 256.
    static std::int64_t at(int channel) { return 10 + channel % 50; }
};

bool process(const std::shared_ptr<clicks_state>& s, const audio::context& ctx)
{
    for (int c = 0; c < ctx.channels; ++c) {
        // Negative once the click has passed, and at least the block length while it is still to
        // come. Frames without a click are not written.
        const auto i = clicks_state::at(c) - s->frame;
        if (i >= 0 && i < ctx.frames.value)
            ctx.output[c][i] = 0.5f;
    }
    s->frame += ctx.frames.value;
    return true;
}

void prepare(const std::shared_ptr<clicks_state>&, const audio::settings&)
{
}

// Frame counts in the tests rest on this rate: 1 ms is 48 frames, 5 ms is 240.
audio::settings small_settings()
{
    audio::settings s;
    s.sample_rate = 48000;
    s.buffer_size = 256;
    s.channels = 2;
    s.in_channels = 0;
    return s;
}

class master_devices : public ::testing::Test
{
protected:
    // requested and io are declared before engine because its constructor takes them, and members
    // are initialised in declaration order.
    store::state<audio::settings, store::automatic_tag> requested{small_settings()};
    test::scripted_io io;
    audio::engine engine{io, requested, nullptr};

    store::state<model::device::limiter, store::automatic_tag> limiter_model{model::device::limiter{}};
    store::state<model::device::equaliser, store::automatic_tag> eq_model{model::device::equaliser{}};

    void set(eq_param_id id, double v)
    {
        // Copies the whole model, replaces one value and stores it back. The tests expect sent()
        // to have moved by the time this returns.
        auto m = eq_model.get();
        m.values = m.values.set(id, v);
        eq_model.set(m);
    }
    void set(limiter_param_id id, double v)
    {
        auto m = limiter_model.get();
        m.values = m.values.set(id, v);
        limiter_model.set(m);
    }
    // Lets the audio side run the closures sent so far.
    void deliver()
    {
        if (!engine.running())
            engine.start();
        engine.step(256);
    }
};

TEST_F(master_devices, limiter_sends_its_defaults_once_and_then_only_changes)
{
    limiter::processor lim{engine, limiter_model};
    // The constructor has sent every default before the engine is started.
    EXPECT_EQ(lim.sent(), 13u);
    deliver();
    const auto& s = *lim.state();
    EXPECT_FALSE(s.bypass);
    EXPECT_DOUBLE_EQ(s.lookahead, 0.001);
    EXPECT_EQ(s.lookahead_samples(), 48);
    EXPECT_DOUBLE_EQ(s.peak_release, 0.030);
    EXPECT_DOUBLE_EQ(s.attack_half_ms, 100.0);
    EXPECT_DOUBLE_EQ(s.release_ms, 400.0);
    EXPECT_DOUBLE_EQ(s.crest.time, 0.125);
    EXPECT_TRUE(s.auto_release_peak && s.auto_release_slow && !s.punchy);
    EXPECT_EQ(s.stereo_link, 1.0);

    set(limiter_param_id::attack, 200.0); // the default it already has
    EXPECT_EQ(lim.sent(), 13u);
    set(limiter_param_id::attack, 300.0);
    EXPECT_EQ(lim.sent(), 14u);
    set(limiter_param_id::lookahead, 2.0);
    EXPECT_EQ(lim.sent(), 15u);
    deliver();
    // The state holds half the parameter: 200 gave 100 and 300 gives 150. The lookahead of 2 ms is
    // 96 samples.
    EXPECT_DOUBLE_EQ(lim.state()->attack_half_ms, 150.0);
    EXPECT_EQ(lim.state()->lookahead_samples(), 96);

    // Resetting sends the defaults of the two changed values only.
    limiter_model.set(model::device::limiter{});
    EXPECT_EQ(lim.sent(), 17u);
    deliver();
    EXPECT_DOUBLE_EQ(lim.state()->attack_half_ms, 100.0);
    EXPECT_EQ(engine.effects().size(), 1u);
}

TEST_F(master_devices, equaliser_sends_its_defaults_and_follows_the_model)
{
    eq::processor e{engine, eq_model};
    EXPECT_EQ(e.sent(), 30u);
    set(eq_param_id::bell_2_gain_db, 3.0);
    EXPECT_EQ(e.sent(), 31u);
    set(eq_param_id::lpf_order, 2.0);
    deliver();
    EXPECT_FLOAT_EQ(e.state()->bell_2.gain_ramp.target, 3.0f);
    EXPECT_EQ(e.state()->lpf_order, 2);
    auto m = eq_model.get();
    m.values = m.values.erase(eq_param_id::lpf_order);
    eq_model.set(m);
    // The 30 defaults, the gain, the order and its erasure make 33. Erasing a value sends its
    // default, here 0.
    EXPECT_EQ(e.sent(), 33u);
    deliver();
    EXPECT_EQ(e.state()->lpf_order, 0);
}

TEST_F(master_devices, a_change_just_before_destruction_still_arrives)
{
    std::shared_ptr<limiter::processor_state> state;
    {
        limiter::processor lim{engine, limiter_model};
        // This copy of the pointer keeps the state readable after lim is gone.
        state = lim.state();
        set(limiter_param_id::release, 1000.0);
    }
    EXPECT_EQ(engine.effects().size(), 0u);
    deliver();
    EXPECT_DOUBLE_EQ(state->release_ms, 1000.0);
}

TEST_F(master_devices, moving_carries_the_registration)
{
    auto first = std::make_unique<eq::processor>(engine, eq_model);
    // The moved-from object is destroyed next, and must not take the engine's one registration
    // with it.
    eq::processor moved{std::move(*first)};
    first.reset();
    EXPECT_EQ(engine.effects().size(), 1u);
    set(eq_param_id::out_gain, -6.0);
    // The count moves along too: 30 defaults and this change. A gain of -6 dB is 10^(-6/20), about
    // 0.501.
    EXPECT_EQ(moved.sent(), 31u);
    deliver();
    EXPECT_FLOAT_EQ(moved.state()->output_gain.target, std::pow(10.0f, -0.3f));
}

// The master chain of a new document starts bypassed: the equaliser must
// leave the signal alone even with bands set.
TEST_F(master_devices, bypassed_chain_passes_the_mix_delayed_only_by_the_limiter)
{
    set(eq_param_id::global_bypass, 1);
    set(eq_param_id::bell_1_in, 1);
    set(eq_param_id::bell_1_gain_db, 12);
    set(limiter_param_id::global_bypass, 1);
    audio::processor<sine_state> source{engine};
    eq::processor e{engine, eq_model};
    limiter::processor lim{engine, limiter_model};
    deliver();
    engine.step(48000);
    const auto& out = io.last->recorded[0];
    ASSERT_GE(out.size(), 48000u);
    sine_state reference;
    const std::size_t delay = 240; // 5 ms at 48 kHz
    // The phase is multiplied out here while the source adds up its steps, hence a tolerance
    // instead of equality.
    for (std::size_t i = delay; i < out.size(); ++i) {
        const auto want = static_cast<float>(reference.amplitude *
                                             std::sin(reference.step * double(i - delay)));
        ASSERT_NEAR(out[i], want, 1e-6f) << i;
    }
}

// Every output channel leaves the chain 5 ms late, up to the most channels
// a stream may have, limiter engaged or bypassed: outputs stay aligned.
TEST_F(master_devices, every_channel_leaves_five_ms_late_up_to_the_most_channels)
{
    for (const bool bypassed : {false, true}) {
        SCOPED_TRACE(bypassed ? "bypassed" : "engaged");
        set(limiter_param_id::global_bypass, bypassed ? 1 : 0);
        auto wide = small_settings();
        wide.channels = audio::max_stream_channels;
        requested.set(wide);
        audio::processor<clicks_state> source{engine};
        eq::processor e{engine, eq_model};
        limiter::processor lim{engine, limiter_model};
        deliver();
        // Channel 0 leaves at 10 + 240 = 250, inside the first block, but channel 49 leaves at
        // 299, so a second block is needed.
        engine.step(256);
        const auto& out = io.last->recorded;
        ASSERT_EQ(out.size(), static_cast<std::size_t>(audio::max_stream_channels));
        for (int c = 0; c < audio::max_stream_channels; ++c) {
            const auto& ch = out[static_cast<std::size_t>(c)];
            const auto click = static_cast<std::size_t>(clicks_state::at(c) + 240);
            // Equality is exact: neither the equaliser at its defaults nor the limiter may alter a
            // click or add anything around it.
            for (std::size_t i = 0; i < ch.size(); ++i)
                ASSERT_EQ(ch[i], i == click ? 0.5f : 0.0f) << "channel " << c << " frame " << i;
        }
        // deliver() starts the engine only when it is not running, so stopping gives the next pass
        // a stream of its own.
        engine.stop();
    }
}

// A stream that opens with more channels than the last one limits the new
// ones with the values the model set, starting from silence, and sends them
// every later change.
TEST_F(master_devices, a_restart_with_more_channels_limits_them_with_the_same_values)
{
    set(limiter_param_id::out_ceiling_db, -3.0);
    audio::processor<sine_state> source{engine};
    // Written directly because the engine has not started yet. 1.8 is far over the ceiling of
    // about 0.708, so the limiter has to work.
    source.state()->amplitude = 1.8f;
    limiter::processor lim{engine, limiter_model};
    deliver();
    auto wide = small_settings();
    wide.channels = 4;
    // Changing the requested settings reopens the running stream, and io.last is then the one with
    // four channels.
    requested.set(wide);
    ASSERT_EQ(io.last->opened().channels, 4);
    engine.step(48000);
    set(limiter_param_id::out_ceiling_db, -6.0);
    engine.step(48000);

    const auto& out = io.last->recorded;
    for (std::size_t i = 0; i < 240; ++i)
        ASSERT_EQ(out[2][i], 0.0f) << i;
    // The earlier deliver() played 256 frames, 16 past five cycles of 48, so the source resumes a
    // third of a cycle in and not at zero.
    EXPECT_NE(out[2][240], 0.0f);
    auto peak = [&](std::size_t c, std::size_t from, std::size_t to) {
        float p = 0;
        for (std::size_t i = from; i < to; ++i)
            p = std::max(p, std::fabs(out[c][i]));
        return p;
    };
    const float minus_3 = std::pow(10.0f, -3.0f / 20.0f), minus_6 = std::pow(10.0f, -6.0f / 20.0f);
    // The ceiling still glides toward -3 dB over the first 20 ms, on the new
    // pair as on the first.
    EXPECT_LE(std::max(peak(2, 0, 2000), peak(3, 0, 2000)), 1.0f);
    for (std::size_t c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        // Frame 2000 lies past the 240 frames of delay and the 960 of the glide.
        EXPECT_LE(peak(c, 2000, 48000), minus_3 * 1.0001f);
        EXPECT_NEAR(peak(c, 24000, 48000), minus_3, 0.01f);
        // The ceiling changed at frame 48000; measuring from 72000 leaves half a second to settle.
        EXPECT_NEAR(peak(c, 72000, 96000), minus_6, 0.01f);
    }
}

} // namespace
} // namespace osr::dsp
