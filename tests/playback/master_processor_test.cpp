/*
 * Runs the master processor directly on constant blocks, with no player around it, and checks its
 * gain ramp, clip report, NaN handling and panning. A test sets the gain or pan state, calls
 * deliver() to carry the change to the audio side, then block(), which processes in place and
 * leaves the result in data. Clip readings also need an engine commit after the block.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "osr/playback/master_processor.hpp"
#include "osr/store/state.hpp"
#include "tests/playback/fixture.hpp"

namespace osr::playback {
namespace {

using namespace testing;

// Master processing of hand-made blocks of ones at 44,100 Hz.
struct master_bench : ::testing::Test
{
    rig r{test_settings(2, 512, 44100)};
    store::state<float, store::automatic_tag> gain{0.5f};
    store::state<float, store::automatic_tag> pan{0.0f};
    master_processor m{r.engine, gain, pan};
    std::vector<std::vector<float>> data{2, std::vector<float>(512, 1.0f)};
    // Points into data's buffers, so data must be declared first and never resized.
    std::vector<float*> ptrs{data[0].data(), data[1].data()};

    void block(float value = 1.0f, int channels = 2)
    {
        // Refilled each time because the previous call left its output here.
        for (auto& c : data)
            std::fill(c.begin(), c.end(), value);
        audio::context ctx;
        ctx.rt = r.engine.rt();
        ctx.sample_rate = 44100;
        ctx.channels = channels;
        ctx.frames = 512;
        ctx.output = ptrs.data();
        test::realtime_scope rt;
        process(m.state(), ctx);
    }
    // Runs what the user side posted, as the next block would first.
    void deliver()
    {
        r.engine.commit();
        r.engine.comm().process_rt();
        r.engine.commit();
        r.engine.comm().process_rt();
    }
};

TEST_F(master_bench, a_new_processor_starts_at_the_model_values_without_a_ramp)
{
    block();
    EXPECT_FLOAT_EQ(data[0][0], 0.5f);
    EXPECT_FLOAT_EQ(data[1][511], 0.5f);
}

TEST_F(master_bench, a_gain_change_ramps_over_176_frames)
{
    gain.set(0.0f);
    deliver();
    block();
    EXPECT_FLOAT_EQ(data[0][0], 0.5f);
    // Halfway down the ramp: 0.5 * (1 - 88 / 176) = 0.25.
    EXPECT_NEAR(data[0][88], 0.25f, 0.01f);
    EXPECT_NEAR(data[0][177], 0.0f, 1e-6f);
    EXPECT_EQ(data[0][300], 0.0f);
}

TEST_F(master_bench, clipping_is_reported_once_per_commit)
{
    gain.set(1.0f);
    deliver();
    block(1.0f);
    block(1.0f);
    r.engine.commit();
    EXPECT_FALSE(m.level_sensor.get().second); // exactly 1.0 is no clip
    block(1.5f);
    r.engine.commit();
    EXPECT_TRUE(m.level_sensor.get().second);
    // No block ran since the last commit, so the clip already reported must not show again.
    r.engine.commit();
    EXPECT_FALSE(m.level_sensor.get().second);
}

TEST_F(master_bench, a_gain_that_is_no_number_never_reaches_the_mix)
{
    gain.set(std::nanf(""));
    deliver();
    block();
    EXPECT_TRUE(std::isfinite(data[0][511]));
}

TEST_F(master_bench, full_left_folds_the_right_channel_in)
{
    gain.set(1.0f);
    pan.set(-1.0f);
    deliver();
    block(0.5f);
    // Past the ramp, left holds both channels: 0.5 + 0.5 = 1.0.
    EXPECT_NEAR(data[0][400], 1.0f, 1e-6f);
    EXPECT_NEAR(data[1][400], 0.0f, 1e-6f);
}

} // namespace
} // namespace osr::playback
