/*
 * Renders many versions of a piece on a pool of four workers while the host's store runs on its
 * own thread, then inspects the messages, the log and the files. Workers post their reports to a
 * queue that the store thread empties in order. Results are read after finish() has joined the
 * pool and then the store thread, so the checks need no locks.
 */
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "osr/playback/bulk_render.hpp"
#include "tests/playback/render_host.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace osr::playback {
namespace {

using namespace testing;

// Used for the piece and for the output alike, so the frames read back can be compared with the
// piece's length.
constexpr int rate = 8000;

// A host's store thread: runs what is posted, in order, until stopped and
// drained.
class host_thread_loop final : public store::event_loop_iface
{
public:
    void post(std::function<void()> fn) override
    {
        std::lock_guard lock{mutex_};
        queue_.push_back(std::move(fn));
        ready_.notify_one();
    }
    void async(std::function<void()>) override { throw std::logic_error{"no async here"}; }

    void run()
    {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock{mutex_};
                ready_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                // The wait ends on work or on stop, so an empty queue here means stop was asked.
                // Work queued before the stop still runs first.
                if (queue_.empty())
                    return;
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs with the mutex released, so the function can post more work without deadlock
            // and the workers are not held up.
            fn();
        }
    }
    void stop()
    {
        std::lock_guard lock{mutex_};
        stop_ = true;
        ready_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
};

// A host as it runs: its store on a thread of its own, the versions on a
// pool of four.
struct threaded_host
{
    util::thread_pool_workers pool{4};
    std::shared_ptr<host_thread_loop> loop = std::make_shared<host_thread_loop>();
    host_store store{host_app{}, host_update, loop, host_deps_of(pool)};
    // Declared last, because it starts running at once and uses the loop, which must exist by
    // then.
    std::thread thread{[this] { loop->run(); }};

    ~threaded_host() { finish(); }

    // Every job has ended and every report has been applied.
    const host_app& finish()
    {
        // The pool goes first: its jobs post to the loop, and a loop stopped earlier could exit
        // with reports still to come.
        pool.join();
        loop->stop();
        // A test calls finish() and the destructor calls it again, when the thread has already
        // been joined.
        if (thread.joinable())
            thread.join();
        return store.get();
    }
};

audio::settings wav()
{
    audio::settings s;
    s.sample_rate = rate;
    return s;
}

// Both renders send into one list, so the text picks out the messages of one of them, in the order
// they were sent.
std::vector<double> job_progress(const host_app& app, const std::string& text)
{
    std::vector<double> out;
    for (const auto& m : app.sent)
        if (m.kind == model::message_job && m.text == text)
            out.push_back(m.progress);
    return out;
}

TEST(bulk_render_threads, two_renders_report_into_one_list_from_four_workers)
{
    test::temp_dir tmp;
    test::log_capture logs; // before the workers start
    const piece p = one_section(2 * 65536 + 10, rate);
    const auto a = (tmp / "a").string();
    const auto b = (tmp / "b").string();
    threaded_host h;
    render_bulk(6, a, ".wav", h.store, p.a, p.cache, {}, sections({1}), wav(), 1);
    render_bulk(5, b, ".flac", h.store, p.a, p.cache, {}, sections({1}), wav(), 2);
    const auto& app = h.finish();

    EXPECT_TRUE(app.messages.messages.empty());
    for (const auto& [stem, count] : {std::pair{a, 6}, std::pair{b, 5}}) {
        const auto text = fmt::format("Rendering {} versions of {}...", count, stem);
        // The length is two chunks of 65536 frames and a third of 10. That makes five reports per
        // version, so 29 messages are expected for six versions and 24 for five.
        const auto progress = job_progress(app, text);
        // A start, three chunks and a done per version, but the last done
        // dismisses; the shown fraction never goes back.
        EXPECT_EQ(progress.size(), static_cast<std::size_t>(5 * count - 1));
        for (std::size_t i = 1; i < progress.size(); ++i)
            EXPECT_GE(progress[i], progress[i - 1]);
        EXPECT_NEAR(progress.back(), 1.0, 1e-5);
        EXPECT_EQ(std::count(app.log.begin(), app.log.end(), "dismiss render::" + stem), 1);
        for (int v = 0; v < count; ++v) {
            const auto path = get_rendered_file_path(stem, stem == a ? ".wav" : ".flac",
                                                     static_cast<std::uint64_t>(v),
                                                     static_cast<std::uint64_t>(count));
            EXPECT_EQ(test::read_audio_file(path).frames(), 2 * 65536 + 10) << path;
        }
    }
}

TEST(bulk_render_threads, a_cancel_from_the_host_thread_ends_the_render_once)
{
    test::temp_dir tmp;
    test::log_capture logs;
    const piece p = one_section(4 * 65536, rate);
    const auto stem = (tmp / "c").string();
    threaded_host h;
    bool asked = false; // host thread only
    // Dispatches the cancel the first time the list is seen with a message in it. With one render
    // running, that message is at index 0; the flag keeps later changes from cancelling again.
    auto watch = h.store[&host_app::messages].watch([&](const model::messenger& m) {
        if (!asked && !m.messages.empty()) {
            asked = true;
            h.store.dispatch(model::cancel_at_index_action{0});
        }
    });
    // Far more work than the host takes to see the first message.
    render_bulk(16, stem, ".wav", h.store, p.a, p.cache, {}, sections({1}), wav(), 3);
    const auto& app = h.finish();

    const auto notice = "notice Rendering " + stem + " is cancelled";
    ASSERT_FALSE(app.log.empty());
    // The notice must be the last entry, so versions still working at the cancel may not log
    // anything after it.
    EXPECT_EQ(app.log.back(), notice);
    EXPECT_EQ(std::count(app.log.begin(), app.log.end(), notice), 1);
    EXPECT_EQ(std::count(app.log.begin(), app.log.end(), "cancel 0"), 1);
    ASSERT_EQ(app.messages.messages.size(), 1u);
    EXPECT_EQ(app.messages.messages[0].kind, model::message_notice);
    // Versions still queued at the cancel never opened their files.
    int written = 0;
    for (std::uint64_t v = 0; v < 16; ++v)
        written += std::filesystem::exists(get_rendered_file_path(stem, ".wav", v, 16));
    // How many versions had started by the cancel depends on timing, so the check asks only that
    // some file is absent.
    EXPECT_LT(written, 16);
}

} // namespace
} // namespace osr::playback
