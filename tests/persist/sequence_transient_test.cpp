// Transient builders and bulk appends of the sequences.
#include "osr/persist/flex_vector.hpp"
#include "osr/persist/vector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace osr::persist {
namespace {

// Copies the contents into a std::vector that shares nothing with the sequence, so it can serve as
// a record of what a value held.
template <class V> std::vector<typename V::value_type> elements(const V& v)
{
    return {v.begin(), v.end()};
}

TEST(sequence_transient, builds_what_push_back_builds)
{
    // Covers the empty sequence and the sizes around 32 and 1024, where full leaves begin to need
    // another level or a new tail.
    for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 1000u, 1025u, 5000u}) {
        SCOPED_TRACE(n);
        std::vector<std::string> model;
        flex_vector<std::string> pushed;
        auto t = flex_vector<std::string>{}.transient();
        for (std::size_t i = 0; i < n; ++i) {
            model.push_back("element " + std::to_string(i));
            pushed = pushed.push_back(model.back());
            t.push_back(model.back());
        }
        EXPECT_EQ(t.size(), n);
        // Taking the value does not end the transient: it can be written further, as the next test
        // does.
        const auto built = t.persistent();
        EXPECT_TRUE(built == pushed);
        EXPECT_EQ(elements(built), model);
        EXPECT_EQ(elements(vector<std::string>(model.begin(), model.end())), model);
    }
}

TEST(sequence_transient, writes_after_persistent_never_reach_the_value)
{
    std::vector<int> model;
    for (int i = 0; i < 3000; ++i) {
        model.push_back(i);
    }
    const flex_vector<int> original(model.begin(), model.end());
    auto t = original.transient();
    t.set(5, -5);
    t.push_back(3000);
    const auto first = t.persistent();
    // Recorded before the next writes; comparing with a mere copy of the sequence would miss a
    // write that reached the nodes both share.
    const auto first_copy = elements(first);
    // Every kind of write, at the front, in the tree and in the tail.
    t.set(5, -6);
    t.set(2000, -7);
    t.update(2999, [](int x) { return x * 2; });
    t.push_back(3001);
    const auto second = t.persistent();
    const auto second_copy = elements(second);
    // 3002 elements are cut to 2500 and then lose the first seven, leaving 2493; the push below
    // makes 2494. The old element 7 is now at the front and becomes 42, followed by 8.
    t.take(2500);
    t.drop(7);
    t.set(0, 42);
    t.push_back(99);

    EXPECT_EQ(elements(original), model);
    EXPECT_EQ(elements(first), first_copy);
    EXPECT_EQ(elements(second), second_copy);
    EXPECT_EQ(first[5], -5);
    EXPECT_EQ(second[5], -6);
    EXPECT_EQ(second[2000], -7);
    EXPECT_EQ(t.size(), 2494u);
    EXPECT_EQ(t[0], 42);
    EXPECT_EQ(t[1], 8);
    EXPECT_EQ(t.back(), 99);
}

