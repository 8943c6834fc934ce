#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/playback/recording_fixture.hpp"

namespace osr::playback {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The paced back-end calls back from a thread of its own and the engine's
// async thread writes the file, while the test's thread commits.
TEST(recording_concurrency, a_take_on_a_real_time_back_end_ends_as_a_file)
{
    test::temp_dir tmp;
    tmpdir_override tmpdir{tmp.path()};
    test::paced_io io;
    store::state<audio::settings, store::automatic_tag> settings{test_settings(2, 128, 48000)};
    audio::engine engine{io, settings, [](audio::error_type, const std::string&) {}};
    auto actions = std::make_shared<captured_actions>();
    store::state<model::playback_params, store::automatic_tag> params{fixed_params()};
    model::arrangement a;
    a.tracks = a.tracks.insert(named_track(1, "Vox", {0, 1}));
    a.track_order = a.track_order.push_back(tid(1));
    store::state<model::arrangement, store::automatic_tag> arrangement{a};
    store::state<persist::set<util::uuid_for<model::track>>, store::automatic_tag> armed{
        persist::set<util::uuid_for<model::track>>{}.insert(tid(1))};
    store::state<std::string, store::automatic_tag> document{std::string{}};
    store::state<model::recording_settings, store::automatic_tag> rec{model::recording_settings{}};
    playhead_processor playhead{engine, params};
    recording_processor recorder{engine,   playhead, capturing_context(actions), arrangement, armed,
                                 document, rec};
    engine.start();
    recorder.record();
    playhead.play();
    auto commit_for = [&](std::chrono::milliseconds d, auto done) {
        const auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end && !done()) {
            engine.commit();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    commit_for(std::chrono::milliseconds(60), [] { return false; });
    EXPECT_FALSE(recorder.recording_regions().get().empty());
    recorder.stop_recording();
    const auto file = tmp.path() / "ostrel" / "recordings" / "Vox.wav";
    auto written = [&] {
        for (const auto& l : actions->loaded())
            if (std::holds_alternative<audio::stereo_buffer>(l.data)) {
                std::error_code ec;
                const auto size = fs::file_size(file, ec);
                return !ec && size > 44;
            }
        return false;
    };
    commit_for(std::chrono::milliseconds(3000), written);
    // The async thread may still be closing the file after its dispatch.
    commit_for(std::chrono::milliseconds(200), [] { return false; });
    EXPECT_TRUE(written());
    EXPECT_TRUE(recorder.recording_regions().get().empty());
    EXPECT_EQ(actions->committed().size(), 1u);
}

} // namespace
} // namespace osr::playback
