// Datagrams on the receive port, through the service, to the store and the
// real player.
#include "tests/osc_api/fixture.hpp"
#include "tests/support/log_capture.hpp"

#include <cmath>
#include <limits>

namespace osr::osc_api {
namespace {

using namespace testing;
using builder = net::osc::message_builder;

std::string text(std::uint64_t section)
{
    return util::uuid_to_string(sid(section));
}
std::string track_text(std::uint64_t track)
{
    return util::uuid_to_string(tid(track));
}

persist::flex_vector<util::uuid_for<model::section>> ids(std::initializer_list<std::uint64_t> ns)
{
    persist::flex_vector<util::uuid_for<model::section>> out;
    for (auto n : ns)
        out = out.push_back(sid(n));
    return out;
}

// The app with the user's timeline `timeline` and a played timeline `played`.
test_app app_with(std::initializer_list<std::uint64_t> timeline,
                  std::initializer_list<std::uint64_t> played)
{
    auto app = make_app(timeline);
    app.timeline = model::initial_timeline(util::random_engine{1}, app.arrangement, ids(played));
    return app;
}

struct commands : ::testing::Test
{
    void start(test_app app = make_app())
    {
        rig.emplace(std::move(app));
        rig->start_service();
        rig->sync();
    }
    void SetUp() override { start(); }

    // Sends, waits until applied, and lets one block render so that the
    // player's published state follows.
    void run(const builder& m)
    {
        rig->send(m);
        rig->sync();
        rig->render(256);
    }
    bool playing()
    {
        return rig->with_player([](auto& p) { return p.playing.get(); });
    }
    double position()
    {
        return rig->with_player([](auto& p) { return p.playhead.position.get().count(); });
    }
    std::uint64_t index()
    {
        return rig->with_player([](auto& p) { return p.timeline.index.get(); });
    }
    // Plays, then moves the playhead into item `item` of one-second items.
    void play_in_item(int item)
    {
        run(builder("/osr/v1/play"));
        run(builder("/osr/v1/jump").push_double(item + 0.5));
        rig->render(256);
        ASSERT_TRUE(playing());
        ASSERT_EQ(index(), static_cast<std::uint64_t>(item));
    }

    std::optional<osc_rig> rig;
    test::log_capture log;
};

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
    const auto first = t.find(line);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(t.find(line, first + 1), std::string::npos) << t;
}

TEST_F(commands, jump_needs_a_double_and_moves_by_the_play_status)
{
    start(app_with({1, 2, 3, 4}, {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}));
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

    // Paused the same.
    run(builder("/osr/v1/play"));
    run(builder("/osr/v1/pause"));
    const double paused_at = position();
    run(builder("/osr/v1/jump").push_double(3.25));
    EXPECT_EQ(rig->app().params.start_time, 3.25);
    EXPECT_DOUBLE_EQ(position(), paused_at);

    // Playing: the playhead moves; the start time stays.
    run(builder("/osr/v1/play"));
    run(builder("/osr/v1/jump").push_double(12.5));
    rig->render(256);
    EXPECT_TRUE(playing());
    EXPECT_NEAR(position(), 12.5, 0.02);
    EXPECT_EQ(rig->app().params.start_time, 3.25);
}

TEST_F(commands, non_finite_levels_and_positions_are_refused)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float v : {nan, inf, -inf}) {
        run(builder("/osr/v1/track/gain").push_string(track_text(1)).push_float(v));
        run(builder("/osr/v1/track/panning").push_string(track_text(1)).push_float(v));
        run(builder("/osr/v1/jump").push_double(static_cast<double>(v)));
    }
    const auto a = rig->app();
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
    run(builder("/osr/v1/prev"));
    rig->render(256);
    EXPECT_NEAR(position(), 1.0, 0.02);
}

TEST_F(commands, gain_and_panning_reach_the_track_as_they_arrived)
{
    run(builder("/osr/v1/track/gain").push_string(track_text(1)).push_float(2.5f));
    run(builder("/osr/v1/track/panning").push_string(track_text(2)).push_float(-0.25f));
    // Out of the slider's range and for no track: kept as is, or nothing.
    run(builder("/osr/v1/track/panning").push_string(track_text(1)).push_float(7.0f));
    run(builder("/osr/v1/track/gain").push_string(track_text(9)).push_float(0.5f));
    const auto a = rig->app().arrangement;
    EXPECT_EQ(a.tracks[tid(1)].gain, 2.5f);
    EXPECT_EQ(a.tracks[tid(2)].panning, -0.25f);
    EXPECT_EQ(a.tracks[tid(1)].panning, 7.0f);
    EXPECT_EQ(a.tracks.size(), 2u);
    EXPECT_FALSE(log.contains("warning")) << log.text();
}

