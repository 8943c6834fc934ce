// Datagrams on the receive port, through the service, to the store and the
// real player: the transport.
#include "tests/osc_api/commands_fixture.hpp"

#include <cmath>
#include <limits>

namespace osr::osc_api {
namespace {

using namespace testing;

TEST_F(commands, play_starts_and_extra_arguments_warn_but_still_run)
{
    run(builder("/osr/v1/play"));
    EXPECT_TRUE(playing());
    run(builder("/osr/v1/stop"));
    EXPECT_FALSE(playing());
    EXPECT_FALSE(log.contains("extra arguments"));

    run(builder("/osr/v1/play").push_int32(1));
    EXPECT_TRUE(log.contains("osc message with extra arguments for: /osr/v1/play"));
    EXPECT_TRUE(playing());
}

TEST_F(commands, pause_and_stop)
{
    run(builder("/osr/v1/play"));
    rig->render(4800);
    run(builder("/osr/v1/pause"));
    EXPECT_FALSE(playing());
    EXPECT_TRUE(rig->with_player([](auto& p) { return p.paused.get(); }));
    const double paused_at = position();
    // The 4800 frames and the blocks that run() renders must have moved the playhead, so that
    // standing still below is told apart from never having started.
    EXPECT_GT(paused_at, 0.09);
    rig->render(4800);
    EXPECT_DOUBLE_EQ(position(), paused_at);
    run(builder("/osr/v1/play")); // resumes
    EXPECT_TRUE(playing());
    run(builder("/osr/v1/stop"));
    EXPECT_FALSE(playing());
    EXPECT_FALSE(rig->with_player([](auto& p) { return p.paused.get(); }));
}

TEST_F(commands, repeat_takes_an_integer_flag_and_nothing_else)
{
    struct row
    {
        builder message;
        bool repeat;
    };
    // Nonzero counts as true, also -1. The last row leaves repeat on, so that a bad message read
    // as false would show below.
    for (auto& r : std::vector<row>{{builder("/osr/v1/repeat").push_int32(-1), true},
                                    {builder("/osr/v1/repeat").push_int32(0), false},
                                    {builder("/osr/v1/repeat").push_int32(1), true}}) {
        run(r.message);
        EXPECT_EQ(rig->app().params.repeat, r.repeat);
    }
    for (auto& bad : {builder("/osr/v1/repeat").push_float(0.0f), builder("/osr/v1/repeat")}) {
        run(bad);
        EXPECT_TRUE(rig->app().params.repeat);
    }
    const auto t = log.text();
    const std::string line =
        "error while parsing message: /osr/v1/repeat: read_action, not ok /osr/v1/repeat";
    // The second search starts one past the first hit: both bad messages, the float and the one
    // without arguments, must have logged the line.
    const auto first = t.find(line);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(t.find(line, first + 1), std::string::npos) << t;
}

TEST_F(commands, jump_needs_a_double_and_moves_by_the_play_status)
{
    // Replaces the rig from SetUp. The played timeline has 16 items of one second, so 12.5 s lies
    // inside it, while the user's has only 4.
    start(app_with({1, 2, 3, 4}, {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}));
    // Neither type is converted to a double: the start time stays at 0.
    for (auto& bad :
         {builder("/osr/v1/jump").push_int32(12), builder("/osr/v1/jump").push_float(12.5f)}) {
        run(bad);
    }
    EXPECT_EQ(rig->app().params.start_time, 0.0);
    EXPECT_TRUE(log.contains(
        "error while parsing message: /osr/v1/jump: read_action, not ok /osr/v1/jump"));

    // Stopped: the start time, not the playhead.
    run(builder("/osr/v1/jump").push_double(12.5));
    EXPECT_EQ(rig->app().params.start_time, 12.5);
    EXPECT_FALSE(playing());

    // Paused the same: the playhead stays paused, and like any change of
    // the start time the new one moves it there.
    run(builder("/osr/v1/play"));
    run(builder("/osr/v1/pause"));
    const double paused_at = position();
    run(builder("/osr/v1/jump").push_double(3.25));
    EXPECT_EQ(rig->app().params.start_time, 3.25);
    EXPECT_FALSE(playing());
    // Without this the next check could pass with a playhead that had not moved.
    EXPECT_NE(paused_at, 3.25);
    EXPECT_DOUBLE_EQ(position(), 3.25);

    // Playing: the playhead moves; the start time stays.
    run(builder("/osr/v1/play"));
    run(builder("/osr/v1/jump").push_double(12.5));
    // One more block, so that the position read next comes from after the jump; the tolerance
    // covers what was rendered since.
    rig->render(256);
    EXPECT_TRUE(playing());
    EXPECT_NEAR(position(), 12.5, 0.02);
    EXPECT_EQ(rig->app().params.start_time, 3.25);
}

TEST_F(commands, a_jump_before_the_start_lands_at_the_start)
{
    run(builder("/osr/v1/jump").push_double(2.5));
    run(builder("/osr/v1/jump").push_double(-3.0));
    EXPECT_EQ(rig->app().params.start_time, 0.0);

    // The same while playing, where the playhead moves instead: it lands in item 0, at most a few
    // rendered blocks past 0.
    play_in_item(2);
    run(builder("/osr/v1/jump").push_double(-1e9));
    rig->render(256);
    EXPECT_TRUE(playing());
    EXPECT_GE(position(), 0.0);
    EXPECT_LT(position(), 0.02);
    EXPECT_EQ(index(), 0u);
}

// The player counts times up to 1e9 s: a later jump would be clamped there
// and the playhead would stand still while the status says it plays.
TEST_F(commands, a_jump_past_the_latest_position_is_refused)
{
    // Targets beyond 1e9 s and how the log prints them: one second past, 2^31, which does not fit
    // a 32-bit signed integer, and a number far outside the built-in integer types.
    const struct
    {
        double to;
        const char* logged;
    } refused[] = {
        {1.0e9 + 1.0, "position 1000000001 s"},
        {2147483648.0, "position 2147483648 s"},
        {1.0e300, "position 1e+300 s"},
    };
    for (const bool while_playing : {false, true}) {
        SCOPED_TRACE(while_playing ? "playing" : "stopped");
        start();
        if (while_playing)
            play_in_item(1);
        else
            run(builder("/osr/v1/jump").push_double(2.5));
        for (const auto& r : refused) {
            const std::string line = std::string("osc message refused: /osr/v1/jump: ") + r.logged +
                                     " is past the latest position, 1000000000 s";
            // start() makes a new rig but the log belongs to the fixture, so lines from the
            // stopped pass are still there in the playing pass; the count has to grow by one from
            // here.
            const std::size_t seen = log.count(line);
            const double before = position();
            run(builder("/osr/v1/jump").push_double(r.to));
            rig->render(256);
            EXPECT_EQ(log.count(line), seen + 1) << r.logged;
            // play_in_item jumps while playing, which moves only the playhead, so the start time
            // is still 0 there; stopped, it is the 2.5 set above.
            EXPECT_EQ(rig->app().params.start_time, while_playing ? 0.0 : 2.5);
            EXPECT_EQ(playing(), while_playing);
            if (while_playing) {
                // The playhead runs on from about 1.5 s and stays in item 1, which ends at 2 s.
                EXPECT_GT(position(), before);
                EXPECT_LT(position(), 2.0);
            }
        }
    }
    // The latest position itself is taken.
    run(builder("/osr/v1/stop"));
    // Stopped first, because a jump while playing would leave the start time alone.
    run(builder("/osr/v1/jump").push_double(1.0e9));
    EXPECT_EQ(rig->app().params.start_time, 1.0e9);
}

TEST_F(commands, non_finite_levels_and_positions_are_refused)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float v : {nan, inf, -inf}) {
        run(builder("/osr/v1/track/gain").push_string(track_text(1)).push_float(v));
        run(builder("/osr/v1/track/panning").push_string(track_text(1)).push_float(v));
        // jump takes doubles only, so the value is widened; a float would be refused for its type
        // and not for being non-finite.
        run(builder("/osr/v1/jump").push_double(static_cast<double>(v)));
    }
    const auto a = rig->app();
    // A default track gives the expected levels, which the refused messages must have left alone.
    EXPECT_EQ(a.arrangement.tracks[tid(1)].gain, model::track{}.gain);
    EXPECT_EQ(a.arrangement.tracks[tid(1)].panning, model::track{}.panning);
    EXPECT_EQ(a.params.start_time, 0.0);
    for (const char* address : {"/osr/v1/track/gain", "/osr/v1/track/panning", "/osr/v1/jump"}) {
        EXPECT_TRUE(log.contains(std::string("error while parsing message: ") + address +
                                 ": read_action, not finite " + address))
            << address;
    }
}

TEST_F(commands, next_and_prev_follow_the_items)
{
    // Stopped at 0 of A, B, C: next is B's start, prev has nothing ended.
    run(builder("/osr/v1/next"));
    EXPECT_EQ(rig->app().params.start_time, 1.0);
    run(builder("/osr/v1/prev"));
    EXPECT_EQ(rig->app().params.start_time, 0.0);

    play_in_item(1);
    run(builder("/osr/v1/next"));
    rig->render(256);
    EXPECT_NEAR(position(), 2.0, 0.02);
    // The playhead is just past 2 s, inside item 2, and prev goes to the start of item 1, not back
    // to 2 s.
    run(builder("/osr/v1/prev"));
    rig->render(256);
    EXPECT_NEAR(position(), 1.0, 0.02);
}

} // namespace
} // namespace osr::osc_api
