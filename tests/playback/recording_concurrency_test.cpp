#include <chrono>
#include <cstdio>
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

// The host stops recording and closes at once: the take's write, sent to the
// engine's async thread by the commit that finished it, runs before the
// engine goes, whether that thread had come to it or not.
TEST(recording_concurrency, a_take_finished_just_before_the_engine_goes_is_written)
{
    for (int round = 0; round < 10; ++round) {
        test::temp_dir tmp;
        tmpdir_override tmpdir{tmp.path()};
        test::paced_io io;
        store::state<audio::settings, store::automatic_tag> settings{test_settings(2, 128, 48000)};
        auto errors = std::make_shared<captured_errors>();
        auto actions = std::make_shared<captured_actions>();
        {
            audio::engine engine{io, settings, errors->callback()};
            store::state<model::playback_params, store::automatic_tag> params{fixed_params()};
            model::arrangement a;
            a.tracks = a.tracks.insert(named_track(1, "Vox", {0, 1}));
            a.track_order = a.track_order.push_back(tid(1));
            store::state<model::arrangement, store::automatic_tag> arrangement{a};
            store::state<persist::set<util::uuid_for<model::track>>, store::automatic_tag> armed{
                persist::set<util::uuid_for<model::track>>{}.insert(tid(1))};
            store::state<std::string, store::automatic_tag> document{std::string{}};
            store::state<model::recording_settings, store::automatic_tag> rec{
                model::recording_settings{}};
            playhead_processor playhead{engine, params};
            recording_processor recorder{engine,   playhead, capturing_context(actions),
                                         arrangement, armed, document, rec};
            engine.start();
            recorder.record();
            playhead.play();
            const auto until = [&](std::chrono::milliseconds d, auto done) {
                const auto end = std::chrono::steady_clock::now() + d;
                while (std::chrono::steady_clock::now() < end && !done()) {
                    engine.commit();
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            };
            until(std::chrono::milliseconds(40), [] { return false; });
            recorder.stop_recording();
            until(std::chrono::milliseconds(3000), [&] { return !actions->committed().empty(); });
            ASSERT_EQ(actions->committed().size(), 1u) << "round " << round;
        }
        const auto file = tmp.path() / "ostrel" / "recordings" / "Vox.wav";
        std::error_code ec;
        EXPECT_GT(fs::file_size(file, ec), 44u) << "round " << round << ": " << ec.message();
        bool cached = false;
        for (const auto& l : actions->loaded())
            cached = cached || std::holds_alternative<audio::stereo_buffer>(l.data);
        EXPECT_TRUE(cached) << "round " << round;
        EXPECT_TRUE(errors->get().empty()) << "round " << round;
    }
}

// A host whose thread commits every 600 ms, on the paced back-end at 64-frame
// blocks: the input rings hold 256 blocks (341 ms), so each wait loses
// recorded frames. Every loss reaches the engine's error callback with its
// count, at most once per commit, and the counts add up to what was lost.
TEST(recording_concurrency, a_host_that_commits_too_rarely_hears_of_the_frames_lost)
{
    test::temp_dir tmp;
    tmpdir_override tmpdir{tmp.path()};
    test::paced_io io;
    store::state<audio::settings, store::automatic_tag> settings{test_settings(2, 64, 48000)};
    auto errors = std::make_shared<captured_errors>();
    audio::engine engine{io, settings, errors->callback()};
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
    engine.commit();
    std::size_t commits = 0;
    bool one_per_commit = true;
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        const auto before = errors->get().size();
        engine.commit();
        ++commits;
        one_per_commit = one_per_commit && errors->get().size() - before <= 1;
    }
    // Later commits pick up what the last wait lost.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto before = errors->get().size();
        engine.commit();
        ++commits;
        one_per_commit = one_per_commit && errors->get().size() - before <= 1;
    }
    engine.stop();
    engine.commit();
    const auto reports = errors->get();
    std::int64_t told = 0;
    for (const auto& [type, text] : reports) {
        long long n = 0;
        EXPECT_EQ(type, audio::error_type::system);
        ASSERT_EQ(std::sscanf(text.c_str(), "recording lost %lld input frames", &n), 1) << text;
        told += n;
    }
    const auto& s = *recorder.state();
    EXPECT_TRUE(one_per_commit);
    EXPECT_GT(s.dropped_frames, 0);
    EXPECT_GE(reports.size(), 1u);
    EXPECT_LE(reports.size(), commits + 1);
    EXPECT_EQ(told, s.dropped_frames);
}

} // namespace
} // namespace osr::playback
