/*
 * Pins down the default values of the model records, what takes part in comparing arrangements,
 * how a transition to the end of a form is keyed, and which region group numbers are accepted.
 * Other code relies on these defaults, for instance when a lookup finds no row.
 */
#include "osr/model/arrangement/records.hpp"

#include <gtest/gtest.h>

namespace osr::model {
namespace {

TEST(records, default_section)
{
    const section s;
    EXPECT_TRUE(s.id.is_nil());
    EXPECT_TRUE(s.name.empty());
    EXPECT_EQ(s.duration, 16.0);
    EXPECT_TRUE(s.regions.empty());
    // No value means that the section follows the arrangement's tempo and signature.
    EXPECT_FALSE(s.bpm.has_value());
    EXPECT_FALSE(s.signature.has_value());
}

TEST(records, default_track_shares_the_channel_list)
{
    const track t;
    EXPECT_TRUE(t.id.is_nil());
    EXPECT_EQ(t.gain, 1.0f);
    EXPECT_EQ(t.panning, 0.0f);
    EXPECT_EQ(t.audio_outputs, (persist::flex_vector<int>{0, 1}));
    EXPECT_EQ(t.audio_inputs, default_channels());
    // A lookup of a missing track yields the same default.
    EXPECT_EQ((persist::table<track>{}[uuid_for<track>{1, 2}]), t);
}

TEST(records, default_arrangement)
{
    const arrangement a;
    // The default generator has a fixed state, so two default arrangements compare equal.
    EXPECT_EQ(a.generator, util::random_engine{});
    EXPECT_EQ(a.meta.artist_name, "Unknown");
    EXPECT_EQ(a.meta.track_title, "Untitled");
    EXPECT_EQ(a.bpm, 120.0);
    EXPECT_EQ(a.signature, (signature{4, 4}));
    EXPECT_EQ(a.master_gain, 1.0f);
    EXPECT_TRUE(a.tracks.empty());
    EXPECT_TRUE(a.sections.empty());
    EXPECT_TRUE(a.forms.empty());
    EXPECT_TRUE(a.audio_files.empty());
}

TEST(records, arrangements_compare_every_member)
{
    const arrangement a;
    auto b = a;
    EXPECT_EQ(a, b);
    // One draw changes only the generator state, and that is enough to make the arrangements
    // differ. An update meant to change nothing must therefore not draw.
    b.generator();
    EXPECT_NE(a, b);
    b = a;
    b.master_chain.limiter.values =
        b.master_chain.limiter.values.set(device::limiter_param_id::attack, 1.0);
    EXPECT_NE(a, b);
}

TEST(records, nil_end_of_form_transition_is_an_ordinary_key)
{
    const uuid_for<section> s{7, 8};
    form f;
    // The key is a pair of sections, from and to. A nil second id stands for the end of the form
    // and is stored like other keys.
    f.transition_probabilities = f.transition_probabilities.set({s, {}}, 40.0f);
    EXPECT_EQ(f.transition_probabilities.at({s, {}}), 40.0f);
}

struct group_case
{
    std::int32_t value;
    std::int32_t sanitized;
};

class region_group_range : public ::testing::TestWithParam<group_case>
{
};

TEST_P(region_group_range, out_of_range_numbers_mean_no_group)
{
    EXPECT_EQ(sanitize_region_group(GetParam().value), GetParam().sanitized);
}

// Accepted numbers run from 0 to 511, with 0 meaning no group. Values outside become 0 and are not
// pulled to the nearest limit, so 512 gives 0 and not 511.
INSTANTIATE_TEST_SUITE_P(records, region_group_range,
                         ::testing::Values(group_case{0, 0}, group_case{1, 1}, group_case{511, 511},
                                           group_case{512, 0}, group_case{-1, 0},
                                           group_case{100000, 0}));

} // namespace
} // namespace osr::model
