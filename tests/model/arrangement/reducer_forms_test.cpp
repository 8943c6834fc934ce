/*
 * Checks how update handles form actions, and briefly the master chain and multi-track actions
 * that pass through the same reducer. Forms live in a table, an order vector and the current_form
 * id, and the tests watch that the three stay in step. Each update returns a new arrangement, so
 * the one before it serves as the expected state or as the source of ids.
 */
#include "builders.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace osr::model {
namespace {

using testing::make_arrangement;

arrangement with_forms(std::size_t n)
{
    auto a = make_arrangement(0, 1);
    // The builder already supplies one form, so the loop adds n - 1 more. They go to the end of
    // the order, and the first form stays current.
    for (std::size_t k = 1; k < n; ++k) {
        a = update(a, add_form_action{});
    }
    return a;
}

TEST(reducer_forms, add_form_names_and_keeps_current)
{
    const auto a = with_forms(1);
    auto drawn = a.generator;
    drawn.discard(4);
    // Position 0 puts the new form in front, yet the current form stays the one selected before.
    const auto b = update(a, add_form_action{0});
    EXPECT_EQ(b.generator, drawn);
    ASSERT_EQ(b.form_order.size(), 2u);
    EXPECT_EQ(b.forms.at(b.form_order[0]).name, "form 002");
    EXPECT_EQ(b.current_form, a.current_form);

    arrangement empty;
    EXPECT_EQ(update(empty, add_form_action{}).forms.begin()->name, "form 001");
}

TEST(reducer_forms, delete_form)
{
    const auto one = with_forms(1);
    // The last remaining form cannot be deleted, so there is always one left for current_form to
    // name.
    EXPECT_EQ(update(one, delete_form_action{one.current_form}), one);

    auto a = with_forms(2); // F1 current, F2
    const auto f1 = a.form_order[0];
    const auto f2 = a.form_order[1];
    auto b = update(a, delete_form_action{f1});
    // Deleting the current form has to select another, or current_form would name a missing row.
    // Here the following form takes over.
    EXPECT_EQ(b.current_form, f2);
    EXPECT_EQ(b.form_order, (persist::flex_vector<uuid_for<form>>{f2}));
    EXPECT_EQ(b.forms.count(f1), 0u);

    // The current form is now last and has no follower, so the one before it is selected.
    a.current_form = f2;
    b = update(a, delete_form_action{f2});
    EXPECT_EQ(b.current_form, f1);
    EXPECT_EQ(update(a, delete_form_action{uuid_for<form>{4, 4}}), a);
}

TEST(reducer_forms, select_form_ignores_unknown_forms)
{
    const auto a = with_forms(2);
    EXPECT_EQ(update(a, select_form_action{a.form_order[1]}).current_form, a.form_order[1]);
    EXPECT_EQ(update(a, select_form_action{uuid_for<form>{4, 4}}), a);
}

TEST(reducer_forms, duplicate_current_form)
{
    auto a = with_forms(3);
    const auto source = a.current_form;
    // Gives the source a transition to the end of the form, so that comparing the copied
    // transitions has something to compare.
    a = update(
        a, current_form_action{change_section_probability_action{{a.section_order[0], {}}, 60.0f}});
    const auto b = update(a, duplicate_current_form_action{});
    ASSERT_EQ(b.form_order.size(), 4u);
    // The copy goes directly behind its source and becomes the current form.
    EXPECT_EQ(b.form_order[0], source);
    EXPECT_EQ(b.form_order[1], b.current_form);
    const auto& copy = b.forms.at(b.current_form);
    EXPECT_EQ(copy.name, "form 004"); // 002 and 003 are taken
    EXPECT_EQ(copy.start_probabilities, a.forms.at(source).start_probabilities);
    EXPECT_EQ(copy.transition_probabilities, a.forms.at(source).transition_probabilities);

    auto missing = a;
    missing.current_form = uuid_for<form>{4, 4};
    // Duplicating needs an existing source, so a dangling current_form throws here, whereas
    // selecting or deleting an unknown form is ignored.
    EXPECT_THROW(update(missing, duplicate_current_form_action{}), std::out_of_range);
}

TEST(reducer_forms, form_outside_the_order_is_duplicated_to_the_end)
{
    auto a = with_forms(2);
    a.form_order = a.form_order.take(1);
    // The table need not iterate in the order of form_order, so this picks whichever of the two
    // forms is no longer listed.
    a.current_form = (a.forms.begin()->id == a.form_order[0]) ? std::next(a.forms.begin())->id
                                                              : a.forms.begin()->id;
    const auto b = update(a, duplicate_current_form_action{});
    // The source has no position for the copy to follow, so the copy is appended.
    EXPECT_EQ(b.form_order.back(), b.current_form);
}

TEST(reducer_forms, form_actions_on_missing_forms_keep_the_order_in_step)
{
    auto a = with_forms(1);
    const uuid_for<form> ghost{4, 4};
    // Unlike track and section pairs, a form action on an unknown id creates the form. Its id must
    // then be added to the order too, or the form would exist without being listed.
    const auto b = update(a, specific_form_action{ghost, change_form_name_action{"Ghost"}});
    EXPECT_EQ(b.forms.at(ghost).name, "Ghost");
    EXPECT_EQ(b.form_order.size(), b.forms.size());
    EXPECT_EQ(b.form_order.back(), ghost);

    // The form exists by now, so a second action must not list it again.
    const auto c = update(b, specific_form_action{ghost, change_form_name_action{"Again"}});
    EXPECT_EQ(c.form_order.size(), c.forms.size());

    // A current_form without a row takes the same path: the action creates the form and lists it.
    a.current_form = ghost;
    const auto d = update(a, current_form_action{change_form_name_action{"Now"}});
    EXPECT_EQ(d.forms.at(ghost).name, "Now");
    EXPECT_EQ(d.form_order.size(), d.forms.size());
}

TEST(reducer_forms, chain_action)
{
    const auto a = with_forms(1);
    const auto b = update(a, device::set_limiter_param_action{device::limiter_param_id::punchy, 1});
    EXPECT_EQ(b.master_chain.limiter.values.at(device::limiter_param_id::punchy), 1.0);
    // The action touches only the limiter, and the rest of the chain is carried over.
    EXPECT_EQ(b.master_chain.equaliser, a.master_chain.equaliser);
}

TEST(reducer_forms, multi_track_alternatives)
{
    const auto a = make_arrangement(3, 0);
    persist::set<uuid_for<track>> selection;
    selection = selection.insert(a.track_order[1]);
    // Track 0 is the reference and changes without being selected, track 1 changes as the
    // selection, and track 2 keeps its gain of 1.
    const auto b = update(a, arrangement_track_selection_action{a.track_order[0], selection,
                                                                change_gain_action{0.5f}});
    EXPECT_EQ(b.tracks.at(a.track_order[0]).gain, 0.5f);
    EXPECT_EQ(b.tracks.at(a.track_order[1]).gain, 0.5f);
    EXPECT_EQ(b.tracks.at(a.track_order[2]).gain, 1.0f);
    const auto c =
        update(a, arrangement_track_all_action{a.track_order[0], change_name_action{"same"}});
    for (const auto& t : c.tracks) {
        EXPECT_EQ(t.name, "same");
    }
}

} // namespace
} // namespace osr::model
