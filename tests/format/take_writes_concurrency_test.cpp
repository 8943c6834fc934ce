#include "osr/format/take_writes.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace osr::model;
using namespace std::chrono_literals;

// A save waits for the writes of its takes, each settled by another thread
// (the engine's, after the file took its name), and then goes on: it never
// sees a take half-written.
TEST(take_writes_concurrency, a_save_waits_until_each_take_it_names_is_written)
{
    const std::vector<std::string> paths{"/nowhere/recordings/a.wav", "/nowhere/recordings/b.wav",
                                         "/nowhere/recordings/c.wav"};
    for (int round = 0; round < 20; ++round) {
        for (const auto& p : paths)
            mark_take(p, take_phase::writing);
        std::atomic<int> written{0};
        std::thread writer{[&] {
            for (const auto& p : paths) {
                std::this_thread::sleep_for(100us);
                written.fetch_add(1);
                take_settled(p);
            }
        }};
        const auto left = wait_for_take_writes(paths, 60s);
        const int seen = written.load();
        writer.join();
        EXPECT_TRUE(left.empty()) << round;
        EXPECT_EQ(seen, 3) << round;
    }
}

} // namespace
