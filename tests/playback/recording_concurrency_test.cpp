#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "osr/format/load_document.hpp"
#include "osr/model/app/app_queries.hpp"
#include "osr/model/app/app_reducer.hpp"
#include "osr/model/app/app_store.hpp"
#include "osr/store/store.hpp"
#include "tests/playback/recording_fixture.hpp"
#include "tests/support/alloc_scope.hpp"
#include "tests/support/file_checks.hpp"
#include "tests/support/offline_http_client.hpp"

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
        io.input = input_sample;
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

// The host stops recording and quits at once, without a commit: the stop
// never reaches the audio thread, and the recorder, as it goes, finishes the
// take with what the commits before brought in and writes it.
TEST(recording_concurrency, a_take_stopped_as_the_host_quits_is_kept)
{
    for (int round = 0; round < 5; ++round) {
        paced_take t{128};
        t.commit_for(std::chrono::milliseconds(40), [] { return false; },
                     std::chrono::microseconds(200));
        t.recorder->stop_recording();
        const auto take = t.recorder->state();
        t.close();
        ASSERT_FALSE(take->silence.empty()) << "round " << round;
        EXPECT_EQ(take_differs(t.file(), *take), "") << "round " << round;
        EXPECT_EQ(t.actions->committed().size(), 1u) << "round " << round;
        EXPECT_TRUE(t.errors->get().empty()) << "round " << round;
    }
}

// The take is finished while no allocation of 64 KiB or more succeeds, on
// any thread: the engine's worker writes it from its chunks (it cannot be
// copied into one block), or the recorder does as it goes, and nothing
// leaves a thread or a destructor.
TEST(recording_concurrency, a_take_finished_short_of_memory_is_written)
{
    for (const bool commits : {true, false}) {
        paced_take t{128};
        t.commit_for(std::chrono::milliseconds(500), [] { return false; });
        t.recorder->stop_recording();
        const auto take = t.recorder->state();
        std::size_t failures = 0;
        {
            test::failing_large_alloc_scope fail{64 * 1024};
            if (commits)
                t.commit_for(std::chrono::milliseconds(3000), [&] {
                    std::error_code ec;
                    return fs::file_size(t.file(), ec) > 44 && !ec;
                });
            t.close();
            failures = fail.failures();
        }
        EXPECT_GT(failures, 0u) << commits;
        EXPECT_GE(take->silence.size(), 64u * 1024u / 4u) << commits;
        EXPECT_EQ(take_differs(t.file(), *take), "") << commits;
        EXPECT_EQ(t.actions->committed().size(), 1u) << commits;
        EXPECT_TRUE(t.errors->get().empty()) << commits;
    }
}

// The loop of a store whose thread is the test's: what any thread posts
// waits until the test runs it.
class test_thread_loop final : public store::event_loop_iface
{
public:
    void post(std::function<void()> fn) override
    {
        std::lock_guard lock{mutex_};
        queue_.push_back(std::move(fn));
    }
    void async(std::function<void()>) override { throw std::logic_error{"no async here"}; }

    // Runs what was posted, and what that posts, in order.
    void run_posted()
    {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock{mutex_};
                if (queue_.empty())
                    return;
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            fn();
        }
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

using app_store =
    store::store<model::melvador_app_action, model::melvador_app, model::melvador_app_deps>;

// The editor's store on the test's thread with a pool of its own for the
// saves, and a recorder over it on the paced back-end, as a host builds them.
struct paced_editor
{
    test::temp_dir tmp;
    tmpdir_override tmpdir{tmp.path()};
    util::thread_pool_workers pool{2};
    std::shared_ptr<test_thread_loop> loop = std::make_shared<test_thread_loop>();
    app_store app;
    test::paced_io io;
    store::state<audio::settings, store::automatic_tag> settings{test_settings(2, 128, 48000)};
    std::shared_ptr<captured_errors> errors = std::make_shared<captured_errors>();
    store::state<model::playback_params, store::automatic_tag> params{fixed_params()};
    store::state<persist::set<util::uuid_for<model::track>>, store::automatic_tag> armed{
        persist::set<util::uuid_for<model::track>>{}};
    std::optional<audio::engine> engine;
    std::optional<playhead_processor> playhead;
    std::optional<recording_processor> recorder;

