// Every operation of the relaxed sequence at the sizes and positions where
// its nodes fill up, of small elements and of elements a region's size.
#include "osr/persist/flex_vector.hpp"

#include "tests/persist/sound_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <vector>

namespace osr::persist {
namespace {

using namespace test_trees;

// An element of about a region's size: eight to a leaf.
struct wide
{
    int value = 0;
    // Together with the int this makes 96 bytes, which brings a leaf down to eight elements.
    char padding[92] = {};
    // std::vector::resize in the tests needs a default constructor even where it only shrinks the
    // vector.
    wide() = default;
    // Taking an int lets the tests write T(-1) for both element types.
    wide(int v) : value(v) {}
    bool operator==(const wide& o) const { return value == o.value; }
};

template <class T> class boundary_test : public ::testing::Test
{
};
using boundary_types = ::testing::Types<int, wide>;
TYPED_TEST_SUITE(boundary_test, boundary_types);

// Every operation at the sizes and positions where leaves, inner nodes and
// the tail fill up, against std::vector.
TYPED_TEST(boundary_test, operations_at_node_boundaries_match_std_vector)
{
    using T = TypeParam;
    using V = flex_vector<T>;
    constexpr std::size_t leaf = detail::rrb<T>::leaf_capacity;
    // The sizes and positions below are multiples of the leaf capacity, so a change of capacity
    // should fail here rather than quietly move the tests off the boundaries.
    static_assert(std::is_same_v<T, int> ? leaf == 32 : leaf == 8);
    // Checks the tree's structure first, then its elements by iteration and by index, since the
    // two may take different paths through the tree.
    const auto same = [](const V& v, const std::vector<T>& model) {
        ASSERT_NO_FATAL_FAILURE(expect_sound_tree(v, model.size()));
        ASSERT_TRUE(std::equal(v.begin(), v.end(), model.begin()));
        // Samples about 64 indices at most: 1025 elements give a stride of 17, while fewer than 64
        // are all looked up.
        for (std::size_t i = 0; i < model.size(); i += 1 + model.size() / 64) {
            ASSERT_EQ(v[i], model[i]) << "index " << i;
        }
        if (!model.empty()) {
            ASSERT_EQ(v.back(), model.back());
        }
    };
    // Consecutive values starting at first, so an element out of place has a value that tells
    // where it came from.
    const auto numbers = [](std::size_t first, std::size_t n) {
        std::vector<T> m;
        for (std::size_t i = 0; i < n; ++i) {
            m.emplace_back(static_cast<int>(first + i));
        }
        return m;
    };
    // For ints: 31, 32, 33, 1,023, 1,024, 1,025 and 32,769.
    const std::vector<std::size_t> sizes = {leaf - 1,  leaf,          leaf + 1,       32 * leaf - 1,
                                            32 * leaf, 32 * leaf + 1, 1024 * leaf + 1};
    for (const std::size_t n : sizes) {
        SCOPED_TRACE("size " + std::to_string(n));
        const auto model = numbers(0, n);
        // The same contents are built in three ways: by a transient, from an iterator range and by
        // single push_backs. Each must give a sound tree.
        auto builder = V{}.transient();
        for (const auto& x : model) {
            builder.push_back(x);
        }
        const V v = std::move(builder).persistent();
        ASSERT_NO_FATAL_FAILURE(same(v, model));
        ASSERT_NO_FATAL_FAILURE(same(V(model.begin(), model.end()), model));
        // Pushing one element at a time makes a new value at every step, so the largest size is
        // left out.
        if (n <= 32 * leaf + 1) {
            V pushed;
            for (const auto& x : model) {
                pushed = pushed.push_back(x);
            }
            ASSERT_NO_FATAL_FAILURE(same(pushed, model));
            EXPECT_TRUE(pushed == v);
        }

        // Subtractions may wrap around for small n: with n = 31 and a leaf of 32, n - leaf is the
        // largest std::size_t. The filter below drops these along with other positions past the
        // end, but keeps p == n, where take, drop and insert are still valid.
        std::vector<std::size_t> positions = {
            0,     1, leaf - 1,  leaf,          leaf + 1,      n / 2,        n - leaf,
            n - 1, n, 32 * leaf, 32 * leaf + 1, n - 32 * leaf, n - leaf - 1, 1024 * leaf};
        std::erase_if(positions, [&](std::size_t p) { return p > n; });
        for (const std::size_t p : positions) {
            SCOPED_TRACE("position " + std::to_string(p));
            auto m = model;
            m.resize(p);
            ASSERT_NO_FATAL_FAILURE(same(v.take(p), m));
            const V tail = v.drop(p);
            ASSERT_NO_FATAL_FAILURE(same(tail, std::vector<T>(model.begin() + p, model.end())));
            // Slices put back together, both ways round.
            ASSERT_NO_FATAL_FAILURE(same(v.take(p) + tail, model));
            // Putting the tail first is a rotation that brings element p to the front.
            auto rotated = model;
            std::rotate(rotated.begin(), rotated.begin() + p, rotated.end());
            ASSERT_NO_FATAL_FAILURE(same(tail + v.take(p), rotated));
            m = model;
            m.insert(m.begin() + p, T(-1));
            ASSERT_NO_FATAL_FAILURE(same(v.insert(p, T(-1)), m));
            // Erasing and setting need an element at p, so the end position is excluded.
            if (p < n) {
                m = model;
                m.erase(m.begin() + p);
                ASSERT_NO_FATAL_FAILURE(same(v.erase(p), m));
                m = model;
                m[p] = T(-2);
                ASSERT_NO_FATAL_FAILURE(same(v.set(p, T(-2)), m));
                // A run of leaf + 3 elements is longer than a leaf, so it cannot fit inside one;
                // near the end it is cut short at n.
                const std::size_t last = std::min(n, p + leaf + 3);
                m = model;
                m.erase(m.begin() + p, m.begin() + last);
                ASSERT_NO_FATAL_FAILURE(same(v.erase(p, last), m));
            }
        }
        // Concatenations with every other boundary size.
        for (const std::size_t k : sizes) {
            SCOPED_TRACE("joined with " + std::to_string(k));
            // Continues the numbering where the left side ends, so a correct join counts from 0 to
            // n + k - 1.
            const auto right = numbers(n, k);
            auto joined = model;
            joined.insert(joined.end(), right.begin(), right.end());
            ASSERT_NO_FATAL_FAILURE(same(v + V(right.begin(), right.end()), joined));
        }
    }
}

// Long random walks of concatenations, slices and inserts in the middle,
// which build trees with many relaxed nodes.
TYPED_TEST(boundary_test, random_splicing_matches_std_vector)
{
    using T = TypeParam;
    using V = flex_vector<T>;
    std::mt19937 g(77);
    std::vector<T> model;
    for (int i = 0; i < 5000; ++i) {
        model.emplace_back(i);
    }
    V v(model.begin(), model.end());
    // Draws from 0 to n inclusive, so that the end position, and with it empty slices, can come up
    // too.
    const auto at = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n)(g);
    };
    for (int step = 0; step < 600; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        switch (g() % 5) {
        case 0: { // cut a piece out and put it elsewhere
            const std::size_t a = at(model.size());
            const std::size_t b = std::min(model.size(), a + at(3000));
            const V piece = v.drop(a).take(b - a);
            const V rest = v.take(a) + v.drop(b);
            // The target is a position in what remains after the cut, so the model must erase the
            // piece before inserting it at c.
            const std::size_t c = at(rest.size());
            v = rest.take(c) + piece + rest.drop(c);
            // Copied out first, because the erase below destroys these elements in the model.
            std::vector<T> p(model.begin() + a, model.begin() + b);
            model.erase(model.begin() + a, model.begin() + b);
            model.insert(model.begin() + c, p.begin(), p.end());
            break;
        }
        case 1: { // insert in the middle
            const std::size_t i = at(model.size());
            v = v.insert(i, T(-step));
            model.insert(model.begin() + i, T(-step));
            break;
        }
        case 2: { // erase a run
            const std::size_t a = at(model.size());
            const std::size_t b = std::min(model.size(), a + at(70));
            // When a equals b the range is empty and the sequence must stay as it is.
            v = v.erase(a, b);
            model.erase(model.begin() + a, model.begin() + b);
            break;
        }
        case 3: { // grow by a copy of itself, bounded
            // Each such step can at most double the size, so this bound stops repeated doubling
            // from running away.
            if (model.size() < 20000) {
                v = v + v.take(at(model.size()));
                const auto copy = model;
                // The number of elements taken was drawn inside the expression above and is
                // recovered from the sizes: 5000 growing to 5700 means 700. The separate copy is
                // needed because a vector may not insert a range of its own elements.
                model.insert(model.end(), copy.begin(), copy.begin() + (v.size() - model.size()));
            }
            break;
        }
        default: { // push at both ends
            v = v.push_front(T(step)).push_back(T(step + 1));
            model.insert(model.begin(), T(step));
            model.push_back(T(step + 1));
        }
        }
        ASSERT_EQ(v.size(), model.size());
        // The size is checked at every step, the whole tree and its contents only at every tenth
        // to keep the walk fast.
        if (step % 10 == 0) {
            ASSERT_NO_FATAL_FAILURE(expect_sound_tree(v, model.size()));
            ASSERT_TRUE(std::equal(v.begin(), v.end(), model.begin()));
            // 97 shares no factor with the leaf sizes 8 and 32, so the samples do not keep landing
            // at the same offset.
            for (std::size_t i = 0; i < model.size(); i += 97) {
                ASSERT_EQ(v[i], model[i]);
            }
        }
    }
}

} // namespace
} // namespace osr::persist
