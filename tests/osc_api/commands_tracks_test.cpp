// Datagrams on the receive port, through the service, to the store and the
// real player: the tracks and the timeline.
#include "tests/osc_api/commands_fixture.hpp"

namespace osr::osc_api {
namespace {

using namespace testing;

TEST_F(commands, gain_and_panning_reach_the_track_as_they_arrived)
{
    run(builder("/osr/v1/track/gain").push_string(track_text(1)).push_float(2.5f));
    run(builder("/osr/v1/track/panning").push_string(track_text(2)).push_float(-0.25f));
    // Out of the slider's range and for no track: kept as is, or nothing.
    run(builder("/osr/v1/track/panning").push_string(track_text(1)).push_float(7.0f));
    // Track 9 does not exist; the message adds none, as the size of 2 below shows.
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
    // Position 8 holds the first dash; the swap moves it one place on, so length and characters
    // are right and only the layout is wrong.
    std::swap(misplaced[8], misplaced[9]);
    // The identifier is checked before the value, so a message without arguments or with the two
    // swapped fails with invalid uuid, and only a good identifier gets as far as the missing or
    // mistyped value. mute wants an integer, so 1.0f is refused.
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
    // No bad row left a trace: the gain is the default and the 1.0f did not mute.
    EXPECT_EQ(rig->app().arrangement.tracks[tid(1)].gain, model::track{}.gain);
    EXPECT_TRUE(rig->mutes().empty());

    // Upper case and no dashes are the same identifier.
    auto plain = track_text(2);
    // Leaves the 32 hexadecimal digits of the 36 characters.
    std::erase(plain, '-');
    run(builder("/osr/v1/track/gain").push_string(upper).push_float(0.5f));
    run(builder("/osr/v1/track/gain").push_string(plain).push_float(0.75f));
    EXPECT_EQ(rig->app().arrangement.tracks[tid(1)].gain, 0.5f);
    EXPECT_EQ(rig->app().arrangement.tracks[tid(2)].gain, 0.75f);
}

TEST_F(commands, addresses_that_are_not_exactly_a_command_are_silent)
{
    // Kept to compare the whole arrangement, so that a clear or an edit by one of these would
    // show.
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
    // The leading newline ties the search to the start of a log line, so the same word inside a
    // message does not count.
    EXPECT_EQ(log.text().find("\nwarning "), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("\nerror "), std::string::npos) << log.text();
}

TEST_F(commands, mute_solo_and_premute_add_and_remove_once)
{
    // Unmuting a track that is not muted is no error and adds nothing.
    run(builder("/osr/v1/track/mute").push_string(track_text(1)).push_int32(0));
    EXPECT_TRUE(rig->mutes().empty());
    run(builder("/osr/v1/track/mute").push_string(track_text(1)).push_int32(1));
    // The second one neither toggles the mute nor adds another entry.
    run(builder("/osr/v1/track/mute").push_string(track_text(1)).push_int32(1));
    EXPECT_EQ(rig->mutes().size(), 1u);
    // Tracks that do not exist go into the set all the same.
    run(builder("/osr/v1/track/solo").push_string(track_text(9)).push_int32(5));
    run(builder("/osr/v1/track/premute").push_string(track_text(2)).push_int32(1));
    auto p = rig->app().params;
    // find gives null for an absent entry; the 5 sent for solo thus counted as on.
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
    // The new section goes to the end of the list.
    EXPECT_EQ(rig->app().arrangement.timeline.ids, ids({1, 2, 4}));
    run(builder("/osr/v1/timeline/add").push_string("bad"));
    EXPECT_TRUE(log.contains("error while parsing message: /osr/v1/timeline/add: invalid uuid"));
    run(builder("/osr/v1/timeline/clear"));
    EXPECT_TRUE(rig->app().arrangement.timeline.ids.empty());
}

TEST_F(commands, timeline_commands_for_a_section_that_does_not_exist_change_nothing)
{
    start(app_with({1, 2, 3}, {1, 2, 3, 1, 2, 3}));
    // Playing inside item 1, where replace and replace_next have an item to act on, so the missing
    // section is the reason they refuse.
    play_in_item(1);
    const auto missing = text(9); // sections 1..4 exist
    for (const char* address :
         {"/osr/v1/timeline/add", "/osr/v1/timeline/replace", "/osr/v1/timeline/replace_next"}) {
        run(builder(address).push_string(missing));
        EXPECT_EQ(rig->app().arrangement.timeline.ids, ids({1, 2, 3})) << address;
        EXPECT_TRUE(log.contains(std::string("osc message refused: ") + address + ": section " +
                                 missing + " not found"))
            << log.text();
    }
    // The next command for a section that exists goes through.
    run(builder("/osr/v1/timeline/add").push_string(text(4)));
    EXPECT_EQ(rig->app().arrangement.timeline.ids, ids({1, 2, 3, 4}));
}

TEST_F(commands, replace_takes_the_item_playing_now)
{
    start(app_with({1, 2, 3}, {1, 2, 3, 1, 2, 3}));
    play_in_item(1);
    run(builder("/osr/v1/timeline/replace").push_string(text(4)));
    // Item 1 of the played timeline is item 1 of the user's, counted from 0: the 2 there becomes
    // 4.
    EXPECT_EQ(rig->app().arrangement.timeline.ids, ids({1, 4, 3}));

    // Past the user's timeline: nothing changes.
    run(builder("/osr/v1/jump").push_double(5.5));
    rig->render(256);
    // Item 5 lies past the user's three items. The index is not wrapped: 5 modulo 3 would have put
    // section 2 in place of the 3.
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
    // Item 5 is past the four items, so nothing is cut and section 1 goes to the end.
    EXPECT_EQ(rig->app().arrangement.timeline.ids, ids({1, 2, 3, 4, 1}));

    start(app_with({1, 2, 3, 4}, {1, 2, 3, 4, 1, 2, 3, 4}));
    play_in_item(1);
    run(builder("/osr/v1/timeline/replace_next").push_string(text(4)));
    // Items 0 and 1 stay, all that followed is dropped, and section 4 takes its place: 1, 2, 3, 4
    // becomes 1, 2, 4.
    EXPECT_EQ(rig->app().arrangement.timeline.ids, ids({1, 2, 4}));
}

} // namespace
} // namespace osr::osc_api