TEST_F(commands, bad_track_arguments_are_logged_and_dropped)
{
    struct row
    {
        builder message;
        const char* reason;
    };
    const auto upper = [] {
        auto s = track_text(1);
        for (auto& c : s)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }();
    auto misplaced = track_text(1);
    std::swap(misplaced[8], misplaced[9]);
    const std::vector<row> rows{
        {builder("/osr/v1/track/gain").push_string(track_text(1)),
         "read_action, not ok /osr/v1/track/gain"},
        {builder("/osr/v1/track/gain").push_float(0.5f).push_string(track_text(1)), "invalid uuid"},
        {builder("/osr/v1/track/gain"), "invalid uuid"},
        {builder("/osr/v1/track/gain").push_string("not an id").push_float(0.5f), "invalid uuid"},
        {builder("/osr/v1/track/gain").push_string(misplaced).push_float(0.5f), "invalid uuid"},
        {builder("/osr/v1/track/mute").push_string(track_text(1)).push_float(1.0f),
         "read_action, not ok /osr/v1/track/mute"},
    };
    for (const auto& r : rows) {
        run(r.message);
        EXPECT_TRUE(log.contains(std::string("error while parsing message: ") +
                                 std::string(r.message.address()) + ": " + r.reason))
            << r.reason << "\n"
            << log.text();
    }
    EXPECT_EQ(rig->app().arrangement.tracks[tid(1)].gain, model::track{}.gain);
    EXPECT_TRUE(rig->mutes().empty());

    // Upper case and no dashes are the same identifier.
    auto plain = track_text(2);
    std::erase(plain, '-');
    run(builder("/osr/v1/track/gain").push_string(upper).push_float(0.5f));
    run(builder("/osr/v1/track/gain").push_string(plain).push_float(0.75f));
    EXPECT_EQ(rig->app().arrangement.tracks[tid(1)].gain, 0.5f);
    EXPECT_EQ(rig->app().arrangement.tracks[tid(2)].gain, 0.75f);
}

TEST_F(commands, addresses_that_are_not_exactly_a_command_are_silent)
{
    const auto before = rig->app();
    for (const char* address : {"/OSR/v1/play", "/osr/v1/Play", "/osr/v1/play/", "/osr/v1/*",
                                "/osr/v1/track/*", "/osr/v1/status", "/osr/v1/timeline/clear/"}) {
        run(builder(address));
    }
    // Not even a message: dropped without a word above trace.
    rig->send_raw("garbage");
    rig->sync();
    EXPECT_FALSE(playing());
    EXPECT_EQ(rig->app().arrangement, before.arrangement);
    EXPECT_EQ(log.text().find("\nwarning "), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("\nerror "), std::string::npos) << log.text();
}

TEST_F(commands, mute_solo_and_premute_add_and_remove_once)
{
    run(builder("/osr/v1/track/mute").push_string(track_text(1)).push_int32(0));
    EXPECT_TRUE(rig->mutes().empty());
    run(builder("/osr/v1/track/mute").push_string(track_text(1)).push_int32(1));
    run(builder("/osr/v1/track/mute").push_string(track_text(1)).push_int32(1));
    EXPECT_EQ(rig->mutes().size(), 1u);
    // Tracks that do not exist go into the set all the same.
    run(builder("/osr/v1/track/solo").push_string(track_text(9)).push_int32(5));
    run(builder("/osr/v1/track/premute").push_string(track_text(2)).push_int32(1));
    auto p = rig->app().params;
    EXPECT_NE(p.solo.find(tid(9)), nullptr);
    EXPECT_NE(p.premute.find(tid(2)), nullptr);
    run(builder("/osr/v1/track/mute").push_string(track_text(1)).push_int32(0));
    run(builder("/osr/v1/track/premute").push_string(track_text(2)).push_int32(0));
    EXPECT_TRUE(rig->mutes().empty());
    EXPECT_TRUE(rig->app().params.premute.empty());
}

TEST_F(commands, timeline_clear_and_add)
{
    start(make_app({1, 2}));
    run(builder("/osr/v1/timeline/add").push_string(text(4)));
    EXPECT_EQ(rig->app().arrangement.timeline.ids, ids({1, 2, 4}));
    run(builder("/osr/v1/timeline/add").push_string("bad"));
    EXPECT_TRUE(log.contains("error while parsing message: /osr/v1/timeline/add: invalid uuid"));
    run(builder("/osr/v1/timeline/clear"));
    EXPECT_TRUE(rig->app().arrangement.timeline.ids.empty());
}

TEST_F(commands, replace_takes_the_item_playing_now)
{
    start(app_with({1, 2, 3}, {1, 2, 3, 1, 2, 3}));
    play_in_item(1);
    run(builder("/osr/v1/timeline/replace").push_string(text(4)));
    EXPECT_EQ(rig->app().arrangement.timeline.ids, ids({1, 4, 3}));

    // Past the user's timeline: nothing changes.
    run(builder("/osr/v1/jump").push_double(5.5));
    rig->render(256);
    ASSERT_EQ(index(), 5u);
    run(builder("/osr/v1/timeline/replace").push_string(text(2)));
    EXPECT_EQ(rig->app().arrangement.timeline.ids, ids({1, 4, 3}));
    EXPECT_EQ(log.text().find("warning"), std::string::npos) << log.text();
}

TEST_F(commands, replace_next_replaces_what_follows_the_item_playing_now)
{
    start(app_with({1, 2, 3, 4}, {1, 2, 3, 4, 1, 2, 3, 4}));
    play_in_item(5);
    run(builder("/osr/v1/timeline/replace_next").push_string(text(1)));
    EXPECT_EQ(rig->app().arrangement.timeline.ids, ids({1, 2, 3, 4, 1}));

    start(app_with({1, 2, 3, 4}, {1, 2, 3, 4, 1, 2, 3, 4}));
    play_in_item(1);
    run(builder("/osr/v1/timeline/replace_next").push_string(text(4)));
    EXPECT_EQ(rig->app().arrangement.timeline.ids, ids({1, 2, 4}));
}

} // namespace
} // namespace osr::osc_api
