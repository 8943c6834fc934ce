// A host over the editor's store on the Asio loop, as the example OSC host is
// built: the player and its engine go in one closure on the store's thread
// while the loop is busy with a burst of edits, and the re-choice that the
// player asked for completes on the loop after both are gone.
#include "tests/osc_api/editor_rig.hpp"
#include "tests/osc_api/fixture.hpp"

namespace osr::osc_api {
namespace {

using namespace testing;

TEST(editor_teardown, the_player_and_its_engine_go_while_the_loop_is_busy)
{
    test::io_threads threads{1}; // the store's thread
    util::thread_pool_workers workers{1};
    const auto store = make_editor_store(make_app(), threads.io, workers);
    auto& app = *store;
    const auto on_store = [&](auto f) { return run_on_store(app, std::move(f)); };
    const auto edits = editor_service_context(app);
    test::scripted_io backend;
    store::state<audio::settings, store::automatic_tag> audio_settings{engine_settings()};

    for (int round = 0; round < 3; ++round) {
        on_store([&] {
            auto engine = std::make_unique<audio::engine>(
                backend, audio_settings, [](audio::error_type, const std::string&) {});
            auto player = make_editor_player(*engine, app);
            engine->start();
            player->play(true);
            engine->step(256);
            // Queued behind this closure, with the store's answer to the
            // re-choice among them.
            for (int i = 0; i < 1000; ++i)
                edits.dispatch(model::playback_params_action{model::set_repeat_action{i % 2 == 0}});
            player.reset();
            engine.reset();
        });
    }
    // Each closure of the test goes behind what the last one left queued:
    // the continuations' few hops have all run after these.
    for (int i = 0; i < 8; ++i)
        on_store([] {});
    EXPECT_FALSE(on_store([&] { return model::current_editor(app.get().history).player.repeat; }));
}

} // namespace
} // namespace osr::osc_api
