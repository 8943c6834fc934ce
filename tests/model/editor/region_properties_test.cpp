/*
 * Checks edits to the probability, gain, fades and group numbers of selected regions. An edit
 * takes an arrangement and an editor and returns a pair of both, so a test that expects no change
 * compares the result with the untouched f.a and f.e. The fixture puts known values into section
 * X, the edit gets its selection from an action or from the editor, and at() reads the regions
 * back from the returned arrangement.
 */
#include "osr/model/editor/region_properties.hpp"

#include "edit_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace osr::model {
namespace {

using namespace test;

// The inverse of gain_of_db up to float rounding, which is why decibels are compared with a
// tolerance of 1e-4. A gain of 0 would give minus infinity here.
double db(float gain)
{
    return 20.0 * std::log10(static_cast<double>(gain));
}

float gain_of_db(double value)
{
    return static_cast<float>(std::pow(10.0, value / 20.0));
}

// Track 0 of X holds three regions, track 1 of X one more; the first two of
// track 0 are selected.
struct property_fixture : edit_fixture
{
    property_fixture(float p0 = 50.0f, float p1 = 90.0f, float g0 = 1.0f, float g1 = 1.0f)
    {
        auto r0 = make_region(region_n(10), 0.0, 0.25, 0.1, 0.1);
        auto r1 = make_region(region_n(11), 1.0, 0.25, 0.0, 0.1);
        // The control: it is outside the selection, so an edit that reaches too far shows up in
        // it.
        auto r2 = make_region(region_n(12), 2.0, 0.25);
        r0.probability = p0;
        r1.probability = p1;
        r0.gain = g0;
        r1.gain = g1;
        auto other = make_region(region_n(13), 0.0, 0.25);
        a.sections = a.sections.update(x, [&](section s) {
            s.regions = s.regions.set(t0, lane_from({r0, r1, r2})).set(t1, lane_from({other}));
            return s;
        });
        refresh();
        // selected() builds its picks from `a`, so the lanes must be filled before this line.
        e.selection = selected();
    }

    timeline_pick pick(std::size_t index) const { return pick_of(a, items(), 0, 0, index); }
    region_selection selected() const { return picks({pick(0), pick(1)}); }
    const region& at(const arrangement& arr, std::size_t index) const
    {
        return lane_of(arr, x, t0).at(index);
    }

