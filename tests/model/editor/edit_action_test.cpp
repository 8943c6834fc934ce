#include "osr/model/editor/edit_action.hpp"

#include "osr/model/arrangement/labels.hpp"
#include "osr/model/arrangement/reducer.hpp"
#include "osr/model/editor/picks.hpp"
#include "osr/model/editor/region_edits.hpp"
#include "tests/support/log_capture.hpp"

#include "section_fixture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace osr::model {
namespace {

using namespace test;

struct dispatch_fixture : section_fixture
{
    audio_cache cache = test_cache();

    dispatch_fixture() : section_fixture({1, 2, 1})
    {
        lane(1, 0, {make_region(region_n(1), 1.0, 0.5)});
        refresh();
        e.view.pixels_per_s = 100.0;
        e.view.grid_division = grid{8, {0, 0}};
        e.player.loop_enabled = true;
        e.clipboard.items = e.clipboard.items.push_back(clipboard_item{});
    }

    std::pair<arrangement, editor> apply(edit_action act) const
    {
        return update(a, e, std::move(act), cache, fixed_time);
    }
};

TEST(edit_action, an_arrangement_action_keeps_the_editor_apart_from_its_sync)
{
    dispatch_fixture f;
    f.e.selection = cursor{tracks_of({f.t(0)}), f.p(2, 1), 0};
    const arrangement_action act = remove_timeline_item_action{0};
    const auto [a, e] = f.apply(edit_action{act});
    EXPECT_EQ(a, update(f.a, act));
    EXPECT_EQ(e.view, f.e.view);
    EXPECT_EQ(e.player, f.e.player);
    EXPECT_EQ(e.clipboard, f.e.clipboard);
    EXPECT_EQ(e.timeline.items.size(), 2u);
    // The selection followed the changed timeline.
    EXPECT_NE(e.selection, f.e.selection);
}

TEST(edit_action, each_family_reaches_its_reducer)
{
    dispatch_fixture f;
    const auto pick = pick_of(f.a, f.items(), 0, 0, 0);
    f.e.selection = picks({pick});
    const std::vector<edit_action> actions{
        arrangement_action{add_track_action{}},
        edit_regions_action{toggle_region_mute_selection_action{}},
        edit_selected_sections_action{change_selected_sections_bpm_action{90.0}},
        edit_selection_action{select_all_regions_on_current_timeline{}},
        edit_clipboard_action{copy_action{}},
        edit_tracks_action{duplicate_selected_tracks_action{}},
        edit_sections_action{add_new_section_action{false}},
        edit_timeline_action{connect_current_timeline_action{}},
    };
    for (std::size_t k = 0; k < actions.size(); ++k) {
        SCOPED_TRACE(k);
        const auto result = f.apply(actions[k]);
        // Equal inputs give equal results.
        EXPECT_EQ(f.apply(actions[k]), result);
        EXPECT_NE(result, std::pair(f.a, f.e)) << "the edit does something";
        // The editor is in step with the arrangement the edit made.
        EXPECT_EQ(result.second.timeline.ids, result.first.timeline.ids);
    }
    // The copy stamps the time point given.
    const auto copied = f.apply(edit_clipboard_action{copy_action{}}).second;
    EXPECT_EQ(copied.clipboard.items.back().copied_at, fixed_time);
    // The region family is given the cache: a decoded file is inserted.
    const auto inserted = f.apply(edit_regions_action{
        add_regions_action{persist::array<uuid_for<audio_file_tag>>{audio_n(2)}, 1, seconds{0.5}}});
    EXPECT_EQ(lane_of(inserted.first, section_n(1), f.t(1)).size(), 1u);
}

TEST(edit_action, an_edit_that_changes_the_items_refits_an_unchanged_selection)
{
    dispatch_fixture f;
    f.e.selection = cursor{tracks_of({f.t(0)}), f.p(2, 1), 0};
    // Removing item 1 leaves the selection as it was: the dispatcher finds its
    // section again, now at item 1.
    const auto [a, e] = f.apply(arrangement_action{remove_timeline_item_action{1}});
    EXPECT_EQ(std::get<cursor>(e.selection).time.index, 1u);
    // A family that sets the selection keeps its own.
    const auto [b, e2] =
        f.apply(edit_timeline_action{add_and_select_section_in_timeline_action{0, section_n(3)}});
    EXPECT_EQ(std::get<time_selection>(e2.selection).start.index, 0u);
}

TEST(edit_action, labels_come_from_the_families)
{
    dispatch_fixture f;
    const std::vector<edit_action> actions{
        arrangement_action{change_master_gain_action{0.5f}},
        edit_regions_action{group_selection_action{}},
        edit_selected_sections_action{delete_selected_sections_action{}},
        edit_selection_action{connect_selection_action{}},
        edit_clipboard_action{duplicate_action{}},
        edit_tracks_action{delete_selected_tracks_action{}},
        edit_sections_action{split_section_action{}},
        edit_timeline_action{connect_current_timeline_action{}},
    };
    const std::vector<std::string> labels{
        describe(arrangement_action{change_master_gain_action{0.5f}}, f.a),
        "Group selection",
        "Delete selected sections",
        "Connect selection to current form",
        "Duplicate",
        "Delete selected tracks",
        "Split section",
        "Connect current timeline",
    };
    for (std::size_t k = 0; k < actions.size(); ++k) {
        EXPECT_EQ(describe(actions[k], f.a), labels[k]);
    }
}

TEST(edit_action, failures_reach_the_caller)
{
    dispatch_fixture f;
    EXPECT_THROW(f.apply(edit_sections_action{reorder_sections_action{99, 0}}), std::runtime_error);
}

} // namespace
} // namespace osr::model
