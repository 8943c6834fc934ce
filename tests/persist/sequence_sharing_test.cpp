// What sequences share between values, and elements whose copies throw or
// own memory.
#include "osr/persist/flex_vector.hpp"
#include "osr/persist/vector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace osr::persist {
namespace {

// The conversion must keep the existing tree, which equal identities show, rather than copy the
// elements into a new one.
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
    // Restores the old value, so c equals a in content although the path to this element was
    // written anew.
    const auto c = b.set(54321, counted{54321, comparisons});
    *comparisons = 0;
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a == c);
    // The limit covers both comparisons together; walking all elements would take up to 100000 for
    // the equal pair alone.
    EXPECT_LT(*comparisons, 200);
    // Copying a sequence keeps its identity.
    EXPECT_EQ(a.identity(), flex_vector<counted>(a).identity());
}

struct fragile
{
    // Off while the model and the sequence are built, since both contain the value 13.
    static inline bool armed = false;
    int value;
    fragile(int v) : value(v) {}
    // Declaring the copy constructor leaves the type without a move constructor, so moving an
    // element copies it and can throw too.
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
    // Each edit below has to copy the element 13 on its way. The new elements hold 0 and 1, so the
    // exception comes from the existing contents.
    EXPECT_THROW((void)v.set(12, fragile(0)), std::runtime_error);
    EXPECT_THROW((void)v.insert(7, fragile(1)), std::runtime_error);
    EXPECT_THROW((void)v.erase(3), std::runtime_error);
    EXPECT_THROW((void)v.take(20), std::runtime_error);
    EXPECT_THROW((void)v.drop(2), std::runtime_error);
    // Disarmed before any further copies are made, as the flag is shared by all elements of the
    // type.
    fragile::armed = false;
    EXPECT_EQ(v.size(), 40u);
    EXPECT_TRUE(std::equal(v.begin(), v.end(), model.begin()));
}

TEST(sequence, holds_non_trivial_elements)
{
    flex_vector<std::string> v;
    for (int i = 0; i < 300; ++i) {
        // Inserts near the middle, at positions 0, 0, 1, 1, 2 and so on, so existing strings have
        // to move aside again and again.
        v = v.insert(static_cast<std::size_t>(i / 2), "element number " + std::to_string(i));
    }
    const auto w = v.erase(10, 250);
    EXPECT_EQ(w.size(), 60u);
    EXPECT_EQ(v.size(), 300u);
    EXPECT_EQ(w[0], v[0]);
    // 240 elements are gone, so what stood at 250 now follows directly after the first ten.
    EXPECT_EQ(w[10], v[250]);
}

} // namespace
} // namespace osr::persist
