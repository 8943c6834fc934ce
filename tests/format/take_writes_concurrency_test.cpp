#include "osr/format/take_writes.hpp"

#include "tests/support/file_checks.hpp"
#include "tests/support/temp_dir.hpp"

#include <atomic>
#include <filesystem>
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

// A save sweeps a folder of takes on a worker while takes start there on the
// store thread: however the two interleave, no name a take reserved goes,
// and once nothing holds them the next sweep takes them all.
TEST(take_writes_concurrency, a_sweep_never_takes_a_reservation_being_made)
{
    namespace fs = std::filesystem;
    osr::test::temp_dir tmp;
    const fs::path folder = tmp.path();
    std::atomic<bool> done{false};
    std::thread sweeper{[&] {
        while (!done.load())
            sweep_takes_folder(folder, {});
    }};
    std::vector<std::string> reserved;
    for (int i = 0; i < 200; ++i) {
        const auto path = (folder / ("take_" + std::to_string(i) + ".wav")).string();
        std::error_code ec;
        ASSERT_EQ(reserve_take_name(path, ec), name_reservation::taken) << ec.message();
        reserved.push_back(path);
        std::this_thread::yield();
    }
    done.store(true);
    sweeper.join();
    EXPECT_EQ(osr::test::names_in(folder).size(), reserved.size());
    for (const auto& p : reserved)
        release_take_name(p);
    EXPECT_EQ(sweep_takes_folder(folder, {}), reserved.size());
    EXPECT_TRUE(osr::test::names_in(folder).empty());
}

} // namespace
