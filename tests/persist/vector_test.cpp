/*
 * Runs the persistent vector and flex_vector through random operations beside a std::vector model
 * and compares them after each step. A table of named operations drives both the random walk and a
 * separate run that checks the balance of flex_vector's tree. Each operation draws its arguments
 * once and applies them to the sequence and the model alike, so the two stay in step. Fixed cases
 * cover construction, bounds and iterators.
 */
#include "osr/persist/flex_vector.hpp"
#include "osr/persist/vector.hpp"

#include "tests/persist/sound_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace osr::persist {
namespace {

using namespace test_trees;

// Reads the sequence by iteration and, at every seventh position, by index, since the two can take
// different paths through the tree. A failed ASSERT returns from this helper alone, so callers in
// loops wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
template <class V> void expect_same(const V& v, const std::vector<int>& model)
{
    // Sizes come first because std::equal below takes no end for the model and would read past a
    // shorter one.
    ASSERT_EQ(v.size(), model.size());
    ASSERT_EQ(v.empty(), model.empty());
    ASSERT_EQ(static_cast<std::size_t>(std::distance(v.begin(), v.end())), model.size());
    ASSERT_TRUE(std::equal(v.begin(), v.end(), model.begin()));
    for (std::size_t i = 0; i < model.size(); i += 7) {
        ASSERT_EQ(v[i], model[i]) << "index " << i;
    }
}

template <class V> class sequence_test : public ::testing::Test
{
};
using sequence_types = ::testing::Types<vector<int>, flex_vector<int>>;
TYPED_TEST_SUITE(sequence_test, sequence_types);

// One step of a random walk over the operations, applied to the persistent
// sequence and to a std::vector model.
template <class V> struct operation
{
    const char* name;
    std::function<void(V&, std::vector<int>&, std::mt19937&)> apply;
};

// The order of the entries matters: the random walk gives its weights by position, and the balance
// test takes entry 0 as push_back. A new entry needs a weight at the same place.
template <class V> std::vector<operation<V>> operations()
{
    // Needs n > 0, as n - 1 wraps around for zero; the operations that use it return early on an
    // empty model.
    auto index = [](std::mt19937& g, std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(g);
    };
    return {
        {"push_back",
         [](V& v, std::vector<int>& m, std::mt19937& g) {
             const int x = static_cast<int>(g());
             v = v.push_back(x);
             m.push_back(x);
         }},
        {"push_front",
         [](V& v, std::vector<int>& m, std::mt19937& g) {
             const int x = static_cast<int>(g());
             v = v.push_front(x);
             m.insert(m.begin(), x);
         }},
        {"insert",
         [](V& v, std::vector<int>& m, std::mt19937& g) {
             // The upper bound is the size itself, so an insertion at the end is drawn too, and an
             // empty sequence can be inserted into.
             const auto i = std::uniform_int_distribution<std::size_t>(0, m.size())(g);
             const int x = static_cast<int>(g());
             v = v.insert(i, x);
             m.insert(m.begin() + static_cast<std::ptrdiff_t>(i), x);
         }},
        {"erase",
         [index](V& v, std::vector<int>& m, std::mt19937& g) {
             if (m.empty()) {
                 return;
             }
             const auto i = index(g, m.size());
             v = v.erase(i);
             m.erase(m.begin() + static_cast<std::ptrdiff_t>(i));
         }},
        {"erase range",
         [](V& v, std::vector<int>& m, std::mt19937& g) {
             auto a = std::uniform_int_distribution<std::size_t>(0, m.size())(g);
             auto b = std::uniform_int_distribution<std::size_t>(0, m.size())(g);
             if (a > b) {
                 std::swap(a, b);
             }
             // At most 40 elements go at once, so that one step does not empty the sequence: a =
             // 10 and b = 500 become the range 10 to 50. As b was at least a, the range stays
             // ordered, and it may be empty.
             b = std::min(b, a + 40);
             v = v.erase(a, b);
             m.erase(m.begin() + static_cast<std::ptrdiff_t>(a),
                     m.begin() + static_cast<std::ptrdiff_t>(b));
         }},
        {"set",
         [index](V& v, std::vector<int>& m, std::mt19937& g) {
             if (m.empty()) {
                 return;
             }
             const auto i = index(g, m.size());
             const int x = static_cast<int>(g());
             v = v.set(i, x);
             m[i] = x;
         }},
        {"update",
         [index](V& v, std::vector<int>& m, std::mt19937& g) {
             if (m.empty()) {
                 return;
             }
             const auto i = index(g, m.size());
             // Halving before adding keeps the result within int for every x, where doubling could
             // overflow.
             v = v.update(i, [](int x) { return x / 2 + 1; });
             m[i] = m[i] / 2 + 1;
         }},
        {"take",
         [](V& v, std::vector<int>& m, std::mt19937& g) {
             // keep most of it, so the sequence does not stay tiny
             const auto n =
                 std::uniform_int_distribution<std::size_t>(m.size() * 3 / 4, m.size())(g);
             v = v.take(n);
             m.resize(n);
         }},
        {"drop",
         [](V& v, std::vector<int>& m, std::mt19937& g) {
             // Removes up to a quarter from the front: 0 to 25 elements of 100.
             const auto n = std::uniform_int_distribution<std::size_t>(0, m.size() / 4)(g);
             v = v.drop(n);
             m.erase(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(n));
         }},
        {"rotate",
         [](V& v, std::vector<int>& m, std::mt19937& g) {
             const auto n = std::uniform_int_distribution<std::size_t>(0, m.size())(g);
             // For n = 1, {1, 2, 3} becomes {2, 3} + {1}, the same as std::rotate. With n at 0 or
             // the full size one side of the concatenation is empty.
             v = v.drop(n) + v.take(n);
             std::rotate(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(n), m.end());
         }},
        {"concat block",
         [](V& v, std::vector<int>& m, std::mt19937& g) {
             std::vector<int> block(std::uniform_int_distribution<std::size_t>(0, 150)(g));
             for (auto& x : block) {
                 x = static_cast<int>(g());
             }
             const auto at = std::uniform_int_distribution<std::size_t>(0, m.size())(g);
             // Both take and drop read the old v, since the assignment happens after the whole
             // expression is evaluated. The block itself may be empty.
             v = v.take(at) + V(block.begin(), block.end()) + v.drop(at);
             m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
         }},
        {"split and rejoin",
         [](V& v, std::vector<int>& m, std::mt19937& g) {
             const auto n = std::uniform_int_distribution<std::size_t>(0, m.size())(g);
             // The model needs no change: cutting and joining at the same point must give back the
             // same elements, even if the tree is shaped differently.
             v = v.take(n) + v.drop(n);
         }},
    };
}

TYPED_TEST(sequence_test, random_operations_match_std_vector)
{
    using V = TypeParam;
    const auto ops = operations<V>();
    for (unsigned seed = 1; seed <= 6; ++seed) {
        std::mt19937 g(seed);
        V v;
        std::vector<int> m;
        std::vector<std::pair<V, std::vector<int>>> versions;
        // One weight for each of the twelve operations, in their order. They sum to 27, so
        // push_back is picked in about 6 of 27 steps, and the additions outweigh the removals
        // enough for the sequence to grow.
        std::discrete_distribution<std::size_t> pick({6, 2, 4, 4, 1, 3, 2, 1, 1, 1, 1, 1});
        for (int step = 0; step < 1500; ++step) {
            const auto& op = ops[pick(g)];
            SCOPED_TRACE(std::string(op.name) + " at step " + std::to_string(step));
            op.apply(v, m, g);
            ASSERT_NO_FATAL_FAILURE(expect_same(v, m));
            if (step % 100 == 0) {
                versions.emplace_back(v, m);
            }
        }
        // old versions are untouched by later updates
        for (const auto& [old, model] : versions) {
            ASSERT_NO_FATAL_FAILURE(expect_same(old, model));
        }
    }
}

TYPED_TEST(sequence_test, construction_forms_agree)
{
    using V = TypeParam;
    std::vector<int> model(1000);
    for (std::size_t i = 0; i < model.size(); ++i) {
        model[i] = static_cast<int>(i * i);
    }
    V from_range(model.begin(), model.end());
    V pushed;
    for (int x : model) {
        pushed = pushed.push_back(x);
    }
    expect_same(from_range, model);
    expect_same(pushed, model);
    EXPECT_TRUE(from_range == pushed);
    // Element 500 is 250000, so this differs in one value at equal size, while the next line
    // differs in length alone.
    EXPECT_FALSE(from_range == pushed.set(500, -1));
    EXPECT_FALSE(from_range == pushed.take(999));
    expect_same(V{1, 2, 3}, {1, 2, 3});
    EXPECT_EQ(V{}.size(), 0u);
    EXPECT_TRUE(V{} == V{});
    EXPECT_EQ(from_range.front(), 0);
    EXPECT_EQ(from_range.back(), 999 * 999);
}

TYPED_TEST(sequence_test, bounds_checks_throw_out_of_range)
{
    using V = TypeParam;
    const V v{1, 2, 3};
    // Checks the message as well as the type. Any other exception type is not caught here and
    // fails the test through the framework.
    auto expect_out_of_range = [](auto&& f) {
        try {
            f();
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "out of range");
        }
    };
    EXPECT_EQ(v.at(2), 3);
    expect_out_of_range([&] { (void)v.at(3); });
    expect_out_of_range([&] { (void)V{}.at(0); });
    expect_out_of_range([&] { (void)v.set(3, 0); });
    expect_out_of_range([&] { (void)v.update(3, [](int x) { return x; }); });
    expect_out_of_range([&] { (void)v.erase(3); });
    // Index 3 would be valid for insert, as it appends; 4 is the first one out of range.
    expect_out_of_range([&] { (void)v.insert(4, 0); });
    // Counts and range ends past the size are clamped instead of throwing: erase(2, 10) removes
    // the one element at index 2.
    EXPECT_EQ(v.take(10).size(), 3u);
    EXPECT_TRUE(v.drop(10).empty());
    EXPECT_EQ(v.erase(2, 10).size(), 2u);
}

