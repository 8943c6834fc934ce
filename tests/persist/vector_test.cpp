#include "osr/persist/flex_vector.hpp"
#include "osr/persist/vector.hpp"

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

template <class V> void expect_same(const V& v, const std::vector<int>& model)
{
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

template <class V> std::vector<operation<V>> operations()
{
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
             const auto n = std::uniform_int_distribution<std::size_t>(0, m.size() / 4)(g);
             v = v.drop(n);
             m.erase(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(n));
         }},
        {"rotate",
         [](V& v, std::vector<int>& m, std::mt19937& g) {
             const auto n = std::uniform_int_distribution<std::size_t>(0, m.size())(g);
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
             v = v.take(at) + V(block.begin(), block.end()) + v.drop(at);
             m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
         }},
        {"split and rejoin",
         [](V& v, std::vector<int>& m, std::mt19937& g) {
             const auto n = std::uniform_int_distribution<std::size_t>(0, m.size())(g);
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
    expect_out_of_range([&] { (void)v.insert(4, 0); });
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

TEST(flex_vector, stays_balanced_under_every_operation)
{
    const auto ops = operations<flex_vector<int>>();
    std::mt19937 g(2024);
    flex_vector<int> v;
    std::vector<int> m;
    for (int step = 0; step < 4000; ++step) {
        ops[step < 1000 ? 0 : g() % ops.size()].apply(v, m, g);
        if (step % 20 == 0) {
            ASSERT_NO_FATAL_FAILURE(expect_sound_tree(v, m.size()));
            if (HasFailure()) {
                FAIL() << "at step " << step;
            }
        }
    }
}

// An element of about a region's size: eight to a leaf.
struct wide
{
    int value = 0;
    char padding[92] = {};
    wide() = default;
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
    static_assert(std::is_same_v<T, int> ? leaf == 32 : leaf == 8);
    const auto same = [](const V& v, const std::vector<T>& model) {
        ASSERT_NO_FATAL_FAILURE(expect_sound_tree(v, model.size()));
        ASSERT_TRUE(std::equal(v.begin(), v.end(), model.begin()));
        for (std::size_t i = 0; i < model.size(); i += 1 + model.size() / 64) {
            ASSERT_EQ(v[i], model[i]) << "index " << i;
        }
        if (!model.empty()) {
            ASSERT_EQ(v.back(), model.back());
        }
    };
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
        auto builder = V{}.transient();
        for (const auto& x : model) {
            builder.push_back(x);
        }
        const V v = std::move(builder).persistent();
        ASSERT_NO_FATAL_FAILURE(same(v, model));
        ASSERT_NO_FATAL_FAILURE(same(V(model.begin(), model.end()), model));
        if (n <= 32 * leaf + 1) {
            V pushed;
            for (const auto& x : model) {
                pushed = pushed.push_back(x);
            }
            ASSERT_NO_FATAL_FAILURE(same(pushed, model));
            EXPECT_TRUE(pushed == v);
        }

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
            auto rotated = model;
            std::rotate(rotated.begin(), rotated.begin() + p, rotated.end());
            ASSERT_NO_FATAL_FAILURE(same(tail + v.take(p), rotated));
            m = model;
            m.insert(m.begin() + p, T(-1));
            ASSERT_NO_FATAL_FAILURE(same(v.insert(p, T(-1)), m));
            if (p < n) {
                m = model;
                m.erase(m.begin() + p);
                ASSERT_NO_FATAL_FAILURE(same(v.erase(p), m));
                m = model;
                m[p] = T(-2);
                ASSERT_NO_FATAL_FAILURE(same(v.set(p, T(-2)), m));
                const std::size_t last = std::min(n, p + leaf + 3);
                m = model;
                m.erase(m.begin() + p, m.begin() + last);
                ASSERT_NO_FATAL_FAILURE(same(v.erase(p, last), m));
            }
        }
        // Concatenations with every other boundary size.
        for (const std::size_t k : sizes) {
            SCOPED_TRACE("joined with " + std::to_string(k));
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
            const std::size_t c = at(rest.size());
            v = rest.take(c) + piece + rest.drop(c);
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
            v = v.erase(a, b);
            model.erase(model.begin() + a, model.begin() + b);
            break;
        }
        case 3: { // grow by a copy of itself, bounded
            if (model.size() < 20000) {
                v = v + v.take(at(model.size()));
                const auto copy = model;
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
        if (step % 10 == 0) {
            ASSERT_NO_FATAL_FAILURE(expect_sound_tree(v, model.size()));
            ASSERT_TRUE(std::equal(v.begin(), v.end(), model.begin()));
            for (std::size_t i = 0; i < model.size(); i += 97) {
                ASSERT_EQ(v[i], model[i]);
            }
        }
    }
}

TEST(flex_vector, converts_from_vector_sharing_its_tree)
{
    const vector<int> v{1, 2, 3};
    const flex_vector<int> f = v;
    EXPECT_EQ(f.identity(), v.identity());
    EXPECT_TRUE(f == (flex_vector<int>{1, 2, 3}));
}

TEST(sequence, updates_share_structure_and_equality_skips_it)
{
    // Elements count their comparisons: equality between versions that share
    // all but one path compares about one leaf.
    struct counted
    {
        int value;
        std::shared_ptr<int> comparisons;
        bool operator==(const counted& o) const
        {
            ++*comparisons;
            return value == o.value;
        }
    };
    auto comparisons = std::make_shared<int>(0);
    std::vector<counted> model;
    for (int i = 0; i < 100000; ++i) {
        model.push_back({i, comparisons});
    }
    const flex_vector<counted> a(model.begin(), model.end());
    const auto b = a.set(54321, counted{-1, comparisons});
    const auto c = b.set(54321, counted{54321, comparisons});
    *comparisons = 0;
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a == c);
    EXPECT_LT(*comparisons, 200);
    EXPECT_EQ(a.identity(), flex_vector<counted>(a).identity());
}

struct fragile
{
    static inline bool armed = false;
    int value;
    fragile(int v) : value(v) {}
    fragile(const fragile& o) : value(o.value)
    {
        if (armed && o.value == 13) {
            throw std::runtime_error("copy failed");
        }
    }
    bool operator==(const fragile&) const = default;
};

TEST(sequence, a_throwing_element_copy_leaves_the_old_value_intact)
{
    std::vector<fragile> model;
    for (int i = 0; i < 40; ++i) {
        model.emplace_back(i);
    }
    const flex_vector<fragile> v(model.begin(), model.end());
    fragile::armed = true;
    EXPECT_THROW((void)v.set(12, fragile(0)), std::runtime_error);
    EXPECT_THROW((void)v.insert(7, fragile(1)), std::runtime_error);
    EXPECT_THROW((void)v.erase(3), std::runtime_error);
    EXPECT_THROW((void)v.take(20), std::runtime_error);
    EXPECT_THROW((void)v.drop(2), std::runtime_error);
    fragile::armed = false;
    EXPECT_EQ(v.size(), 40u);
    EXPECT_TRUE(std::equal(v.begin(), v.end(), model.begin()));
}

TEST(sequence, holds_non_trivial_elements)
{
    flex_vector<std::string> v;
    for (int i = 0; i < 300; ++i) {
        v = v.insert(static_cast<std::size_t>(i / 2), "element number " + std::to_string(i));
    }
    const auto w = v.erase(10, 250);
    EXPECT_EQ(w.size(), 60u);
    EXPECT_EQ(v.size(), 300u);
    EXPECT_EQ(w[0], v[0]);
    EXPECT_EQ(w[10], v[250]);
}

} // namespace
} // namespace osr::persist
