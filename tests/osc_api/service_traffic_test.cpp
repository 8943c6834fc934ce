// The service's traffic: the status sent on change, stop, jumps while
// playing, and the command-line tools on both ends.
#include "tests/net/osc_tools.hpp"
#include "tests/osc_api/fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace osr::osc_api {
namespace {

using namespace testing;
using builder = net::osc::message_builder;

float status_position(const net::osc::message& m)
{
    net::osc::reader r(m);
    std::int32_t playing = 0;
    float position = 0;
    r.pop_int32(playing).pop_float(position);
    return position;
}

// One section of one second, followed by itself for ever, the timeline
// grown as it plays.
test_app one_section_on_a_cycle()
{
    auto app = make_app({1});
    model::form f = app.arrangement.forms[app.arrangement.current_form];
    f.start_probabilities = f.start_probabilities.set(sid(1), 100.0f);
    f.transition_probabilities = f.transition_probabilities.set({sid(1), sid(1)}, 100.0f);
    app.arrangement.forms = app.arrangement.forms.insert(f);
    app.params.expand = true;
    return app;
}

TEST(osc_service, a_playing_status_follows_the_playhead)
{
    osc_rig rig;
    rig.start_service();
    ASSERT_TRUE(rig.next_status());
    rig.send(builder("/osr/v1/play"));
    rig.sync();
    // The play reaches the audio side at the first block's commit.
    rig.render(256);
    rig.render(4800);
    // A step commits after every block, so statuses of the blocks on the
    // way may come first; the last one is the end of the step.
    std::optional<net::osc::message> m;
    for (int i = 0; i < 1000; ++i) {
        m = rig.next_status();
        ASSERT_TRUE(m) << i;
        if (status_position(*m) > 0.1f)
            break;
    }
    EXPECT_NEAR(status_position(*m), 0.1f + 256 / 48000.0f, 0.01f);
}

// After play, a jump or a new timeline the player publishes its position
// and its current item at different moments; no status in between may name
// an item that does not hold the position it carries.
TEST(osc_service, every_status_names_the_item_that_holds_its_position)
{
    // One section of one second on a cycle, played as far as it has grown:
    // a start or a jump past its end waits for the timeline to grow there.
    auto app = one_section_on_a_cycle();
    osc_rig rig(std::move(app));
    rig.start_service();
    int checked = 0;
    const auto check_statuses = [&](const char* after) {
        for (int i = 0; i < 8; ++i) {
            while (const auto m = rig.next_status(15ms)) {
                net::osc::reader r(*m);
                std::int32_t playing = 0;
                float position = 0, start = 0, end = 0;
                std::string_view section;
                r.pop_int32(playing).pop_float(position).pop_float(start).pop_float(end).pop_string(
                    section);
                ASSERT_TRUE(r.ok());
                if (section == util::uuid_to_string(util::uuid_for<model::section>{}))
                    continue;
                ++checked;
                EXPECT_LE(start, position) << after;
                EXPECT_LE(position, end) << after;
            }
            rig.render(256);
        }
    };
    const auto send = [&](const builder& b, const char* after) {
        rig.send(b);
        rig.sync();
        check_statuses(after);
    };
    send(builder("/osr/v1/jump").push_double(2.5), "a jump while stopped");
    send(builder("/osr/v1/play"), "play");
    send(builder("/osr/v1/jump").push_double(0.5), "a jump back");
    send(builder("/osr/v1/jump").push_double(5.25), "a jump ahead");
    send(builder("/osr/v1/timeline/clear"), "clear");
    send(builder("/osr/v1/stop"), "stop");
    EXPECT_GT(checked, 10);
}

TEST(osc_service, stop_ends_all_traffic_and_twice_is_once)
{
    test::log_capture log;
    osc_rig rig;
    rig.start_service();
    ASSERT_TRUE(rig.next_status());
    const auto port = rig.settings().recv_port;
    rig.stop_service();
    rig.stop_service();
    const auto other = test::free_udp_port();
    rig.change_settings([&](auto& s) { s.recv_port = other; });
    EXPECT_FALSE(log.contains("receiving OSC on port: " + std::to_string(other)));
    // Nothing receives: the port is free to bind.
    EXPECT_NO_THROW(test::udp_peer{port});
    // A status change sends nothing.
    rig.with_player([](auto& p) {
        p.play();
        return 0;
    });
    rig.render(4800);
    EXPECT_FALSE(rig.next_status(50ms));
    rig.destroy_service();
}

TEST(osc_service, commands_still_queued_when_it_goes_do_nothing)
{
    osc_rig rig;
    rig.start_service();
    const auto port = rig.settings().recv_port;
    test::udp_peer sender;
    rig.destroy_service_after([&] {
        // The store's thread is busy here: the receive loop posts these
        // behind this task.
        for (double t : {1.5, 2.5, 0.5}) {
            auto b = builder("/osr/v1/jump").push_double(t).bytes();
            sender.send_to(port, std::string(b.begin(), b.end()));
        }
        auto b = builder("/osr/v1/next").bytes();
        sender.send_to(port, std::string(b.begin(), b.end()));
        std::this_thread::sleep_for(100ms);
    });
    rig.render(256);
    EXPECT_EQ(rig.app().params.start_time, 0.0);
}

// Sections of one second on a cycle, grown while playing: a jump hours away
// costs one bounded expansion on the store's thread and lands at its end.
TEST(osc_service, a_far_jump_while_playing_lands_at_the_end_of_one_expansion)
{
    auto app = one_section_on_a_cycle();
    const auto work = model::expansion_work(app.arrangement, app.arrangement.sections[sid(1)]);
    const std::size_t per_call = (model::max_expansion_work + work - 1) / work;
    osc_rig rig(std::move(app));
    rig.start_service();
    rig.send(builder("/osr/v1/play"));
    rig.sync();
    rig.render(256);
    const bool oscsend = test::tool_available("oscsend");
    const auto port = std::to_string(rig.settings().recv_port);
    struct jump_case
    {
        const char* text;
        bool by_oscsend;
    };
    // The latest position the player counts; later ones are refused.
    for (const auto& c : {jump_case{"1e9", false}, jump_case{"1e9", true}}) {
        SCOPED_TRACE(std::string(c.text) + (c.by_oscsend ? " by oscsend" : ""));
        if (c.by_oscsend && !oscsend)
            continue;
        const auto before = rig.app().timeline.items.size();
        if (c.by_oscsend)
            EXPECT_EQ(
                test::tool_output({"oscsend", "127.0.0.1", port, "/osr/v1/jump", "d", c.text}), "");
        else
            rig.send(builder("/osr/v1/jump").push_double(std::stod(c.text)));
        rig.sync();
        // Each step of the way (the move, the request, the expansion, the
        // landing) reaches the next side at a commit. Between renders a
        // command applies: the store's thread is free.
        for (int i = 0; i < 5; ++i) {
            rig.render(256 * 4);
            rig.sync();
        }
        const auto items = rig.app().timeline.items;
        const double end = items[items.size() - 1].end.count();
        const double position =
            rig.with_player([](auto& p) { return p.playhead.position.get().count(); });
        EXPECT_LE(items.size(), before + per_call + 4);
        EXPECT_LE(position, end);
        EXPECT_GT(position, end - 2.0);
        EXPECT_TRUE(rig.with_player([](auto& p) { return p.playing.get(); }));
    }
    // A later one by oscsend arrives whole, and is refused.
    if (oscsend) {
        test::log_capture log;
        EXPECT_EQ(
            test::tool_output({"oscsend", "127.0.0.1", port, "/osr/v1/jump", "d", "2147483648"}),
            "");
        rig.sync();
        EXPECT_TRUE(log.contains("osc message refused: /osr/v1/jump: position 2147483648 s is "
                                 "past the latest position, 1000000000 s"));
    }
}

TEST(osc_service, oscsend_drives_every_command_and_oscdump_sees_the_status)
{
    if (!test::tool_available("oscsend") || !test::tool_available("oscdump"))
        GTEST_SKIP() << "oscsend or oscdump is missing (liblo-tools, see scripts/install-deps)";
    const auto dump_port = test::free_udp_port();
    osc_rig rig(make_app({1, 2, 3}), [&](auto& s) { s.send_port = dump_port; });
    test::tool_process dump({"oscdump", "-L", std::to_string(dump_port)});
    ASSERT_TRUE(dump.started());
    const auto port = std::to_string(rig.settings().recv_port);
    const auto send = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"oscsend", "127.0.0.1", port});
        EXPECT_EQ(test::tool_output(args), "");
        rig.sync();
        rig.render(256);
    };
    rig.start_service();
    // oscdump binds a moment after it starts: the status goes out only on
    // change, so change it until oscdump shows one.
    std::string line;
    for (int i = 0; i < 100 && line.empty(); ++i) {
        send({i % 2 == 0 ? "/osr/v1/play" : "/osr/v1/stop"});
        line = dump.read_line(50ms);
    }
    ASSERT_FALSE(line.empty()) << "oscdump saw no status";
    EXPECT_NE(line.find("/osr/v1/status ifffssss "), std::string::npos) << line;
    send({"/osr/v1/stop"});

    const auto track = util::uuid_to_string(tid(1));
    const auto section = util::uuid_to_string(sid(4));
    send({"/osr/v1/repeat", "i", "1"});
    send({"/osr/v1/track/gain", "sf", track, "0.5"});
    send({"/osr/v1/track/panning", "sf", track, "-0.5"});
    send({"/osr/v1/track/mute", "si", track, "1"});
    send({"/osr/v1/track/solo", "si", track, "1"});
    send({"/osr/v1/track/premute", "si", track, "1"});
    send({"/osr/v1/timeline/add", "s", section});
    send({"/osr/v1/jump", "d", "0.0"});
    send({"/osr/v1/next"});
    EXPECT_EQ(rig.app().params.start_time, 1.0);
    send({"/osr/v1/prev"});
    EXPECT_EQ(rig.app().params.start_time, 0.0);
    send({"/osr/v1/play"});
    EXPECT_TRUE(rig.with_player([](auto& p) { return p.playing.get(); }));
    // The playing status reaches oscdump while it still plays: the next
    // commands pause and stop it, and a status tick may not fall between.
    bool saw_playing = false;
    for (int i = 0; i < 200 && !saw_playing; ++i) {
        const auto l = dump.read_line(20ms);
        saw_playing = l.find("/osr/v1/status ifffssss 1 ") != std::string::npos;
    }
    EXPECT_TRUE(saw_playing);
    send({"/osr/v1/timeline/replace", "s", section});
    send({"/osr/v1/timeline/replace_next", "s", section});
    send({"/osr/v1/pause"});
    EXPECT_TRUE(rig.with_player([](auto& p) { return p.paused.get(); }));
    send({"/osr/v1/stop"});
    EXPECT_FALSE(rig.with_player([](auto& p) { return p.paused.get() || p.playing.get(); }));

    const auto app = rig.app();
    EXPECT_TRUE(app.params.repeat);
    EXPECT_EQ(app.arrangement.tracks[tid(1)].gain, 0.5f);
    EXPECT_EQ(app.arrangement.tracks[tid(1)].panning, -0.5f);
    EXPECT_NE(app.params.solo.find(tid(1)), nullptr);
    EXPECT_NE(app.params.premute.find(tid(1)), nullptr);
    EXPECT_NE(rig.mutes().find(tid(1)), nullptr);
    // A, B, C, D; then D replaces item 0, and everything after item 0 is D.
    EXPECT_EQ(app.arrangement.timeline.ids,
              (persist::flex_vector<util::uuid_for<model::section>>{}.push_back(sid(4)).push_back(
                  sid(4))));
    send({"/osr/v1/timeline/clear"});
    EXPECT_TRUE(rig.app().arrangement.timeline.ids.empty());
}

} // namespace
} // namespace osr::osc_api
