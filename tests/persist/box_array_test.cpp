/*
 * Checks that values of these persistent types behave as immutable: an edit returns a new value
 * and the one it came from still reads as before. Copies share storage, which the tests observe by
 * comparing addresses and by copying and reading inside a scope that forbids allocation. Arrays
 * are also built by writing into raw storage first, through a callback or a growable buffer, and
 * then fixing the final size. The last tests cover the mutable side, a cell whose current box is
 * replaced, and a lock.
 */
#include "osr/persist/array.hpp"
#include "osr/persist/atom.hpp"
#include "osr/persist/box.hpp"
#include "osr/persist/flex_vector.hpp"
#include "osr/persist/map.hpp"

#include "tests/support/alloc_scope.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace osr::persist {
namespace {

TEST(box, shares_one_value_between_copies)
{
    const box<std::string> a("hello");
    const box<std::string> b = a;
    EXPECT_EQ(&a.get(), &b.get());
    EXPECT_EQ(a->size(), 5u);
    const std::string& s = a;
    EXPECT_EQ(s, "hello");
    const auto c = a.update([](const std::string& x) { return x + "!"; });
    EXPECT_EQ(*c, "hello!");
    EXPECT_EQ(*a, "hello");
    EXPECT_TRUE(a == box<std::string>("hello"));
    EXPECT_FALSE(a == c);
    EXPECT_EQ(box<int>().get(), 0);
    // Default boxes of one type share a single node, so two made separately are identical, not
    // merely equal.
    EXPECT_TRUE(box<int>().identical(box<int>()));
    box<std::string> moved = std::move(const_cast<box<std::string>&>(b));
    EXPECT_EQ(*moved, "hello");
}

TEST(array, is_contiguous_and_copies_on_change)
{
    const array<float> a{1.f, 2.f, 3.f};
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a.data()[2], 3.f);
    EXPECT_EQ(a.end() - a.begin(), 3);
    // Each call works on the previous result: {1,2,3,4}, then {9,2,3,4}, then {9,20,3,4}.
    const auto b = a.push_back(4.f).set(0, 9.f).update(1, [](float x) { return x * 10; });
    EXPECT_EQ(std::vector<float>(b.begin(), b.end()), (std::vector<float>{9.f, 20.f, 3.f, 4.f}));
    EXPECT_EQ(std::vector<float>(a.begin(), a.end()), (std::vector<float>{1.f, 2.f, 3.f}));
    EXPECT_TRUE(a == b.take(3).set(0, 1.f).set(1, 2.f));
    EXPECT_FALSE(a == b);
    const array<float> copy = a;
    EXPECT_EQ(copy.data(), a.data());
    EXPECT_EQ(array<int>(1000, 7).at(999), 7);
    // Caught by hand because the message is checked too; index 3 is the first one past the end.
    try {
        (void)a.at(3);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "out of range");
    }
    EXPECT_THROW((void)a.set(3, 0.f), std::out_of_range);
    const array<int> empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.begin(), empty.end());
}

TEST(array, filled_in_place_keeps_what_was_written)
{
    const auto full = array<int>::filled(4, [](int* out) {
        for (int i = 0; i < 4; ++i)
            out[i] = i * 10;
        return std::size_t{4};
    });
    EXPECT_EQ(full, (array<int>{0, 10, 20, 30}));
    // The callback's return value sets the size, so 1000 is only the room offered and the result
    // has two elements.
    const auto shorter = array<int>::filled(1000, [](int* out) {
        out[0] = 7;
        out[1] = 8;
        return std::size_t{2};
    });
    EXPECT_EQ(shorter, (array<int>{7, 8}));
    // A count above the room offered does not enlarge the result: with room for none, returning 1
    // still gives an empty array.
    EXPECT_TRUE(array<int>::filled(0, [](int*) { return std::size_t{1}; }).empty());
    EXPECT_TRUE(array<int>::filled(3, [](int*) { return std::size_t{0}; }).empty());
    EXPECT_THROW(array<int>::filled(3, [](int*) -> std::size_t { throw std::runtime_error("x"); }),
                 std::runtime_error);
}

