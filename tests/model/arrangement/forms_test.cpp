/*
 * Checks the actions that edit a form's start and transition probabilities and a section's name
 * and length. Transitions live in a map keyed by a from and to pair of section identifiers, and a
 * default identifier may stand as the destination. update and the two copy functions return a new
 * value, so the tests compare results with the input or with exact entry counts. Grouping by
 * source section and the label texts are tested on small maps and tables built in place.
 */
#include "osr/model/arrangement/forms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace osr::model {
namespace {

const uuid_for<section> a_id{1, 8};
const uuid_for<section> b_id{2, 8};
const uuid_for<section> c_id{3, 8};

TEST(forms, start_probability_of_zero_stays_and_unknown_sections_are_added)
{
    form f;
    f = update(f, change_section_start_probability_action{a_id, 0.0f});
    f = update(f, change_section_start_probability_action{b_id, 12.0f});
    // Both identifiers were new to the form and both were added. The 0.0 entry counts as well,
    // since a probability of zero is stored and not treated as a removal.
    EXPECT_EQ(f.start_probabilities.size(), 2u);
    EXPECT_EQ(f.start_probabilities.at(a_id), 0.0f);
    f = update(f, change_section_probability_action{{a_id, {}}, 30.0f});
    EXPECT_EQ(f.transition_probabilities.at({a_id, {}}), 30.0f);
    f = update(f, change_form_name_action{"Chorus"});
    EXPECT_EQ(f.name, "Chorus");
}

TEST(forms, copy_transitions_from_source_without_transitions_changes_nothing)
{
    form f;
    f.transition_probabilities = {{{b_id, c_id}, 10.0f}};
    // Section a has no outgoing transitions, so nothing is copied and c gains no entries.
    EXPECT_EQ(copy_transitions_from(f, a_id, c_id), f);
}

TEST(forms, copy_transitions_from_maps_self_transition_to_source)
{
    form f;
    f.transition_probabilities = {{{a_id, a_id}, 50.0f}, {{a_id, {}}, 20.0f}, {{b_id, c_id}, 7.0f}};
    const auto g = copy_transitions_from(f, a_id, b_id);
    // Three entries plus two copies make five. The transition from a to itself becomes b to a, not
    // b to b, because only the source side of the key is replaced.
    EXPECT_EQ(g.transition_probabilities.size(), 5u);
    EXPECT_EQ(g.transition_probabilities.at({b_id, a_id}), 50.0f);
    EXPECT_EQ(g.transition_probabilities.at({b_id, {}}), 20.0f);
    EXPECT_EQ(g.transition_probabilities.at({b_id, c_id}), 7.0f); // kept
}

TEST(forms, copy_transitions_into_keeps_earlier_entries)
{
    form f;
    f.transition_probabilities = {{{c_id, a_id}, 30.0f}, {{a_id, a_id}, 50.0f}};
    const auto g = copy_transitions_into(f, a_id, b_id);
    // Here the destination side is replaced: c to a yields c to b, and a to a yields a to b. The
    // two originals stay, which gives four entries.
    EXPECT_EQ(g.transition_probabilities.size(), 4u);
    EXPECT_EQ(g.transition_probabilities.at({c_id, b_id}), 30.0f);
    EXPECT_EQ(g.transition_probabilities.at({a_id, b_id}), 50.0f);
    EXPECT_EQ(g.transition_probabilities.at({c_id, a_id}), 30.0f);
    EXPECT_EQ(g.transition_probabilities.at({a_id, a_id}), 50.0f);
}

TEST(forms, section_probabilities_keep_only_positive_entries)
{
    const persist::map<transition, float> t = {
        {{a_id, b_id}, 10.0f},
        {{a_id, {}}, 5.0f},
        {{a_id, c_id}, 0.0f},
        {{b_id, c_id}, -3.0f},
        {{c_id, a_id}, std::numeric_limits<float>::quiet_NaN()},
    };
    // An entry is kept only if it is above zero, which also drops NaN, since any ordered
    // comparison with NaN is false. The entries from b and c all fail, so those sections get no
    // group, and a keeps 10 and 5.
    const auto grouped = get_section_probabilities(t);
    EXPECT_EQ(grouped.size(), 1u);
    const auto& from_a = grouped.at(a_id);
    EXPECT_EQ(from_a.size(), 2u);
    EXPECT_EQ(from_a.at(b_id), 10.0f);
    EXPECT_EQ(from_a.at(uuid_for<section>{}), 5.0f);
}

TEST(forms, labels)
{
    section s;
    s.id = a_id;
    s.name = "Intro";
    // The table holds only section a, so a label that refers to b has to fall back to the text for
    // an invalid identifier.
    const persist::table<section> sections{s};
    EXPECT_EQ(describe(change_section_start_probability_action{b_id, 12.5f}, sections),
              "Change start probability of section 'Invalid section ID' to 12.50");
    EXPECT_EQ(describe(change_section_start_probability_action{a_id, 100.0f}, sections),
              "Change start probability of section 'Intro' to 100.00");
    // The destination is not looked up for the label, so b being absent from the table does not
    // matter here.
    EXPECT_EQ(describe(change_section_probability_action{{a_id, b_id}, 33.333f}, sections),
              "Change probability from section 'Intro' to another section to 33.33");
    EXPECT_EQ(describe(change_form_name_action{"B"}, sections), "Change form name to: B");
    EXPECT_EQ(describe(change_section_name_action{"Outro"}, s), "Change section name to: Outro");
    EXPECT_EQ(describe(change_section_duration_action{8.0}, s),
              "Change section 'Intro' length to 8.00 beats");
}

class section_duration : public ::testing::TestWithParam<double>
{
};

TEST_P(section_duration, unusable_lengths_are_ignored)
{
    section s;
    s.duration = 12.0;
    // The section starts at 12 beats, and a refused length must leave that value in place instead
    // of being clamped or reset.
    EXPECT_EQ(update(s, change_section_duration_action{GetParam()}).duration, 12.0);
}

// Zero and negative infinity are listed beside an ordinary negative length, and positive infinity
// and NaN because a plain check for values above zero would let infinity through.
INSTANTIATE_TEST_SUITE_P(forms, section_duration,
                         ::testing::Values(0.0, -4.0, std::numeric_limits<double>::infinity(),
                                           -std::numeric_limits<double>::infinity(),
                                           std::numeric_limits<double>::quiet_NaN()));

TEST(forms, usable_length_is_taken_unchecked_otherwise)
{
    section s;
    // There is no rounding up to a whole beat: any fraction such as 0.25 is kept exactly.
    EXPECT_EQ(update(s, change_section_duration_action{0.25}).duration, 0.25);
    EXPECT_EQ(update(s, change_section_name_action{"x"}).name, "x");
}

} // namespace
} // namespace osr::model
