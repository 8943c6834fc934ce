/*
 * Exercises the timeline reducer: update takes a state, an action and an arrangement and returns a
 * new state, which the tests compare with the one they passed in. The sync tests call
 * sync_timeline_state directly with an old and a changed arrangement. A fixed seed makes states
 * comparable across calls, and some tests count generator outputs because each draw shifts the
 * choices that come after it. Tests that edit the builder do so before they build a state, since
 * the helpers read it when called.
 */
#include "osr/model/timeline/timeline_actions.hpp"

#include "builders.hpp"

#include <gtest/gtest.h>

namespace osr::model {
namespace {

using namespace testing;

// The form is a pure cycle 1, 2, 3, 1 with one way out of each section, so the section order does
// not depend on the seed; the region choices do. The arrangement's own timeline is {1, 2}, the
// length to which a sync can cut a grown state back.
struct reducer_fixture : ::testing::Test
{
    arrangement_builder b;
    reducer_fixture()
    {
        for (std::uint64_t n = 1; n <= 3; ++n) {
            b.add_section(n, 8,
                          {{1, make_lane({make_region(n * 10, 0, 1, 50.0f),
                                          make_region(n * 10 + 1, 4, 1, 50.0f)})}});
        }
        b.start(1, 100.0f).transition(1, 2, 100.0f).transition(2, 3, 100.0f);
        b.transition(3, 1, 100.0f);
        b.timeline({1, 2});
    }

