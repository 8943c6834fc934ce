/*
 * Checks that a vector passed to give_back returns from a later take_kept on the same thread with
 * the same tag, emptied but with its storage intact. The store outlives a single test, so tests
 * using tag_a on the same thread may receive room left by an earlier one.
 */
#include "osr/util/kept_buffer.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using osr::util::give_back;
using osr::util::take_kept;

// The tags stay incomplete types: they serve only as template arguments that select separate
// stores.
struct tag_a;
struct tag_b;
using buffer = std::vector<int>;

buffer take_a()
{
    return take_kept<buffer, tag_a>();
}

TEST(kept_buffer, comes_back_empty_with_its_room)
{
    auto first = take_kept<buffer, tag_a>();
    EXPECT_TRUE(first.empty());
    first.assign(1000, 7);
    // Read after assign, since growing may move the storage; the address then identifies this
    // allocation when it comes back.
    const int* storage = first.data();
    give_back<buffer, tag_a>(std::move(first));

    auto again = take_kept<buffer, tag_a>();
    EXPECT_TRUE(again.empty());
    EXPECT_GE(again.capacity(), 1000u);
    EXPECT_EQ(again.data(), storage);
    give_back<buffer, tag_a>(std::move(again));
}

TEST(kept_buffer, a_second_taker_and_another_tag_get_their_own)
{
    auto held = take_kept<buffer, tag_a>();
    held.assign(10, 1);
    auto second = take_kept<buffer, tag_a>();
    EXPECT_TRUE(second.empty());
    EXPECT_NE(second.data(), held.data());
    auto other = take_kept<buffer, tag_b>();
    other.push_back(2);
    EXPECT_EQ(held, buffer(10, 1)); // untouched by the other takers
    give_back<buffer, tag_a>(std::move(held));
    give_back<buffer, tag_b>(std::move(other));
    give_back<buffer, tag_a>(std::move(second)); // the last one given is kept
    EXPECT_TRUE(take_a().empty());
}

TEST(kept_buffer, each_thread_keeps_its_own)
{
    auto mine = take_kept<buffer, tag_a>();
    mine.assign(500, 3);
    const int* storage = mine.data();
    give_back<buffer, tag_a>(std::move(mine));
    // Starts at 1 so that the 0 expected below can only have been written by the other thread.
    std::size_t room_there = 1;
    std::thread([&] { room_there = take_a().capacity(); }).join();
    EXPECT_EQ(room_there, 0u);
    EXPECT_EQ(take_a().data(), storage);
}

} // namespace