// Storage that grows while it is written keeps what was written across
// growths, whether the result is small (moved to the heap) or large (kept
// in its own pages), and at the edges of a page and of the small size.
TEST(array, growing_storage_keeps_what_was_written)
{
    // Never zero for the indexes used, so a lost page that reads as zeros would show, and
    // index-dependent, so shifted contents would too.
    const auto pattern = [](std::size_t i) { return static_cast<int>(i * 7 + 1); };
    struct growth_case
    {
        std::size_t first;
        std::size_t grown;
        std::size_t kept;
    };
    // With a four-byte int this is 1024 elements, and the 16 * 1024 used below is exactly 64 KiB.
    constexpr std::size_t page_ints = 4096 / sizeof(int);
    const growth_case cases[] = {
        {0, 3, 3},
        {1, 2, 2},
        {page_ints, page_ints + 1, page_ints + 1},
        // Around the size below which a result moves to the heap (64 KiB).
        {1000, 16 * 1024, 16 * 1024 - 8},
        {1000, 16 * 1024 + 64, 16 * 1024 + 64},
        {100000, 3000000, 2500001},
        // Kept shorter than first reserved: shrinks in place.
        {1 << 20, 1 << 20, 300000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " -> " + std::to_string(c.grown));
        array<int>::growing g{c.first};
        EXPECT_EQ(g.capacity(), c.first);
        // Only elements that fit before the growth and are kept get written now. For 1000 -> 16384
        // that is 1000, leaving the rest for after reserve; in the last case all 300000 are
        // written here and the second loop does nothing.
        const std::size_t before = std::min(c.first, c.kept);
        for (std::size_t i = 0; i < before; ++i)
            g.data()[i] = pattern(i);
        g.reserve(c.grown);
        EXPECT_EQ(g.capacity(), std::max(c.first, c.grown));
        for (std::size_t i = before; i < c.kept; ++i)
            g.data()[i] = pattern(i);
        // Finishing consumes the storage, hence the move; g is not used afterwards.
        const array<int> a = std::move(g).finish(c.kept);
        ASSERT_EQ(a.size(), c.kept);
        const array<int> copy = a;
        for (std::size_t i = 0; i < c.kept; ++i)
            ASSERT_EQ(copy[i], pattern(i)) << i;
    }
    // Nothing kept, more kept than reserved, and storage never finished.
    EXPECT_TRUE(array<int>::growing{10}.finish(0).empty());
    array<int>::growing g{4};
    for (int i = 0; i < 4; ++i)
        g.data()[i] = i;
    // Asking for nine of four reserved elements yields the four.
    EXPECT_EQ(std::move(g).finish(9), (array<int>{0, 1, 2, 3}));
    array<int>::growing unfinished{1 << 20};
    // Touches the last reserved element, then leaves the storage to its destructor without a
    // finish.
    unfinished.data()[(1 << 20) - 1] = 5;
    // The byte count for this many ints exceeds what size_t can hold, so it must be refused rather
    // than wrap to a smaller request.
    EXPECT_THROW(array<int>::growing{SIZE_MAX / 2}, std::bad_alloc);
}

TEST(persist_reads, copying_and_reading_never_allocate)
{
    // Everything is built before the scope opens, since building allocates.
    const array<float> samples(4096, 0.25f);
    flex_vector<int> items;
    map<int, float> gains;
    for (int i = 0; i < 1000; ++i) {
        items = items.push_back(i);
        gains = gains.set(i, 1.f);
    }
    const box<std::string> name("track");
    float sum = 0;
    {
        test::no_alloc_scope scope;
        const auto a = samples;
        for (std::size_t i = 0; i < a.size(); ++i) {
            sum += a.data()[i];
        }
        const auto v = items;
        for (int x : v) {
            sum += static_cast<float>(x);
        }
        // The binary search relies on the items having been appended in ascending order.
        sum += static_cast<float>(*std::lower_bound(v.begin(), v.end(), 500));
        const auto g = gains;
        sum += *g.find(10);
        for (const auto& [k, x] : g) {
            sum += x;
        }
        const auto n = name;
        sum += static_cast<float>(n->size());
    }
    EXPECT_GT(sum, 0.f);
}

TEST(atom, load_store_exchange_update)
{
    atom<int> a(box<int>(1));
    EXPECT_EQ(*a.load(), 1);
    a.store(2);
    EXPECT_EQ(*a.load(), 2);
    // Exchange hands back the box that was replaced, while update below returns the one it
    // installed, the same node a later load sees.
    const auto old = a.exchange(3);
    EXPECT_EQ(*old, 2);
    const auto now = a.update([](int x) { return x * 10; });
    EXPECT_EQ(*now, 30);
    EXPECT_TRUE(now.identical(a.load()));
}

TEST(spin_lock, try_lock_fails_while_held)
{
    spin_lock l;
    EXPECT_TRUE(l.try_lock());
    // The holder itself is refused too: the lock is not recursive, and a failed attempt returns
    // instead of waiting.
    EXPECT_FALSE(l.try_lock());
    l.unlock();
    // Returns only because the unlock above released the lock, and the failed attempt left nothing
    // extra to release.
    l.lock();
    EXPECT_FALSE(l.try_lock());
    l.unlock();
}

} // namespace
} // namespace osr::persist