    timeline_state initial() const { return initial_timeline(util::random_engine{11u}, b); }
    // d is a total length, not an amount to add: the two initial sections of 4 s are filled up to
    // 20 s, which gives five items.
    timeline_state expanded(seconds d = seconds{20.0}) const
    {
        return update(initial(), expand_timeline_action{d, {}}, b);
    }
};

TEST_F(reducer_fixture, expand_grows_the_timeline)
{
    const auto state = expanded();
    EXPECT_EQ(state.ids, ids_of({1, 2, 3, 1, 2}));
    EXPECT_EQ(state.items.size(), state.curr.size());
}

TEST_F(reducer_fixture, rechoose_on_an_empty_timeline_only_swaps_empty_lists)
{
    const auto state = initial_timeline(util::random_engine{}, b, {});
    EXPECT_EQ(update(state, rechoose_timeline_action{}, b), state);
}

TEST_F(reducer_fixture, rechoose_promotes_the_next_choices)
{
    // The old next choices become current and a new next list is drawn, which is why the generator
    // moves while the items stay. The second round shows that the freshly drawn list is promoted
    // in turn.
    const auto s0 = initial();
    const auto s1 = update(s0, rechoose_timeline_action{}, b);
    EXPECT_EQ(s1.curr, s0.next);
    EXPECT_EQ(s1.items, s0.items);
    const auto s2 = update(s1, rechoose_timeline_action{}, b);
    EXPECT_EQ(s2.curr, s1.next);
    EXPECT_NE(s1.generator, s0.generator);
}

TEST_F(reducer_fixture, a_set_generator_replays_the_same_expansion)
{
    const util::random_engine engine{123u};
    auto a = update(initial(), set_timeline_generator_action{engine}, b);
    auto c = update(expanded(), set_timeline_generator_action{engine}, b);
    // A sync can draw choices itself, so the engine is set again afterwards. Both states must hold
    // the same items at that point; otherwise the same outputs would go to different positions.
    c = update(c, sync_timeline_action{}, b);
    c = update(c, set_timeline_generator_action{engine}, b);
    a = update(a, expand_timeline_action{seconds{40.0}, {}}, b);
    c = update(c, expand_timeline_action{seconds{40.0}, {}}, b);
    EXPECT_EQ(a.ids, c.ids);
    EXPECT_EQ(a.curr, c.curr);
    EXPECT_EQ(a.next, c.next);
}

TEST_F(reducer_fixture, a_new_gesture_advances_the_generator)
{
    const auto s0 = initial();
    const auto s1 = update(s0, new_timeline_gesture_action{}, b);
    EXPECT_FALSE(s1.gesture.is_nil());
    // Four outputs go into one gesture id. In its text form, position 14 holds the version digit
    // and position 19 the variant digit.
    EXPECT_EQ(outputs_between(s0.generator, s1.generator), 4);
    const auto text = util::uuid_to_string(s1.gesture);
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(text[19], '8');
    const auto plain = update(s0, expand_timeline_action{seconds{60.0}, {}}, b);
    const auto after = update(s1, expand_timeline_action{seconds{60.0}, {}}, b);
    EXPECT_NE(plain.curr, after.curr);
}

TEST_F(reducer_fixture, reset_form_lets_a_complete_timeline_grow_again)
{
    // Section 3 now leads only to the end, written as section 0. The second form matters further
    // down: a form is started again on its end only if there are several.
    b.transition(3, 1, 0.0f).transition(3, 0, 100.0f);
    b.add_form(2);
    auto state = expanded(seconds{100.0});
    ASSERT_TRUE(state.done);
    const auto length = state.items.size();
    EXPECT_EQ(update(state, expand_timeline_action{seconds{200.0}, {}}, b), state);
    state = update(state, reset_timeline_form_action{}, b);
    EXPECT_FALSE(state.done);
    EXPECT_EQ(state.items.size(), length);
    // The continuation after the last item ends at once with this form...
    state = update(state, expand_timeline_action{seconds{200.0}, {}}, b);
    EXPECT_EQ(state.items.size(), length);
    // ...while a form change starts it afresh.
    state = update(state, reset_timeline_form_action{}, b);
    state = update(state, expand_timeline_action{seconds{200.0}, {false, true, false}}, b);
    EXPECT_GT(state.items.size(), length);
}

TEST_F(reducer_fixture, a_current_form_that_names_no_form_does_not_throw)
{
    b.a.current_form = fid(404);
    auto state = expanded();
    state = update(state, reset_timeline_form_action{}, b);
    // The id is kept as it is even though no form carries it; generation then treats the form as
    // empty and ends.
    EXPECT_EQ(state.form, fid(404));
    EXPECT_NO_THROW(state = update(state, expand_timeline_action{seconds{300.0}, {}}, b));
    EXPECT_TRUE(state.done);
    for (const auto& options : {timeline_generation_options{false, true, false},
                                timeline_generation_options{false, true, true},
                                timeline_generation_options{true, false, false}}) {
        auto s = update(state, reset_timeline_form_action{}, b);
        EXPECT_NO_THROW(s = update(s, expand_timeline_action{seconds{300.0}, options}, b));
    }
    auto fresh = initial_timeline(util::random_engine{}, b, {});
    EXPECT_NO_THROW(update(fresh, expand_timeline_action{seconds{30.0}, {}}, b));
    EXPECT_NO_THROW(sync_timeline_state(b, b, fresh));
}

TEST_F(reducer_fixture, sync_with_equal_arrangements_changes_nothing)
{
    // Takes away the only way out of section 3, so the form ends after 12 s and the state is done.
    // A sync that reset the form would clear that flag.
    b.transition(3, 1, 0.0f);
    auto state = expanded(seconds{100.0});
    ASSERT_TRUE(state.done);
    EXPECT_EQ(sync_timeline_state(b, b, state), state);
}

TEST_F(reducer_fixture, sync_ignores_what_the_items_are_not_built_from)
{
    const auto state = expanded();
    arrangement changed = b;
    changed.master_gain = 0.5f;
    changed.tracks = changed.tracks.update(tid(1), [](track t) {
        t.name = "renamed";
        return t;
    });
    EXPECT_EQ(sync_timeline_state(b, changed, state), state);
}

TEST_F(reducer_fixture, sync_after_a_region_edit_rebuilds_from_the_arrangement_timeline)
{
    arrangement changed = b;
    changed.sections = changed.sections.update(sid(2), [](section s) {
        s.regions = s.regions.set(tid(2), make_lane({make_region(99, 0, 1, 100.0f)}));
        return s;
    });

    auto grown = expanded();
    grown.done = true;
    const auto cut = sync_timeline_state(b, changed, grown);
    EXPECT_EQ(cut.ids, ids_of({1, 2}));
    EXPECT_EQ(cut.items.size(), 2u);
    EXPECT_FALSE(cut.done);
    EXPECT_EQ(cut.curr[0], grown.curr[0]);
    EXPECT_EQ(cut.form, grown.form);
    EXPECT_EQ(cut.gesture, grown.gesture);

    const auto state = initial();
    const auto synced = sync_timeline_state(b, changed, state);
    EXPECT_EQ(synced.curr[0], state.curr[0]);
    EXPECT_EQ(synced.next[0], state.next[0]);
    // The current choice of the changed item keeps its outcome and adds the
    // new region; the next choice is drawn afresh.
    EXPECT_EQ(synced.curr[1].regions, state.curr[1].regions.insert(rid(99)));
    EXPECT_EQ(synced.next[1].regions.count(rid(99)), 1u);
    // One output for region 99 in the current choice, then three for regions 20, 21 and 99 in the
    // next one. Item 0 draws nothing.
    EXPECT_EQ(outputs_between(state.generator, synced.generator), 1 + 3);
}

TEST_F(reducer_fixture, sync_after_a_form_edit_only_resets_the_form)
{
    auto state = expanded();
    // Neither value is what a form reset gives, so the sync has something to change. The equal
    // generator at the end shows that no choice was redrawn.
    state.done = true;
    state.form = fid(2);
    arrangement changed = b;
    changed.forms = changed.forms.update(fid(1), [](form f) {
        f.transition_probabilities = f.transition_probabilities.set({sid(1), sid(3)}, 10.0f);
        return f;
    });
    const auto synced = sync_timeline_state(b, changed, state);
    EXPECT_EQ(synced.form, fid(1));
    EXPECT_FALSE(synced.done);
    EXPECT_EQ(synced.items, state.items);
    EXPECT_EQ(synced.curr, state.curr);
    EXPECT_EQ(synced.generator, state.generator);
}

TEST_F(reducer_fixture, sync_keeps_a_state_that_already_shows_the_new_timeline)
{
    const auto state = initial();
    arrangement old_arrangement = b;
    // The old timeline differs from the new one, but the state already shows {1, 2}, so nothing is
    // rebuilt.
    old_arrangement.timeline.ids = ids_of({3});
    EXPECT_EQ(sync_timeline_state(old_arrangement, b, state), state);
    // A timeline the state does not show yet is taken over.
    arrangement longer = b;
    longer.timeline.ids = ids_of({1, 2, 3});
    const auto synced = sync_timeline_state(b, longer, state);
    EXPECT_EQ(synced.ids, ids_of({1, 2, 3}));
    EXPECT_EQ(synced.curr.take(2), state.curr);
}

TEST_F(reducer_fixture, a_valueless_action_is_reported)
{
    // Its conversion throws while emplace builds the new alternative, after the old one has been
    // destroyed, which leaves the variant without a value.
    struct bomb
    {
        operator set_timeline_generator_action() const { throw 1; }
    };
    timeline_state_action action;
    try {
        action.emplace<set_timeline_generator_action>(bomb{});
    } catch (int) {
    }
    ASSERT_TRUE(action.valueless_by_exception());
    EXPECT_THROW(update(initial(), action, b), std::bad_variant_access);
}

} // namespace
} // namespace osr::model
