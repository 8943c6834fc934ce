#pragma once

// Checks of a sequence's tree: the sizes, tables and bounds of every node and
// the balance of the whole.

#include "osr/persist/detail/rrb.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace osr::persist::test_trees {


// Checks the sizes, tables and bounds of a subtree and returns its size.
template <class T = int> std::size_t checked_size(const detail::rrb_node* n, unsigned height)
{
    using impl = detail::rrb<T>;
    EXPECT_EQ(n->height, height);
    if (height == 0) {
        EXPECT_GE(n->count, 1u);
        EXPECT_LE(n->count, n->capacity);
        EXPECT_LE(n->capacity, impl::leaf_capacity);
        return n->count;
    }
    EXPECT_GE(n->count, 1u);
    EXPECT_LE(n->count, impl::branches);
    std::size_t total = 0;
    for (unsigned k = 0; k < n->count; ++k) {
        const std::size_t s = checked_size<T>(impl::kids(n)[k], height - 1);
        EXPECT_LE(s, impl::full_size(height - 1));
        if (!n->relaxed && k + 1u < n->count) {
            EXPECT_EQ(s, impl::full_size(height - 1)) << "regular node with a short child";
        }
        total += s;
        if (n->relaxed) {
            EXPECT_EQ(impl::sizes(n)[k], total);
        }
    }
    return total;
}

// The tree of v holds `expected` elements and keeps its invariants.
template <class V> void expect_sound_tree(const V& v, std::size_t expected)
{
    using T = typename V::value_type;
    using impl = detail::rrb<T>;
    const auto& t = v.detail_tree();
    ASSERT_EQ(t.size, expected);
    if (expected == 0) {
        ASSERT_EQ(t.root, nullptr);
        ASSERT_EQ(t.tail, nullptr);
        return;
    }
    ASSERT_NE(t.tail, nullptr);
    ASSERT_GE(t.tail->count, 1u);
    ASSERT_LE(t.tail->count, t.tail->capacity);
    const std::size_t in_tree = t.root ? checked_size<T>(t.root, t.root->height) : 0;
    ASSERT_EQ(in_tree + t.tail->count, expected);
    if (t.root && t.root->height > 0) {
        EXPECT_GE(t.root->count, 2u) << "a root with one child";
        // Rebalancing keeps nodes nearly full: no more than one level above
        // the least height for the size.
        unsigned least = 0;
        while (impl::full_size(least) < in_tree) {
            ++least;
        }
        EXPECT_LE(t.root->height, least + 1);
    }
}

} // namespace osr::persist::test_trees
