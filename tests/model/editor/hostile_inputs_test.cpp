// Selection actions with track numbers a hostile host can send: they select
// what lies inside the arrangement, without overflowing.

#include "osr/model/editor/selection_actions.hpp"
#include "osr/model/editor/selection_queries.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace osr::model {
namespace {

using namespace test;

TEST(hostile_inputs, time_ranges_with_far_away_tracks_select_the_tracks_inside)
{
    arrangement_builder b;
    b.add_tracks(3).add_section(section_n(1), 8.0);
    b.a.timeline.ids = b.a.timeline.ids.push_back(section_n(1));
    const auto state = state_for(b.a);
    const view_state view;
    // The distance between these two does not fit in 64 signed bits, so a plain subtraction of one
    // track number from the other would overflow.
    const auto lowest = std::numeric_limits<std::int64_t>::min();
    const auto highest = std::numeric_limits<std::int64_t>::max();
    // The extended cases grow from this selection, anchored on track 1. There the case's own
    // anchor does not count: extending to track 1 leaves track 1 alone whether the case says
    // lowest or highest, and extending to the lowest number gives tracks 0 and 1.
    const selection old =
        time_selection{tracks_of({track_n(1)}), at_seconds(state.items, 1.0),
                       at_seconds(state.items, 2.0), at_seconds(state.items, 1.0), 1};
    struct range_case
    {
        const char* name;
        std::int64_t anchor;
        std::int64_t track;
        bool extend;
        track_id_set tracks;
    };
    // Without extending, the range runs from the case's anchor to its track, cut to tracks 0 to 2:
    // lowest to 1 gives tracks 0 and 1, lowest to highest gives all three.
    const range_case cases[] = {
        {"lowest anchor", lowest, 1, false, tracks_of({track_n(0), track_n(1)})},
        {"lowest anchor, extended", lowest, 1, true, tracks_of({track_n(1)})},
        {"highest anchor, extended", highest, 1, true, tracks_of({track_n(1)})},
        {"lowest to highest", lowest, highest, false,
         tracks_of({track_n(0), track_n(1), track_n(2)})},
        {"both lowest, extended", lowest, lowest, true, tracks_of({track_n(0), track_n(1)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = update(cursor{},
                              select_time_range_action{c.anchor, c.track, seconds{1.0}, true,
                                                       seconds{3.0}, true, old, c.extend},
                              b.a, state, view);
        EXPECT_EQ(track_selection(s), c.tracks);
    }
}

} // namespace
} // namespace osr::model