TYPED_TEST(sequence_test, iterators_are_random_access)
{
    using V = TypeParam;
    static_assert(std::random_access_iterator<typename V::iterator>);
    std::vector<int> model;
    for (int i = 0; i < 5000; ++i) {
        model.push_back(i * 2);
    }
    const V v(model.begin(), model.end());
    // The values are the even numbers from 0 to 9998, so the probes fall before, on, between and
    // after them. For 777 both bounds are index 389, which holds 778; for 4998 they are 2499 and
    // 2500.
    for (int probe : {-1, 0, 1, 2, 777, 4998, 9998, 9999, 20000}) {
        auto it = std::lower_bound(v.begin(), v.end(), probe);
        auto mt = std::lower_bound(model.begin(), model.end(), probe);
        EXPECT_EQ(it - v.begin(), mt - model.begin()) << probe;
        auto ut = std::upper_bound(v.begin(), v.end(), probe);
        auto umt = std::upper_bound(model.begin(), model.end(), probe);
        EXPECT_EQ(std::distance(v.begin(), ut), std::distance(model.begin(), umt)) << probe;
    }
    auto it = v.begin() + 100;
    EXPECT_EQ(*it, 200);
    EXPECT_EQ(it[5], 210);
    EXPECT_EQ(*(it - 100), 0);
    EXPECT_EQ(*--v.end(), 9998);
    EXPECT_TRUE(v.begin() < it);
    std::vector<int> backwards(std::make_reverse_iterator(v.end()),
                               std::make_reverse_iterator(v.begin()));
    EXPECT_TRUE(std::equal(backwards.rbegin(), backwards.rend(), model.begin()));
}

TEST(flex_vector, stays_balanced_under_every_operation)
{
    const auto ops = operations<flex_vector<int>>();
    std::mt19937 g(2024);
    flex_vector<int> v;
    std::vector<int> m;
    for (int step = 0; step < 4000; ++step) {
        // The first 1000 steps only push back, so the mixed phase starts on a tree of some size.
        // After that each operation is equally likely.
        ops[step < 1000 ? 0 : g() % ops.size()].apply(v, m, g);
        if (step % 20 == 0) {
            ASSERT_NO_FATAL_FAILURE(expect_sound_tree(v, m.size()));
            // The tree checks also use EXPECT, whose failures are not fatal and pass the line
            // above; this stops at the first bad step.
            if (HasFailure()) {
                FAIL() << "at step " << step;
            }
        }
    }
}

} // namespace
} // namespace osr::persist
