// The remote control over the editor's own store: oscsend drives the player
// and the edits through the application's actions, and oscdump sees the
// status.
#include "tests/net/osc_tools.hpp"
#include "tests/osc_api/editor_rig.hpp"
#include "tests/osc_api/fixture.hpp"

namespace osr::osc_api {
namespace {

using namespace testing;

TEST(osc_app_store, oscsend_drives_the_player_through_the_application_store)
{
    if (!test::tool_available("oscsend") || !test::tool_available("oscdump"))
        GTEST_SKIP() << "oscsend or oscdump is missing (liblo-tools, see scripts/install-deps)";
    test::io_threads threads{2};
    util::thread_pool_workers workers{1};

    const auto store = make_editor_store(make_app(), threads.io, workers);
    auto& app = *store;
    // The test thread reads the store, the engine and the player through this, which hands the
    // result of f back.
    const auto on_store = [&](auto f) { return run_on_store(app, std::move(f)); };

    const auto dump_port = test::free_udp_port();
    model::osc_settings osc;
    osc.recv_port = test::free_udp_port();
    // The same port for the service's status and for oscdump below, which listens there.
    osc.send_port = dump_port;
    test::scripted_io backend;
    store::state<audio::settings, store::automatic_tag> audio_settings{engine_settings()};
    // Declared empty here so that the service, the player and the engine can be built and
    // destroyed inside on_store, in an order the test controls.
    std::optional<store::state<model::osc_settings, store::automatic_tag>> settings;
    std::optional<audio::engine> engine;
    std::unique_ptr<playback::arrangement_player> player;
    std::optional<service> osc_service;

    // Each object takes ones made before it: the engine the backend and its settings, the player
    // the engine, the service the player and the OSC settings.
    on_store([&] {
        settings.emplace(osc);
        engine.emplace(backend, audio_settings, [](audio::error_type, const std::string&) {});
        player = make_editor_player(*engine, app);
        engine->start();
        osc_service.emplace(threads.io, *player, editor_service_context(app), *settings);
    });

    test::tool_process dump({"oscdump", "-L", std::to_string(dump_port)});
    ASSERT_TRUE(dump.started());
    const auto send = [&](std::vector<std::string> args) {
        // Callers give the address, the type tags and the values as text; host and port go in
        // front. Anything that tool_output returns from oscsend fails the check.
        args.insert(args.begin(), {"oscsend", "127.0.0.1", std::to_string(osc.recv_port)});
        EXPECT_EQ(test::tool_output(args), "");
    };
    const auto track = util::uuid_to_string(tid(1));
    send({"/osr/v1/track/gain", "sf", track, "0.5"});
    send({"/osr/v1/track/mute", "si", track, "1"});
    send({"/osr/v1/timeline/add", "s", util::uuid_to_string(sid(4))});
    send({"/osr/v1/repeat", "i", "1"});
    send({"/osr/v1/play"});

    // Until everything arrived: the play is posted last.
    const auto until = std::chrono::steady_clock::now() + 5s;
    bool playing = false;
    while (!playing && std::chrono::steady_clock::now() < until) {
        // The player's published state follows a rendered block, so each round steps the engine
        // before it reads playing.
        playing = on_store([&] {
            engine->step(256);
            return player->playing.get();
        });
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(playing);
    const auto state = on_store([&] { return app.get(); });
    const auto a = model::current_arrangement(state.history);
    EXPECT_EQ(a.tracks[tid(1)].gain, 0.5f);
    // Three items from make_app and the one added above.
    EXPECT_EQ(a.timeline.ids.size(), 4u);
    const auto& params = model::current_editor(state.history).player;
    EXPECT_NE(params.mute.find(tid(1)), nullptr);
    EXPECT_TRUE(params.repeat);

    // oscdump binds a moment after it starts; while playing, a status leaves
    // at nearly every tick.
    bool saw_playing = false;
    // Up to 200 rounds of 20 ms, about 4 s. Each steps the engine again, so that there is a new
    // status to send even if the earlier ones left before oscdump listened.
    for (int i = 0; i < 200 && !saw_playing; ++i) {
        on_store([&] { engine->step(256); });
        const auto line = dump.read_line(20ms);
        saw_playing = line.find("/osr/v1/status ifffssss 1 ") != std::string::npos;
    }
    EXPECT_TRUE(saw_playing);

    // Reverse order of construction, since the service was built on the player and the settings,
    // and the player on the engine.
    on_store([&] {
        osc_service.reset();
        player.reset();
        engine.reset();
        settings.reset();
    });
}

} // namespace
} // namespace osr::osc_api
