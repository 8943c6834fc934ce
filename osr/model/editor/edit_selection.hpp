/*
 * Defines the edits that start from the selection: moving or deleting what it covers, and changing
 * what it covers. Most actions are empty or carry a single flag, because the alternative held by
 * the variant already says which edit is meant. Two of them can carry a selection of their own, so
 * they don't have to depend on the editor's. The wrapper at the end lets a caller pass an
 * alternative directly to the reducer or to the labelling function.
 */
#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/model/editor/editor.hpp"
#include "osr/model/editor/selection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace osr::model {

struct move_track_selection_action
{
    std::uint64_t position = 0; // in the track order
};

// A drag of `selection` from (from_time, from_track) to (to_time, to_track).
struct move_selection_action
{
    // The label is built from the difference of the two times, so they must share one origin.
    seconds from_time{};
    seconds to_time{};
    std::int64_t from_track = 0;
    std::int64_t to_track = 0;
    bool no_snap = false;
    bool copy = false;
    // The qualified name is needed because the member has the same name as its type.
    osr::model::selection selection;
};

// None: the editor's selection.
struct delete_selection_action
{
    // An empty optional differs from a present selection that covers nothing: only the former
    // falls back on the editor's.
    std::optional<osr::model::selection> selection;
};

struct select_all_regions_on_current_track
{
};

struct select_all_regions_on_current_track_from_current_timeline_action
{
};

struct select_all_regions_in_current_section
{
};

struct select_all_regions_on_current_timeline
{
};

struct select_to_timeline_start
{
};

struct select_to_timeline_end
{
};

// Each direction is a type of its own, so the variant's alternative alone tells them apart and no
// direction field is needed.
struct selection_move_up_action
{
    bool extend = false;
};

struct selection_move_down_action
{
    bool extend = false;
};

struct selection_move_previous_action
{
    bool extend = false;
};

struct selection_move_next_action
{
    bool extend = false;
};

struct connect_selection_action
{
};

using edit_selection_action_variant =
    std::variant<move_track_selection_action,                                      // 0
                 move_selection_action,                                            // 1
                 delete_selection_action,                                          // 2
                 select_all_regions_on_current_track,                              // 3
                 select_all_regions_on_current_track_from_current_timeline_action, // 4
                 select_all_regions_in_current_section,                            // 5
                 select_all_regions_on_current_timeline,                           // 6
                 select_to_timeline_start,                                         // 7
                 select_to_timeline_end,                                           // 8
                 selection_move_up_action,                                         // 9
                 selection_move_down_action,                                       // 10
                 selection_move_previous_action,                                   // 11
                 selection_move_next_action,                                       // 12
                 connect_selection_action                                          // 13
                 >;

// An edit made on or through the selection. Converts implicitly from any of
// its alternatives.
struct edit_selection_action
{
    // The numbers beside the alternatives are their indices in the variant; inserting one in the
    // middle shifts those after it.
    edit_selection_action_variant value;

    // Holds the first alternative, a track move to position 0, and not an empty state.
    edit_selection_action() = default;

    // Without the constraint, a non-const action being copied would match this template better
    // than the copy constructor.
    template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, edit_selection_action> &&
             std::is_constructible_v<edit_selection_action_variant, T&&>)
        edit_selection_action(T&& alternative)
        : value(std::forward<T>(alternative))
    {
    }
};

// Throws std::runtime_error "bad region pick!!!" when a deleted pick's lane
// no longer holds its region, std::bad_variant_access for a valueless action.
std::pair<arrangement, editor> update(arrangement a, editor e, edit_selection_action action);

// Depends on the action alone; the arrangement is accepted so that the families share one
// signature and isn't read.
std::string describe(const edit_selection_action& action, const arrangement& a);

} // namespace osr::model