    // Stores the numbers as given, without a range check, so a test can plant values such as -5 or
    // 600. A nil `on` means track 0.
    void set_groups(std::initializer_list<std::pair<std::size_t, int>> groups,
                    uuid_for<track> on = {})
    {
        const auto t = on.is_nil() ? t0 : on;
        a.sections = a.sections.update(x, [&](section s) {
            s.regions = s.regions.update(t, [&](lane l) {
                for (const auto& [i, g] : groups) {
                    l = l.update(i, [&](region r) {
                        r.group.value = g;
                        return r;
                    });
                }
                return l;
            });
            return s;
        });
    }
};

TEST(region_properties, probability_drags_move_every_region_by_the_same_amount)
{
    property_fixture f;
    // Dragging region 0 from 50 to 70 adds 20 to both selected regions; region 1 would reach 110
    // and is held at 100.
    const auto [a, e] = drag_region_probability(
        f.a, f.e, drag_region_probability_action{70.0f, false, f.pick(0), f.selected()});
    EXPECT_EQ(f.at(a, 0).probability, 70.0f);
    EXPECT_EQ(f.at(a, 1).probability, 100.0f);
    EXPECT_EQ(f.at(a, 2).probability, 100.0f); // not selected, as it was
    EXPECT_EQ(e, f.e);
    // With the reset flag set, the 0 passed as the new value is ignored and 100 is stored.
    const auto reset =
        drag_region_probability(f.a, f.e,
                                drag_region_probability_action{0.0f, true, f.pick(0), f.selected()})
            .first;
    EXPECT_EQ(f.at(reset, 0).probability, 100.0f);
    EXPECT_EQ(f.at(reset, 1).probability, 100.0f);
}

TEST(region_properties, gain_drags_in_decibels)
{
    property_fixture f(50, 90, gain_of_db(-28.0), gain_of_db(28.0));
    // From -28 to -22 dB is a rise of 6 dB. Region 1 would go from 28 to 34 dB and is held at the
    // ceiling of 30.
    const auto [a, e] = drag_region_gain(
        f.a, f.e, drag_region_gain_action{gain_of_db(-22.0), false, f.pick(0), f.selected()});
    EXPECT_NEAR(db(f.at(a, 0).gain), -22.0, 1e-4);
    EXPECT_NEAR(db(f.at(a, 1).gain), 30.0, 1e-4);
    const auto reset =
        drag_region_gain(f.a, f.e, drag_region_gain_action{0.5f, true, f.pick(0), f.selected()})
            .first;
    EXPECT_EQ(f.at(reset, 0).gain, 1.0f);
    EXPECT_EQ(f.at(reset, 1).gain, 1.0f);
}

TEST(region_properties, a_gain_drag_from_silence_stays_finite)
{
    // The dragged region at gain 0 counts as -30 dB: dragged to -24 dB, the
    // other region (0 dB) rises by 6 dB.
    property_fixture f(50, 90, 0.0f, 1.0f);
    const auto [a, e] = drag_region_gain(
        f.a, f.e, drag_region_gain_action{gain_of_db(-24.0), false, f.pick(0), f.selected()});
    EXPECT_NEAR(db(f.at(a, 0).gain), -24.0, 1e-4);
    EXPECT_NEAR(db(f.at(a, 1).gain), 6.0, 1e-4);
    // To gain 0 itself: the floor.
    const auto to_zero =
        drag_region_gain(f.a, f.e, drag_region_gain_action{0.0f, false, f.pick(1), f.selected()})
            .first;
    // Region 0 starts at gain 0, whose logarithm is not finite; without the floor an infinity or
    // NaN could end up here.
    EXPECT_TRUE(std::isfinite(f.at(to_zero, 0).gain));
    EXPECT_NEAR(db(f.at(to_zero, 1).gain), -30.0, 1e-4);
    // Values that are not finite change nothing.
    for (const float bad : {NAN, INFINITY}) {
        // The change is shared by the selected regions, so one NaN would spread to the others. The
        // whole edit is dropped instead.
        EXPECT_EQ(drag_region_gain(f.a, f.e,
                                   drag_region_gain_action{bad, false, f.pick(0), f.selected()}),
                  std::pair(f.a, f.e));
        EXPECT_EQ(
            drag_region_probability(
                f.a, f.e, drag_region_probability_action{bad, false, f.pick(0), f.selected()}),
            std::pair(f.a, f.e));
    }
}

TEST(region_properties, fade_drags_stay_within_the_region_and_select_it)
{
    property_fixture f;
    // Differs from the action's selection, so the check below shows that the edit itself selects
    // the regions.
    f.e.selection = cursor{};
    // Moving from 1 s to 3 s would lengthen the 0.1 s fade to 2.1 s; it is held at the region's
    // length of 0.25 s.
    const auto [a, e] = drag_region_fade_in(
        f.a, f.e, drag_region_fade_in_action{seconds{1}, seconds{3}, false, f.selected()});
    EXPECT_EQ(f.at(a, 0).fade_in_duration, 0.25);
    EXPECT_EQ(e.selection, selection{f.selected()});
    // A fade-out grows the other way: 2 s to the right would take 0.1 s below zero, so it stops at
    // 0, while 0.05 s to the left gives 0.15 s.
    const auto out =
        drag_region_fade_out(
            f.a, f.e, drag_region_fade_out_action{seconds{1}, seconds{3}, false, f.selected()})
            .first;
    EXPECT_EQ(f.at(out, 0).fade_out_duration, 0.0);
    const auto in_back =
        drag_region_fade_out(
            f.a, f.e, drag_region_fade_out_action{seconds{1}, seconds{0.95}, false, f.selected()})
            .first;
    EXPECT_DOUBLE_EQ(f.at(in_back, 0).fade_out_duration, 0.15);
    const auto reset =
        drag_region_fade_in(f.a, f.e,
                            drag_region_fade_in_action{seconds{1}, seconds{3}, true, f.selected()})
            .first;
    EXPECT_EQ(f.at(reset, 0).fade_in_duration, 0.0);
    const auto nan = drag_region_fade_in(
        f.a, f.e, drag_region_fade_in_action{seconds{1}, seconds{NAN}, false, f.selected()});
    // f.e still holds the cursor, so a rejected drag does not select the regions either.
    EXPECT_EQ(nan, std::pair(f.a, f.e));
}

TEST(region_properties, groups_by_number_in_the_touched_sections)
{
    // g0 and g1 belong to the selected regions, g2 and other to unselected ones on tracks 0 and 1.
    // A number is the selection's own when neither g2 nor other has it. In the last case 1 and 2
    // are taken and -5 and 600 are no candidates, which leaves 3.
    struct
    {
        const char* name;
        int g0, g1, g2, other;
        int expected;
    } cases[] = {
        {"a shared group used elsewhere gives the first free number", 0, 3, 3, 0, 1},
        {"an own group unused elsewhere is kept", 0, 3, 0, 0, 3},
        {"the smallest such own group", 7, 3, 0, 0, 3},
        {"nothing used elsewhere at all", 0, 0, 0, 0, 1},
        {"numbers from documents outside 1..511 count as none", -5, 600, 1, 2, 3},
    };
    for (const auto& c : cases) {
        property_fixture f;
        f.set_groups({{0, c.g0}, {1, c.g1}, {2, c.g2}});
        f.set_groups({{0, c.other}}, f.t1);
        const auto [a, e] = group_selection(f.a, f.e);
        EXPECT_EQ(f.at(a, 0).group.value, c.expected) << c.name;
        EXPECT_EQ(f.at(a, 1).group.value, c.expected) << c.name;
    }
}

TEST(region_properties, regroups_keeping_shared_numbers_shared)
{
    property_fixture f;
    // Three selected regions in groups 2, 2 and 5; group 2 is also used by an
    // unselected region of the section, 3 and 5 by none.
    f.set_groups({{0, 2}, {1, 2}, {2, 5}});
    f.set_groups({{0, 2}}, f.t1);
    f.e.selection = picks({f.pick(0), f.pick(1), f.pick(2)});
    // Group 2 is taken elsewhere, so the search goes up from it to 3, and both regions that had 2
    // move together. Group 5 is the selection's own and is kept.
    const auto [a, e] = regroup_selection(f.a, f.e);
    EXPECT_EQ(f.at(a, 0).group.value, 3);
    EXPECT_EQ(f.at(a, 1).group.value, 3);
    EXPECT_EQ(f.at(a, 2).group.value, 5);

    // Numbers from documents outside 1..511: a search from 1.
    property_fixture g;
    g.set_groups({{0, 600}, {1, -5}});
    g.set_groups({{0, 1}}, g.t1);
    // 600 and -5 both count as no group, so the two regions share one new number: 1 is taken on
    // track 1, which gives 2.
    const auto regrouped = regroup_selection(g.a, g.e).first;
    EXPECT_EQ(g.at(regrouped, 0).group.value, 2);
    EXPECT_EQ(g.at(regrouped, 1).group.value, 2);
}

TEST(region_properties, no_free_group_fails_and_changes_nothing)
{
    property_fixture f;
    f.a.sections = f.a.sections.update(f.x, [&](section s) {
        lane crowd;
        // Uses up the whole range 1..511 on a track outside the selection, so no number is left to
        // hand out.
        for (int n = 1; n <= 511; ++n) {
            auto r = make_region(region_n(1000 + static_cast<std::uint64_t>(n)), n, 0.01);
            r.group.value = n;
            crowd = crowd.push_back(r);
        }
        s.regions = s.regions.set(f.t1, crowd);
        return s;
    });
    for (const auto& edit : {group_selection, regroup_selection}) {
        try {
            edit(f.a, f.e);
            FAIL();
        } catch (const std::runtime_error& err) {
            EXPECT_STREQ(err.what(), "no available group!");
        }
    }
}

TEST(region_properties, group_changes_and_other_selections)
{
    property_fixture f;
    const auto [a, e] = change_region_group_for_selection(
        f.a, f.e, change_region_group_for_selection_action{9, f.selected()});
    EXPECT_EQ(f.at(a, 0).group.value, 9);
    EXPECT_EQ(f.at(a, 1).group.value, 9);
    EXPECT_EQ(f.at(a, 2).group.value, 0);
    const selection ts = time_selection{tracks_of({f.t0}), f.p(0, 0), f.p(0, 4), {}, 0};
    // f.e still selects two regions, so the unchanged result shows that the action's own selection
    // decides, and that a time selection gives these edits no regions.
    EXPECT_EQ(change_region_group_for_selection(f.a, f.e, {9, ts}), std::pair(f.a, f.e));
    EXPECT_EQ(drag_region_gain(f.a, f.e, {2.0f, false, f.pick(0), ts}), std::pair(f.a, f.e));
    f.e.selection = cursor{};
    // Grouping has no action to carry a selection and goes by the editor's.
    EXPECT_EQ(group_selection(f.a, f.e), std::pair(f.a, f.e));
}

} // namespace
} // namespace osr::model
