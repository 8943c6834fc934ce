/*
 * Runs the engine on a paced device that calls back from a thread of its own, while the test
 * thread plays the user side and commits. The tests poll with eventually, committing in the loop,
 * because a change needs several commits with blocks between them to reach the audio thread and
 * come back. What both threads touch is atomic or behind a mutex.
 */
#include "osr/audio/engine.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "osr/audio/processor.hpp"
#include "osr/store/state.hpp"
#include "tests/support/test_io.hpp"

namespace osr::audio {
namespace {

using namespace std::chrono_literals;

// Where states were destroyed.
struct destruction_log
{
    // States may be destroyed on any thread, so the list of thread ids is guarded.
    std::mutex mutex;
    std::vector<std::thread::id> threads;
};

// A source writing a constant; it owns heap memory, so releasing it on the
// audio thread would show as a free inside the real-time scope.
struct owning_state
{
    owning_state(float v, std::shared_ptr<destruction_log> l)
        : value{v}, log{std::move(l)}, memory(4096, v)
    {
    }
    ~owning_state()
    {
        std::lock_guard lock{log->mutex};
        // Runs on whichever thread drops the last reference, which is the fact the test is after.
        log->threads.push_back(std::this_thread::get_id());
    }
    float value;
    std::shared_ptr<destruction_log> log;
    std::vector<float> memory;
    std::atomic<int> blocks{0};
};

bool process(const std::shared_ptr<owning_state>& s, const context& ctx)
{
    // Reads the heap memory by frame index, so a block may have at most 4096 frames; the tests use
    // 48 and 96.
    for (int c = 0; c < ctx.channels; ++c)
        for (std::int64_t i = 0; i < ctx.frames.value; ++i)
            ctx.output[c][i] = s->memory[static_cast<std::size_t>(i)];
    // Relaxed order is enough, as the count only shows progress and publishes no other data.
    s->blocks.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void prepare(const std::shared_ptr<owning_state>&, const settings&)
{
}

struct owning final : processor<owning_state>
{
    using processor::processor;
};

settings paced_settings()
{
    settings s;
    s.sample_rate = 48000;
    s.buffer_size = 48; // 1 ms blocks
    s.in_channels = 0;
    return s;
}

// Polls about once a millisecond and gives up after the limit, so a condition that never comes
// true fails the test instead of hanging it. The condition runs on the calling thread and may
// commit.
template <class F> bool eventually(F done, std::chrono::milliseconds limit = 5s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(engine_concurrency, states_replaced_while_running_are_released_off_the_audio_thread)
{
    auto log = std::make_shared<destruction_log>();
    store::state<settings, store::automatic_tag> requested{paced_settings()};
    test::paced_io io;
    std::vector<std::pair<error_type, std::string>> errors;
    engine e{io, requested, [&](error_type t, const std::string& x) { errors.emplace_back(t, x); }};
    owning keep{e, 0.25f, log};
    e.start();
    ASSERT_TRUE(e.running());
    auto audio_thread = io.last->thread_id();

    for (int round = 0; round < 40; ++round) {
        auto p = std::make_unique<owning>(e, 0.5f, log);
        // A weak pointer, so that the test does not itself keep the state alive and spoil the wait
        // for its release.
        auto state = std::weak_ptr<owning_state>{p->state()};
        e.commit();
        ASSERT_TRUE(eventually([&] {
            e.commit();
            auto s = state.lock();
            // A block count above zero proves that the audio thread is really running this state
            // before it is removed.
            return s && s->blocks.load() > 0;
        }));
        p.reset(); // unregisters; the audio thread still runs the state
        ASSERT_TRUE(eventually([&] {
            e.commit();
            return state.expired();
        }));
    }
    EXPECT_GT(keep.state()->blocks.load(), 40);
    e.stop();
    {
        std::lock_guard lock{log->mutex};
        // One state for each of the 40 rounds. The state of keep is still alive here and so is not
        // in the list.
        ASSERT_EQ(log->threads.size(), 40u);
        for (auto id : log->threads)
            EXPECT_NE(id, audio_thread);
    }
    EXPECT_TRUE(errors.empty());
}

TEST(engine_concurrency, device_reports_from_every_block_reach_the_user_thread)
{
    store::state<settings, store::automatic_tag> requested{paced_settings()};
    test::paced_io io;
    io.report_each_block = true;
    std::atomic<int> reports{0};
    engine e{io, requested, [&](error_type t, const std::string& x) {
                 EXPECT_EQ(t, error_type::system);
                 EXPECT_EQ(x, "Output underflow detected");
                 ++reports;
             }};
    e.start();
    EXPECT_TRUE(eventually([&] {
        e.commit();
        return reports.load() >= 20;
    }));
    e.stop();
}

TEST(engine_concurrency, user_closures_arrive_in_order_while_the_device_runs)
{
    store::state<settings, store::automatic_tag> requested{paced_settings()};
    test::paced_io io;
    engine e{io, requested, [](error_type, const std::string&) {}};
    e.start();
    constexpr int count = 3000;
    // Shared because the engine is declared earlier and so destroyed later than these two;
    // closures still queued at that point keep the atomics alive.
    auto seen = std::make_shared<std::atomic<int>>(0);
    auto in_order = std::make_shared<std::atomic<bool>>(true);
    for (int i = 0; i < count; ++i) {
        e.user().send_rt([seen, in_order, i](communicator::rt_context) {
            // Closure i expects to find i, left by the one before it. A closure that is lost,
            // repeated or swapped clears the flag for good.
            if (seen->load(std::memory_order_relaxed) != i)
                in_order->store(false);
            seen->store(i + 1, std::memory_order_relaxed);
        });
        if (i % 100 == 0)
            e.commit();
    }
    EXPECT_TRUE(eventually([&] {
        e.commit();
        return seen->load() == count;
    }));
    EXPECT_TRUE(in_order->load());
}

TEST(engine_concurrency, a_settings_change_restarts_a_running_device)
{
    store::state<settings, store::automatic_tag> requested{paced_settings()};
    test::paced_io io;
    engine e{io, requested, [](error_type, const std::string&) {}};
    auto log = std::make_shared<destruction_log>();
    owning source{e, 0.5f, log};
    e.start();
    EXPECT_TRUE(eventually([&] {
        e.commit();
        return source.state()->blocks.load() > 5;
    }));
    auto s = paced_settings();
    s.buffer_size = 96;
    requested.set(s);
    // Setting the new value restarts the device within the call: no commit comes between it and
    // these checks.
    EXPECT_TRUE(e.running());
    EXPECT_EQ(e.current_settings().buffer_size, 96);
    // Taken after the restart, so the further blocks must come from the new stream.
    auto before = source.state()->blocks.load();
    EXPECT_TRUE(eventually([&] {
        e.commit();
        return source.state()->blocks.load() > before + 5;
    }));
}

} // namespace
} // namespace osr::audio
