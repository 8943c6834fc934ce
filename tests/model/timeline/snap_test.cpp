#include "osr/model/timeline/snap.hpp"

#include "builders.hpp"

#include <gtest/gtest.h>

namespace osr::model {
namespace {

using namespace testing;

TEST(timeline_grid_step, editor_grids_in_beats)
{
    const signature four{4, 4};
    const signature six_eight{6, 8};
    struct
    {
        signature sig;
        grid g;
        double beats;
    } cases[] = {
        {four, {1, {0, 0}}, 4.0},
        {four, {4, {0, 0}}, 1.0},
        {four, {8, {0, 0}}, 0.5},
        {four, {8, {2, 3}}, 0.5 * (2.0 / 3.0)},
        {six_eight, {8, {0, 0}}, 1.0},
        {four, {5, {0, 0}}, 1.0},
        {four, {6, {0, 0}}, 1.0},
        {four, {7, {0, 0}}, 0.5},
        {four, {100, {0, 0}}, 4.0 / 64},
        {four, {4, {3, 2}}, 1.5},
        {four, {8, {2, 1}}, 1.0},
        {four, {2, {2, 1}}, 4.0},
        {four, {0, {0, 0}}, 0.0},
        {four, {-3, {0, 0}}, 0.0},
        {{0, 4}, {4, {0, 0}}, 0.0},
        {{4, 0}, {4, {0, 0}}, 0.0},
        {four, {1 << 30, {0, 0}}, 4.0 / 64},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(detail::grid_step_beats(c.sig, c.g), c.beats)
            << c.sig.beats_per_bar << "/" << c.sig.beat_unit << " div " << c.g.div;
    }
}

// Section 1 (0-10 s, 20 beats), section 2 (10-14 s) with regions on track 1
// at beat 1.25 (0.5 s) and beat 7 (1 s, sounding until 14.5 s), and section
// 3 (14-18 s); all at 120 bpm in 4/4.
struct snapping : ::testing::Test
{
    arrangement_builder b;
    timeline_state state;
    const grid quarter{4, {0, 0}};
    const grid none{0, {0, 0}};
    const track_set track1 = track_set{}.insert(tid(1));

    snapping()
    {
        b.add_section(1, 20);
        b.add_section(2, 8, {{1, make_lane({make_region(1, 1.25, 0.5), make_region(2, 7, 1)})}});
        b.add_section(3, 8);
        state = initial_timeline(util::random_engine{}, b, ids_of({1, 2, 3}));
    }
};

TEST_F(snapping, an_empty_timeline_snaps_nothing)
{
    const auto empty = initial_timeline(util::random_engine{}, b, {});
    EXPECT_EQ(snap(quarter, empty, track1, seconds{3.3}), (snap_result{seconds{3.3}, {}}));
    EXPECT_EQ(snap_to_grid(empty, quarter, seconds{3.3}, std::nullopt),
              (snap_result{seconds{3.3}, {}}));
    EXPECT_FALSE(snap_objects(empty, track1, seconds{3.3}).has_target());
}

TEST_F(snapping, grid_lines_round_half_away_from_zero)
{
    struct
    {
        double t;
        double snapped;
        double beats;
    } cases[] = {{10.26, 10.5, 1}, {10.24, 10.0, 0}, {10.25, 10.5, 1}, {20.26, 20.5, 13}};
    for (const auto& c : cases) {
        const auto r = snap_to_grid(state, quarter, seconds{c.t}, std::nullopt);
        EXPECT_DOUBLE_EQ(r.time.count(), c.snapped) << c.t;
        const auto& line = std::get<grid_snap>(r.target);
        EXPECT_EQ(line.beats.count(), c.beats) << c.t;
    }
    EXPECT_EQ(
        std::get<grid_snap>(snap_to_grid(state, quarter, seconds{20.26}, {}).target).section_id,
        sid(3));
}

TEST_F(snapping, a_given_index_measures_in_that_item)
{
    const auto r = snap_to_grid(state, quarter, seconds{1.0}, 1);
    EXPECT_EQ(r.time.count(), 1.0);
    EXPECT_EQ(r.target, (snap_target{grid_snap{sid(2), audio::beats_t{-18}}}));
    try {
        snap_to_grid(state, quarter, seconds{1.0}, 3);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "index out of timeline");
    }
}

TEST_F(snapping, object_edges)
{
    // Without tracks only section edges count.
    EXPECT_EQ(snap_objects(state, {}, seconds{10.6}),
              (snap_result{seconds{10.0}, section_edge_snap{sid(2), snap_edge::begin}}));
    EXPECT_EQ(snap_objects(state, track1, seconds{10.6}),
              (snap_result{seconds{10.625}, region_edge_snap{rid(1), snap_edge::begin}}));
    EXPECT_EQ(snap_objects(state, track1, seconds{11.0}),
              (snap_result{seconds{11.125}, region_edge_snap{rid(1), snap_edge::end}}));
    EXPECT_EQ(snap_objects(state, {}, seconds{13.9}),
              (snap_result{seconds{14.0}, section_edge_snap{sid(2), snap_edge::end}}));
    // The first start attracts, the last end does not.
    EXPECT_EQ(snap_objects(state, {}, seconds{0.1}),
              (snap_result{seconds{0.0}, section_edge_snap{sid(1), snap_edge::begin}}));
    EXPECT_EQ(snap_objects(state, {}, seconds{17.9}),
              (snap_result{seconds{14.0}, section_edge_snap{sid(3), snap_edge::begin}}));
    EXPECT_FALSE(snap_objects(state, {}, seconds{18.5}).has_target());
}

TEST_F(snapping, tails_of_earlier_sections_attract)
{
    const auto r = snap_objects(state, track1, seconds{14.45});
    EXPECT_DOUBLE_EQ(r.time.count(), 14.5);
    EXPECT_EQ(r.target, (snap_target{region_edge_snap{rid(2), snap_edge::end}}));
}

TEST_F(snapping, the_nearer_of_grid_and_objects)
{
    EXPECT_EQ(snap(quarter, state, track1, seconds{10.6}).target,
              (snap_target{region_edge_snap{rid(1), snap_edge::begin}}));
    EXPECT_EQ(snap(quarter, state, {}, seconds{10.6}).target,
              (snap_target{grid_snap{sid(2), audio::beats_t{1}}}));
    // Equally far: the grid line wins.
    EXPECT_EQ(snap(quarter, state, track1, seconds{10.5625}).target,
              (snap_target{grid_snap{sid(2), audio::beats_t{1}}}));
    EXPECT_EQ(snap(quarter, state, track1, seconds{10.6}, true), (snap_result{seconds{10.6}, {}}));
}

TEST_F(snapping, without_a_grid_objects_attract_within_a_step)
{
    EXPECT_EQ(snap(none, state, {}, seconds{10.3}),
              (snap_result{seconds{10.0}, section_edge_snap{sid(2), snap_edge::begin}}));
    EXPECT_EQ(snap(none, state, {}, seconds{5.0}), (snap_result{seconds{5.0}, {}}));
}

} // namespace
} // namespace osr::model