    paced_editor()
        : app{model::melvador_app{},
              [](model::melvador_app a, model::melvador_app_action action) {
                  return model::update(std::move(a), std::move(action));
              },
              loop,
              store::make_deps(std::ref(static_cast<util::workers&>(pool)),
                               std::ref(test::offline_http_client()),
                               model::app_dirs{(tmp.path() / "config").string(),
                                               (tmp.path() / "data").string()},
                               model::session_params{})}
    {
        io.input = input_sample;
        engine.emplace(io, settings, errors->callback());
        playhead.emplace(*engine, params);
        recorder.emplace(
            *engine, *playhead, app,
            app[&model::melvador_app::history].map(
                [](const model::history& h) { return model::current_arrangement(h); }),
            armed,
            app[&model::melvador_app::history].map(
                [](const model::history& h) { return model::current_file_path(h); }),
            app[&model::melvador_app::settings][&model::settings::recording]);
    }
    ~paced_editor()
    {
        recorder.reset();
        playhead.reset();
        engine.reset();
        pool.join();
        loop->run_posted();
    }

    // Commits and runs the store's posts about every 200 µs until done()
    // answers true (then true) or `d` has passed.
    template <class Done> bool turn_until(std::chrono::milliseconds d, Done done)
    {
        const auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) {
            engine->commit();
            loop->run_posted();
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }

    const model::message* failed_save() const
    {
        for (const auto& m : app.get().messenger.messages)
            if (m.kind == model::message_notice && m.text.find("Could not save") == 0)
                return &m;
        return nullptr;
    }
};

// A never-saved document that the host saves as soon as the take's region
// reaches it, or a few milliseconds later, as a host that saves on every
// change does: the save waits for the take's write and moves the whole take
// beside the document, where it reopens sample for sample, leaving nothing
// in the temporary folder.
TEST(recording_concurrency, a_save_right_after_a_take_moves_the_whole_take_beside_the_document)
{
    for (const int delay : {0, 2, 5, 20}) {
        paced_editor h;
        h.app.dispatch(model::history_action{
            model::record_action{model::clear_action{util::random_engine{3}}, {}}});
        h.loop->run_posted();
        const auto track = model::current_arrangement(h.app.get()).track_order.at(0);
        h.armed.set(persist::set<util::uuid_for<model::track>>{}.insert(track));
        h.engine->start();
        h.recorder->record();
        h.playhead->play();
        h.turn_until(std::chrono::milliseconds(300), [] { return false; });
        h.recorder->stop_recording();
        std::string take;
        ASSERT_TRUE(h.turn_until(std::chrono::milliseconds(3000), [&] {
            for (const auto& [id, path] : model::current_arrangement(h.app.get()).audio_files)
                take = path;
            return !take.empty();
        })) << delay;
        ASSERT_EQ(fs::path{take}.parent_path(), temporary_recordings_of(h.tmp.path()));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));

        fs::create_directories(h.tmp.path() / "song");
        const auto song = (h.tmp.path() / "song" / "song.osrmelvador").string();
        h.app.dispatch(model::save_action{song});
        ASSERT_TRUE(h.turn_until(std::chrono::milliseconds(10'000), [&] {
            return h.failed_save() || !model::is_dirty(h.app.get());
        })) << delay;
        ASSERT_EQ(h.failed_save(), nullptr) << delay << ": " << h.failed_save()->secondary_text;
        EXPECT_FALSE(model::is_dirty(h.app.get())) << delay;

        const auto reopened = model::load_document(song, model::document_location_none{});
        ASSERT_EQ(reopened.arrangement.audio_files.size(), 1u) << delay;
        const auto moved = h.tmp.path() / "song" / "recordings" / fs::path{take}.filename();
        EXPECT_EQ(reopened.arrangement.audio_files.begin()->second, moved.string()) << delay;
        EXPECT_EQ(take_differs(moved, *h.recorder->state()), "") << delay;
        EXPECT_EQ(test::names_in(temporary_recordings_of(h.tmp.path())),
                  std::vector<std::string>{})
            << delay;
        EXPECT_TRUE(h.errors->get().empty()) << delay;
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
