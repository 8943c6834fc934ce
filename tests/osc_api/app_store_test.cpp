// The remote control over the editor's own store: oscsend drives the player
// and the edits through the application's actions, and oscdump sees the
// status.
#include "osr/model/app/app_reducer.hpp"
#include "osr/model/app/app_store.hpp"
#include "tests/support/offline_http_client.hpp"
#include "tests/net/osc_tools.hpp"
#include "tests/osc_api/fixture.hpp"

namespace osr::osc_api {
namespace {

using namespace testing;

using editor_store =
    store::store<model::melvador_app_action, model::melvador_app, model::melvador_app_deps>;

// An edit of the arrangement, recorded in the history as the editor records
// its own.
template <class A> model::melvador_app_action recorded(A a)
{
    return model::history_action{
        model::recordable_action{model::edit_action{model::arrangement_action{std::move(a)}}}};
}

TEST(osc_app_store, oscsend_drives_the_player_through_the_application_store)
{
    if (!test::tool_available("oscsend") || !test::tool_available("oscdump"))
        GTEST_SKIP() << "oscsend or oscdump is missing (liblo-tools, see scripts/install-deps)";
    test::io_threads threads{2};
    util::thread_pool_workers workers{1};

    model::melvador_app initial;
    model::document_t doc;
    doc.arrangement = make_app().arrangement;
    doc.editor = model::reset_editor(model::editor{}, doc.arrangement);
    doc.editor.player.expand = false;
    doc.editor.player.dynamic = false;
    initial.history =
        model::update(std::move(initial.history),
                      model::record_action{model::loaded_action{"/songs/osc.osr", doc},
                                           model::history_time{std::chrono::seconds{1}}},
                      model::audio_cache{})
            .first;

    editor_store app{std::move(initial),
                     [](model::melvador_app a, model::melvador_app_action act) {
                         return model::update(std::move(a), std::move(act));
                     },
                     store::with_boost_asio_event_loop{threads.io.get_executor()},
                     store::make_deps(std::ref(static_cast<util::workers&>(workers)),
                                      std::ref(osr::test::offline_http_client()),
                                      model::session_params{})};
    const auto on_store = [&](auto f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto done = task.get_future();
        app.loop().post([&task] { task(); });
        return done.get();
    };

    const auto dump_port = test::free_udp_port();
    model::osc_settings osc;
    osc.recv_port = test::free_udp_port();
    osc.send_port = dump_port;
    test::scripted_io backend;
    store::state<audio::settings, store::automatic_tag> audio_settings{engine_settings()};
    std::optional<store::state<model::osc_settings, store::automatic_tag>> settings;
    std::optional<audio::engine> engine;
    std::optional<playback::arrangement_player> player;
    std::optional<service> osc_service;

    // The application's store takes the narrow actions wrapped as its own.
    const auto dispatch = [&app](auto a) -> store::future {
        using A = decltype(a);
        if constexpr (std::is_same_v<A, model::playback_params_action> ||
                      std::is_same_v<A, model::timeline_state_action>)
            return app.dispatch(model::history_action{model::editor_action{std::move(a)}});
        else if constexpr (std::is_same_v<A, model::audio_cache_action>)
            return app.dispatch(std::move(a));
        else if constexpr (std::is_same_v<A, model::edit_regions_action>)
            return app.dispatch(
                model::history_action{model::recordable_action{model::edit_action{std::move(a)}}});
        else
            return app.dispatch(recorded(std::move(a)));
    };
    on_store([&] {
        settings.emplace(osc);
        engine.emplace(backend, audio_settings, [](audio::error_type, const std::string&) {});
        const auto history = app[&model::melvador_app::history];
        const auto editor =
            history.map([](const model::history& h) { return model::current_editor(h); });
        player.emplace(*engine, playback::arrangement_player::context_type{dispatch, app.loop()},
                       editor[&model::editor::timeline], history.map([](const model::history& h) {
                           return model::current_arrangement(h);
                       }),
                       editor[&model::editor::player], app[&model::melvador_app::audio_cache],
                       editor[&model::editor::selection], store::constant{std::string{}},
                       store::constant{model::recording_settings{}});
        engine->start();
        osc_service.emplace(threads.io, *player, service::context_type{dispatch, app.loop()},
                            *settings);
    });

    test::tool_process dump({"oscdump", "-L", std::to_string(dump_port)});
    ASSERT_TRUE(dump.started());
    const auto send = [&](std::vector<std::string> args) {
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
    EXPECT_EQ(a.timeline.ids.size(), 4u);
    const auto& params = model::current_editor(state.history).player;
    EXPECT_NE(params.mute.find(tid(1)), nullptr);
    EXPECT_TRUE(params.repeat);

    // oscdump binds a moment after it starts; while playing, a status leaves
    // at nearly every tick.
    bool saw_playing = false;
    for (int i = 0; i < 200 && !saw_playing; ++i) {
        on_store([&] { engine->step(256); });
        const auto line = dump.read_line(20ms);
        saw_playing = line.find("/osr/v1/status ifffssss 1 ") != std::string::npos;
    }
    EXPECT_TRUE(saw_playing);

    on_store([&] {
        osc_service.reset();
        player.reset();
        engine.reset();
        settings.reset();
    });
}

} // namespace
} // namespace osr::osc_api
