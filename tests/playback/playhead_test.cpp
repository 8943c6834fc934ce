/*
 * Checks how a playhead turns a block of audio into stretches of timeline time, and how its
 * published position follows commands. The first tests call step(), wrap_offset() and sanitize()
 * directly on hand-made states and parameters, with no engine involved. The rest run a playhead
 * processor on an offline engine, where commands and parameter changes take effect through a
 * commit, so each check follows a render. Positions are in seconds and block offsets in frames.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "osr/playback/playhead.hpp"
#include "tests/playback/fixture.hpp"

namespace osr::playback {
namespace {

using testing::fixed_params;
using testing::rig;

// One stretch as step() reports it, with offset and length in frames and the times in seconds. The
// flags seen in these tests are 0 for going on, 1 for a jump, 2 for a loop wrap, 3 for not playing
// and 4 for starting in place.
struct stretch
{
    std::int64_t offset, frames;
    double start, end;
    int flags;
};

// Runs step() once over a block of n frames and collects its stretches in order. The context
// carries no buffers, since the stretches depend on the state, the rate and the length.
std::vector<stretch> steps_of(const playhead_processor_state& s, int rate, std::int64_t n)
{
    audio::context ctx;
    ctx.sample_rate = rate;
    ctx.channels = 2;
    ctx.frames = n;
    std::vector<stretch> out;
    step(s, ctx, [&](playhead_step_t p) {
        out.push_back({p.offset.value, p.frames.value, p.start, p.end, p.flags});
        return true;
    });
    return out;
}

// A playhead in mid-play: current and last values agree, so its first stretch is a plain
// continuation. Tests change one field afterwards to get another kind of start.
std::shared_ptr<playhead_processor_state> playing_at(double p, bool loop = false, double ls = 0,
                                                     double ld = 0)
{
    auto s = std::make_shared<playhead_processor_state>();
    s->position = s->last_position = p;
    s->status = s->last_status = play_status::playing;
    s->params.loop_enabled = loop;
    s->params.loop_start_time = ls;
    s->params.loop_duration = ld;
    return s;
}

TEST(playhead_step, loop_shorter_than_the_block_wraps_several_times)
{
    // 0.0078125 s is 1/128 s, exact in binary and exactly 375 frames at 48000. The block splits
    // into 375 + 375 + 274 = 1024 frames.
    auto steps = steps_of(*playing_at(1.0, true, 1.0, 0.0078125), 48000, 1024);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].offset, 0);
    EXPECT_EQ(steps[0].frames, 375);
    EXPECT_EQ(steps[0].flags, 0);
    EXPECT_DOUBLE_EQ(steps[0].end, 1.0078125);
    EXPECT_EQ(steps[1].offset, 375);
    EXPECT_EQ(steps[1].frames, 375);
    EXPECT_EQ(steps[1].flags, 2);
    EXPECT_EQ(steps[2].offset, 750);
    EXPECT_EQ(steps[2].frames, 274);
    EXPECT_NEAR(steps[2].end, 1.0 + 274.0 / 48000, 1e-12);
}

// wrap_offset() tells where the wraps of a block fall before the block runs:
// where step() begins its wrapped stretches, whatever the block's length.
TEST(playhead_step, wrap_offsets_are_where_the_block_wraps)
{
    struct row
    {
        double position, loop_start, loop_duration;
        int rate;
    };
    // The rows cover a loop of whole frames, a start just before the loop's end, a loop of 220.5
    // frames, a position before the loop, one between two frames, and one exactly at the loop's
    // end, which wraps at offset 0.
    for (const row r : {row{1.0, 1.0, 0.0078125, 48000}, row{1.99, 1.0, 1.0, 48000},
                        row{2.5, 1.0, 0.005, 44100}, row{0.3, 1.0, 0.005, 44100},
                        row{1.0 + 0.4 / 96000, 1.0, 0.00731, 96000}, row{1.5, 1.0, 0.5, 48000}}) {
        SCOPED_TRACE(r.position);
        const auto s = playing_at(r.position, true, r.loop_start, r.loop_duration);
        std::vector<std::int64_t> wraps;
        // Three seconds are enough for two wraps even in the 1 s loop: from 1.99 it wraps at
        // frames 480, 48480 and 96480.
        for (const auto& st : steps_of(*s, r.rate, 3 * r.rate))
            if (st.flags == 2)
                wraps.push_back(st.offset);
        // Without this, an empty list would let the loop below pass with nothing compared.
        ASSERT_GE(wraps.size(), 2u);
        for (std::size_t k = 0; k < wraps.size(); ++k)
            EXPECT_EQ(wrap_offset(*s, r.rate, static_cast<std::int64_t>(k + 1)).value, wraps[k])
                << k;
    }
    // Nothing wraps without a loop, while not playing, or with a loop too
    // short to play.
    auto unlooped = playing_at(1.0);
    auto paused = playing_at(1.0, true, 1.0, 0.01);
    paused->status = play_status::paused;
    // A loop of one frame, under the two-frame minimum.
    auto tiny = playing_at(1.0, true, 1.0, 1.0 / 48000);
    for (const auto* s : {unlooped.get(), paused.get(), tiny.get()})
        EXPECT_EQ(wrap_offset(*s, 48000, 1).value, -1);
}

TEST(playhead_step, loop_end_inside_the_block_cuts_it)
{
    auto steps = steps_of(*playing_at(1.99, true, 1.0, 1.0), 48000, 1024);
    ASSERT_EQ(steps.size(), 2u);
    // From 1.99 to the loop's end at 2.0 is 0.01 s, or 480 frames; the other 544 of the block play
    // from the loop's start.
    EXPECT_EQ(steps[0].frames, 480);
    EXPECT_DOUBLE_EQ(steps[0].end, 2.0);
    EXPECT_EQ(steps[1].offset, 480);
    EXPECT_EQ(steps[1].frames, 544);
    EXPECT_DOUBLE_EQ(steps[1].start, 1.0);
    EXPECT_EQ(steps[1].flags, 2);
}

TEST(playhead_step, kinds_of_the_first_stretch)
{
    struct row
    {
        const char* what;
        std::shared_ptr<playhead_processor_state> s;
        int flags;
    };
    auto stopped = playing_at(3.0);
    stopped->status = play_status::stopped;
    auto started = playing_at(3.0);
    started->last_status = play_status::paused;
    auto jumped = playing_at(3.0);
    jumped->last_position = 1.0;
    // The loop covers 1.0 to 3.0 and the position is 5.0. The loop is far longer than 512 frames,
    // so after going back to its start the block still fits in one stretch.
    auto past_loop = playing_at(5.0, true, 1.0, 2.0);
    std::vector<row> rows;
    rows.push_back({"continue", playing_at(3.0), 0});
    rows.push_back({"not playing", std::move(stopped), 3});
    rows.push_back({"started in place", std::move(started), 4});
    rows.push_back({"jump", std::move(jumped), 1});
    rows.push_back({"at or past the loop end", std::move(past_loop), 2});
    for (const auto& r : rows) {
        auto steps = steps_of(*r.s, 44100, 512);
        ASSERT_FALSE(steps.empty()) << r.what;
        EXPECT_EQ(steps[0].flags, r.flags) << r.what;
        // One stretch spans the whole block for each kind of start, even when the playhead is not
        // playing.
        EXPECT_EQ(steps[0].frames, 512) << r.what;
    }
}

TEST(playhead_step, loop_shorter_than_two_frames_emits_nothing)
{
    auto steps = steps_of(*playing_at(1.0, true, 1.0, 1.0 / 48000), 48000, 256);
    EXPECT_TRUE(steps.empty());
}

TEST(playhead_step, loop_end_less_than_half_a_frame_ahead_starts_wrapped)
{
    // The position is 0.4 frames before the loop's end and rounds onto it. No frame is left to
    // play before the wrap, so the block opens with a wrapped stretch instead of an empty one.
    auto steps = steps_of(*playing_at(2.0 - 0.4 / 48000, true, 1.0, 1.0), 48000, 256);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].offset, 0);
    EXPECT_EQ(steps[0].flags, 2);
}

// The playhead counts whole frames from time 0: a position between two
// frames plays from the nearest one, and the loop's ends are each one frame,
// so every time it reports is a frame's.
TEST(playhead_step, positions_and_loop_ends_are_whole_frames)
{
    constexpr int rate = 48000;
    auto off_grid = steps_of(*playing_at(1.0 + 0.3 / rate), rate, 480);
    ASSERT_EQ(off_grid.size(), 1u);
    // Compared exactly, not within a tolerance: 1.0 plus 0.3 frames rounds to frame 48000, and
    // times are that whole count divided by the rate.
    EXPECT_EQ(off_grid[0].start, 1.0);
    EXPECT_EQ(off_grid[0].end, 48480.0 / rate);

    // A loop from 0.5 + 0.4 frames to 0.5 + 100.7 frames: frames 24000 to
    // 24101, a loop of 101 frames.
    const double ls = 0.5 + 0.4 / rate;
    // Each end of the loop is rounded on its own. Rounding the duration of 100.3 frames would give
    // 100, while the rounded ends lie 101 apart. Playback starts at frame 24090, so 11 frames
    // remain before the first wrap.
    auto wrapped = steps_of(*playing_at(0.5 + 90.0 / rate, true, ls, 100.3 / rate), rate, 256);
    ASSERT_EQ(wrapped.size(), 4u);
    EXPECT_EQ(wrapped[0].frames, 11);
    EXPECT_EQ(wrapped[0].end, 24101.0 / rate);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(wrapped[i].frames, 101);
        EXPECT_EQ(wrapped[i].start, 0.5);
        EXPECT_EQ(wrapped[i].end, 24101.0 / rate);
    }
    // 43 frames are left after the first 11 and two full passes of 101.
    EXPECT_EQ(wrapped[3].frames, 256 - 11 - 2 * 101);
    EXPECT_EQ(wrapped[3].end, (24000.0 + 256 - 11 - 2 * 101) / rate);
}

TEST(playhead_sanitize, times_that_are_no_numbers_never_reach_the_audio_side)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    model::playback_params p;
    p.start_time = nan;
    p.loop_enabled = true;
    p.loop_start_time = inf;
    p.loop_duration = 2.0;
    auto s = sanitize(p);
    EXPECT_EQ(s.start_time, 0.0);
    // A loop with one unusable time is switched off as a whole, and its start is still made
    // finite.
    EXPECT_FALSE(s.loop_enabled);
    EXPECT_TRUE(std::isfinite(s.loop_start_time));

    p = {};
    p.start_time = 1e300;
    p.loop_enabled = true;
    p.loop_duration = nan;
    s = sanitize(p);
    // A finite time can be too large as well. At 48000 frames a second, 1e9 s is 4.8e13 frames,
    // which fits a 64-bit count; 1e300 s would not.
    EXPECT_LE(s.start_time, 1e9);
    EXPECT_FALSE(s.loop_enabled);
}

TEST(playhead_sanitize, a_loop_given_backwards_is_the_ordered_range)
{
    model::playback_params p;
    p.loop_enabled = true;
    p.loop_start_time = 6.0;
    p.loop_duration = -4.0;
    auto s = sanitize(p);
    EXPECT_TRUE(s.loop_enabled);
    // The range runs from 6.0 back by 4.0, so it becomes 2.0 to 6.0 and the loop stays enabled.
    EXPECT_DOUBLE_EQ(s.loop_start_time, 2.0);
    EXPECT_DOUBLE_EQ(s.loop_duration, 4.0);
}

// Members are destroyed in reverse order, so the playhead goes before the parameters and the
// engine it was built on.
struct playhead_rig : ::testing::Test
{
    rig r{testing::test_settings(2, 512, 44100)};
    store::state<model::playback_params, store::automatic_tag> params{fixed_params()};
    playhead_processor ph{r.engine, params};
    double published() const { return ph.position.get().count(); }
};

// A command takes effect at the first block after the commit that publishes
// it, so the checks allow for a block of lag.
TEST_F(playhead_rig, transport_moves_the_published_position)
{
    const double b = 512.0 / 44100;
    r.start();
    EXPECT_EQ(ph.status.get(), play_status::stopped);
    ph.play();
    r.render(2048);
    EXPECT_EQ(ph.status.get(), play_status::playing);
    // 2048 frames are four blocks, and one may pass before the play takes effect, which leaves at
    // least three.
    EXPECT_GE(published(), 3 * b - 1e-12);
    ph.pause();
    r.render(2048);
    EXPECT_EQ(ph.status.get(), play_status::paused);
    const double paused_at = published();
    r.render(2048);
    EXPECT_EQ(published(), paused_at);
    ph.move(std::chrono::duration<double>{2.0});
    // A move to a time that is no number must be ignored and must not cancel the valid move
    // pending before it.
    ph.move(std::chrono::duration<double>{std::numeric_limits<double>::quiet_NaN()});
    r.render(2048);
    EXPECT_DOUBLE_EQ(published(), 2.0);
    ph.resume();
    r.render(2048);
    EXPECT_GT(published(), 2.0);
    EXPECT_LE(published(), 2.0 + 4 * b + 1e-12);
    ph.stop();
    r.render(2048);
    EXPECT_DOUBLE_EQ(published(), 0.0);
}

// Blocks of any lengths end where one block of their sum would: the
// published position is the frame count's own time, without drift.
TEST_F(playhead_rig, blocks_of_any_lengths_end_on_the_frame_count)
{
    r.start();
    ph.play();
    std::int64_t frames = 0;
    for (int i = 0; i < 3000; ++i) {
        // A fixed scatter of lengths from 1 to 700, some shorter and some longer than the
        // 512-frame block of the settings, and the same on each run.
        const std::int64_t n = 1 + (i * 7919) % 700;
        r.engine.step(n);
        frames += n;
    }
    // The play took effect at the first block.
    EXPECT_EQ(published(), static_cast<double>(frames) / 44100);
}

TEST_F(playhead_rig, enabling_a_loop_moves_a_position_outside_it_to_its_start)
{
    r.start();
    ph.play();
    // Brings the position to about 1 s, outside the loop from 3 s to 4 s that is set next.
    r.render(44100);
    auto p = fixed_params();
    p.loop_enabled = true;
    p.loop_start_time = 3.0;
    p.loop_duration = 1.0;
    params.set(p);
    r.render(1024);
    EXPECT_GE(published(), 3.0);
    EXPECT_LE(published(), 3.0 + 1024.0 / 44100);
}

TEST_F(playhead_rig, a_loop_from_a_document_that_is_no_number_plays_on_unlooped)
{
    r.start();
    ph.play();
    auto p = fixed_params();
    p.loop_enabled = true;
    p.loop_start_time = std::numeric_limits<double>::quiet_NaN();
    p.loop_duration = std::numeric_limits<double>::infinity();
    params.set(p);
    r.render(4096);
    EXPECT_TRUE(std::isfinite(published()));
    // Eight blocks are rendered and six are required, which leaves two for the commands to take
    // effect.
    EXPECT_GE(published(), 3072.0 / 44100 - 1e-9);
}

} // namespace
} // namespace osr::playback