// Bulk appends of runs of every length onto every kind of tail (none, part
// full, full, shared with a copy) and onto relaxed trees, of trivial and of
// non-trivial elements, agree with push_back; the chunks cover the elements
// in order.
template <class T> void check_bulk_appends(T (*make)(int))
{
    const std::vector<std::size_t> runs{0, 1, 5, 31, 32, 33, 64, 100, 1100};
    for (std::size_t start : {0u, 7u, 32u, 45u, 1030u}) {
        for (bool relaxed : {false, true}) {
            SCOPED_TRACE(testing::Message() << "start " << start << ", relaxed " << relaxed);
            std::vector<T> model;
            flex_vector<T> v;
            // The relaxed case pushes three elements more and drops them again, so both cases
            // begin with the same number of elements, possibly none.
            for (std::size_t i = 0; i < start + (relaxed ? 3 : 0); ++i) {
                model.push_back(make(static_cast<int>(i)));
                v = v.push_back(model.back());
            }
            if (relaxed) { // a short leaf at the front
                v = v.drop(3);
                model.erase(model.begin(), model.begin() + 3);
            }
            auto t = v.transient();
            // Numbers the appended elements far above the initial ones, so a mix-up between the
            // two is visible.
            int next = 100000;
            for (std::size_t n : runs) {
                std::vector<T> run;
                for (std::size_t i = 0; i < n; ++i)
                    run.push_back(make(next++));
                // This copy shares its nodes with v, so the append must not write into the shared
                // tail even if that has room left.
                const auto before = v;
                const auto before_copy = elements(before);
                // The same run goes to the value and to the transient. A run of length 0 gives an
                // empty range, which must change nothing.
                v = v.append(run.data(), run.data() + run.size());
                t.append(run.data(), run.data() + run.size());
                model.insert(model.end(), run.begin(), run.end());
                ASSERT_EQ(elements(before), before_copy);
                ASSERT_EQ(elements(v), model);
                ASSERT_EQ(elements(t), model);
                // A moved-from value appends in place.
                auto moved = flex_vector<T>(v);
                moved = std::move(moved).append(run.data(), run.data() + run.size());
                // The model already contains this run once, and moved receives it a second time.
                // Since v still holds the nodes that moved began with, its elements are checked
                // again afterwards.
                ASSERT_EQ(moved.size(), model.size() + n);
                ASSERT_EQ(elements(v), model);
            }
            std::vector<T> chunked;
            std::size_t chunks = 0;
            t.persistent().for_each_chunk([&](const T* first, const T* last) {
                // An empty chunk is never to be handed out, not even for an empty tail.
                EXPECT_LT(first, last);
                chunked.insert(chunked.end(), first, last);
                ++chunks;
            });
            EXPECT_EQ(chunked, model);
            // A chunk has at most 32 elements, so starting from none, the 1366 appended ones need
            // at least 42 chunks by this rounded-down bound.
            EXPECT_GE(chunks, model.size() / 32);
            // Still an ordinary tree: later writes of every kind agree.
            const auto middle = model.size() / 2;
            // The index is taken from the size before the push, so the write lands inside the tree
            // rather than on the new element.
            auto w = t.persistent().push_back(make(-1)).set(middle, make(-2));
            model.push_back(make(-1));
            model[middle] = make(-2);
            EXPECT_EQ(elements(w), model);
        }
    }
}

TEST(sequence, bulk_appends_agree_with_push_back)
{
    // Naming the element type lets the lambda convert to the function pointer parameter, which
    // could not be deduced from it.
    check_bulk_appends<float>([](int i) { return static_cast<float>(i) * 0.5f; });
    check_bulk_appends<std::string>([](int i) { return "element " + std::to_string(i); });
    int calls = 0;
    // An empty sequence has no chunks, so the callback must not run.
    flex_vector<float>{}.for_each_chunk([&](const float*, const float*) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(sequence, updates_of_a_moved_from_value_leave_its_copies_alone)
{
    flex_vector<int> v;
    for (int i = 0; i < 2000; ++i) {
        v = std::move(v).push_back(i);
    }
    // From here on both values hold the same nodes, so moving from v must not allow writes to what
    // copy still reads.
    const auto copy = v;
    const auto copy_elements = elements(copy);
    auto w = std::move(v).set(100, -1).push_back(7).update(1999, [](int x) { return -x; });
    // The size goes from 1500 to 1497, 1498 and back to 1497. The -1 written at 100 moves to 97
    // with the drop, to 98 with the insert before it, and back to 97 with the erase.
    w = std::move(w).take(1500).drop(3).insert(10, 5).erase(20);
    EXPECT_EQ(elements(copy), copy_elements);
    EXPECT_EQ(w.size(), 1497u);
    EXPECT_EQ(w[97], -1);
    EXPECT_EQ(w[10], 5);
    EXPECT_TRUE(v.empty()); // NOLINT: a moved-from sequence is empty

    // A value updates in place the nodes it alone holds: here its root.
    auto u = copy.set(0, 0);
    const auto before = u.identity();
    u = std::move(u).set(1500, -2);
    EXPECT_EQ(u.identity(), before);
    EXPECT_EQ(u[1500], -2);
    // Only the root was u's own on this path; nodes still shared with copy had to be copied before
    // the write.
    EXPECT_EQ(copy[1500], 1500);
}

} // namespace
} // namespace osr::persist
