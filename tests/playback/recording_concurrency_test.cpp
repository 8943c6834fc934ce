#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/playback/recording_fixture.hpp"

namespace osr::playback {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// One armed track, "Vox", recording on the paced back-end into a private
// temporary folder: the back-end calls back from a thread of its own, the
// engine's async thread writes the files, and the test's thread commits.
struct paced_take
{
    test::temp_dir tmp;
    tmpdir_override tmpdir{tmp.path()};
    test::paced_io io;
    store::state<audio::settings, store::automatic_tag> settings;
    std::shared_ptr<captured_errors> errors = std::make_shared<captured_errors>();
    std::shared_ptr<captured_actions> actions = std::make_shared<captured_actions>();
    store::state<model::playback_params, store::automatic_tag> params{fixed_params()};
    store::state<model::arrangement, store::automatic_tag> arrangement{vox()};
    store::state<persist::set<util::uuid_for<model::track>>, store::automatic_tag> armed{
        persist::set<util::uuid_for<model::track>>{}.insert(tid(1))};
    store::state<std::string, store::automatic_tag> document{std::string{}};
    store::state<model::recording_settings, store::automatic_tag> rec{model::recording_settings{}};
    std::optional<audio::engine> engine;
    std::optional<playhead_processor> playhead;
    std::optional<recording_processor> recorder;

    // Records from the start, at `block` frames a callback.
    explicit paced_take(std::int64_t block) : settings{test_settings(2, block, 48000)}
    {
        engine.emplace(io, settings, errors->callback());
        playhead.emplace(*engine, params);
        recorder.emplace(*engine, *playhead, capturing_context(actions), arrangement, armed,
                         document, rec);
        engine->start();
        recorder->record();
        playhead->play();
    }
    ~paced_take() { close(); }

    // What a host does as it quits: the recorder, the playhead, the engine.
    void close()
    {
        recorder.reset();
        playhead.reset();
        engine.reset();
    }

    // Commits about every `pause` until done() or `d` has passed.
    template <class Done>
    void commit_for(std::chrono::milliseconds d, Done done,
                    std::chrono::microseconds pause = std::chrono::milliseconds(1))
    {
        const auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end && !done()) {
            engine->commit();
            std::this_thread::sleep_for(pause);
        }
    }

    fs::path file() const { return tmp.path() / "ostrel" / "recordings" / "Vox.wav"; }

    // The take is in the cache and its file holds samples.
    bool written() const
    {
        for (const auto& l : actions->loaded())
            if (std::holds_alternative<audio::stereo_buffer>(l.data)) {
                std::error_code ec;
                const auto size = fs::file_size(file(), ec);
                return !ec && size > 44;
            }
        return false;
    }

    static model::arrangement vox()
    {
        model::arrangement a;
        a.tracks = a.tracks.insert(named_track(1, "Vox", {0, 1}));
        a.track_order = a.track_order.push_back(tid(1));
        return a;
    }
};

TEST(recording_concurrency, a_take_on_a_real_time_back_end_ends_as_a_file)
{
    paced_take t{128};
    t.commit_for(std::chrono::milliseconds(60), [] { return false; });
    EXPECT_FALSE(t.recorder->recording_regions().get().empty());
    t.recorder->stop_recording();
    t.commit_for(std::chrono::milliseconds(3000), [&] { return t.written(); });
    // The async thread may still be closing the file after its dispatch.
    t.commit_for(std::chrono::milliseconds(200), [] { return false; });
    EXPECT_TRUE(t.written());
    EXPECT_TRUE(t.recorder->recording_regions().get().empty());
    EXPECT_EQ(t.actions->committed().size(), 1u);
}

// The host stops recording and closes at once: the take's write, sent to the
// engine's async thread by the commit that finished it, runs before the
// engine goes, whether that thread had come to it or not.
TEST(recording_concurrency, a_take_finished_just_before_the_engine_goes_is_written)
{
    for (int round = 0; round < 10; ++round) {
        paced_take t{128};
        t.commit_for(std::chrono::milliseconds(40), [] { return false; },
                     std::chrono::microseconds(200));
        t.recorder->stop_recording();
        t.commit_for(std::chrono::milliseconds(3000),
                     [&] { return !t.actions->committed().empty(); },
                     std::chrono::microseconds(200));
        ASSERT_EQ(t.actions->committed().size(), 1u) << "round " << round;
        t.close();
        EXPECT_TRUE(t.written()) << "round " << round;
        EXPECT_TRUE(t.errors->get().empty()) << "round " << round;
    }
}

// A host whose thread commits every 600 ms, on the paced back-end at 64-frame
// blocks: the input rings hold 256 blocks (341 ms), so each wait loses
// recorded frames. Every loss reaches the engine's error callback with its
// count, at most once per commit, and the counts add up to what was lost.
TEST(recording_concurrency, a_host_that_commits_too_rarely_hears_of_the_frames_lost)
{
    paced_take t{64};
    auto& engine = *t.engine;
    auto& errors = *t.errors;
    engine.commit();
    std::size_t commits = 0;
    bool one_per_commit = true;
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        const auto before = errors.get().size();
        engine.commit();
        ++commits;
        one_per_commit = one_per_commit && errors.get().size() - before <= 1;
    }
    // Later commits pick up what the last wait lost.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto before = errors.get().size();
        engine.commit();
        ++commits;
        one_per_commit = one_per_commit && errors.get().size() - before <= 1;
    }
    engine.stop();
    engine.commit();
    const auto reports = errors.get();
    std::int64_t told = 0;
    for (const auto& [type, text] : reports) {
        long long n = 0;
        EXPECT_EQ(type, audio::error_type::system);
        ASSERT_EQ(std::sscanf(text.c_str(), "recording lost %lld input frames", &n), 1) << text;
        told += n;
    }
    const auto& s = *t.recorder->state();
    EXPECT_TRUE(one_per_commit);
    EXPECT_GT(s.dropped_frames, 0);
    EXPECT_GE(reports.size(), 1u);
    EXPECT_LE(reports.size(), commits + 1);
    EXPECT_EQ(told, s.dropped_frames);
}

} // namespace
} // namespace osr::playback
