/*
 * Checks the helpers that other tests rely on: the scopes that count or refuse allocations, the
 * temporary directory and the audio file functions. The allocation tests run a small piece of code
 * inside a scope, then look at its counts or at the failure it raises. What a test needs before or
 * after the measured code is kept outside the scope, since the counts would include it.
 */
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/alloc_scope.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace osr::test {
namespace {

// Makes one new and one delete, which the counts in the expected failure message below depend on.
void allocate_once()
{
    // The pointer escapes through a volatile, so an optimised build cannot
    // drop the pair of new and delete as unused.
    [[maybe_unused]] static int* volatile escaped;
    auto p = std::make_unique<int>(42);
    escaped = p.get();
    // Cleared while the int still exists, so the static pointer does not dangle after the return.
    escaped = nullptr;
}

TEST(no_alloc_scope, catches_an_allocation)
{
    // The macro wants exactly one non-fatal failure containing this text, so the inner block ends
    // the scope within the captured statement.
    EXPECT_NONFATAL_FAILURE(
        {
            no_alloc_scope scope;
            allocate_once();
        },
        "real-time scope allocated 1 and freed 1");
}

TEST(no_alloc_scope, passes_code_that_does_not_allocate)
{
    // Allocated before the scope opens and freed after it closes, which leaves only the loop under
    // test.
    std::vector<float> buffer(256, 1.f);
    {
        no_alloc_scope scope;
        for (auto& x : buffer)
            x *= 0.5f;
        EXPECT_EQ(scope.allocations(), 0u);
    }
    EXPECT_EQ(buffer[0], 0.5f);
}

TEST(alloc_counter, counts_without_failing)
{
    alloc_counter counter;
    std::vector<int> v(10);
    // At least one, for the storage of the ten ints; a debug standard library may allocate more
    // for its own bookkeeping.
    EXPECT_GE(counter.allocations(), 1u);
}

TEST(failing_large_alloc_scope, fails_large_allocations_on_every_thread_and_no_smaller_one)
{
    // A vector of n chars requests n bytes, so n can be compared directly with the limit.
    auto try_new = [](std::size_t n) {
        try {
            std::vector<char> v(n);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    };
    // Each flag starts as the opposite of what is expected, so an attempt that did not run fails
    // its check.
    bool here_small = false, here_large = true, there_small = false, there_large = true;
    std::size_t failures = 0;
    {
        // The limit is inclusive: 4095 bytes succeed and 4096 fail. The two failures counted are
        // the 4096 bytes here and the 1 << 20 bytes on the other thread.
        failing_large_alloc_scope fail{4096};
        here_small = try_new(4095);
        here_large = try_new(4096);
        std::thread other{[&] {
            there_small = try_new(4095);
            there_large = try_new(1 << 20);
        }};
        // Joining inside the scope keeps the limit in force for the whole thread and makes its
        // writes to the flags visible here.
        other.join();
        failures = fail.failures();
    }
    EXPECT_TRUE(here_small);
    EXPECT_FALSE(here_large);
    EXPECT_TRUE(there_small);
    EXPECT_FALSE(there_large);
    EXPECT_EQ(failures, 2u);
    EXPECT_TRUE(try_new(1 << 20));
}

TEST_F(temp_dir_test, directory_exists_and_is_removed)
{
    std::filesystem::path kept;
    {
        temp_dir inner;
        kept = inner.path();
        // The temporary stream closes at the end of the statement, and the file makes the removal
        // deal with a directory that is not empty.
        std::ofstream(inner / "file.txt") << "data";
        EXPECT_TRUE(std::filesystem::is_directory(kept));
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
    EXPECT_TRUE(std::filesystem::is_directory(tmp.path()));
}

TEST_F(temp_dir_test, audio_file_round_trip)
{
    auto sine = make_sine(440.0, 0.1, 48000, 2);
    write_audio_file(tmp / "sine.wav", sine);
    auto back = read_audio_file(tmp / "sine.wav");
    EXPECT_EQ(back.channels, 2);
    EXPECT_EQ(back.sample_rate, 48000);
    // Stops the test on a mismatch, because the loop indexes both sample arrays by the size of
    // one.
    ASSERT_EQ(back.frames(), sine.frames());
    for (std::size_t i = 0; i < sine.samples.size(); ++i)
        EXPECT_NEAR(back.samples[i], sine.samples[i], 1.0 / 16384);
}

} // namespace
} // namespace osr::test
