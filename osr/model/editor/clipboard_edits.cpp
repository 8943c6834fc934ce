/*
 * Carries out split, copy, cut, paste and duplicate on an arrangement and its editor state. Copy
 * and cut store the whole arrangement, timeline and selection as a clipboard item; the regions are
 * extracted from that snapshot only when it is pasted. Paste, paste at a position and duplicate
 * all end in paste_clipboard_item, differing in where the item and the target position come from.
 * The state is passed by value and moved through, so positions are worked out before the values
 * they depend on are moved away.
 */
#include "osr/model/editor/clipboard_edits.hpp"

#include "osr/model/arrangement/names.hpp"
#include "osr/model/arrangement/visit.hpp"
#include "osr/model/editor/picks.hpp"
#include "osr/model/editor/place_regions.hpp"
#include "osr/model/editor/region_moves.hpp"
#include "osr/model/editor/selection_queries.hpp"
#include "osr/model/editor/time_edits.hpp"
#include "osr/model/editor/track_moves.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace osr::model {

namespace {

using detail::overloaded;
using result = std::pair<arrangement, editor>;

// What the selection would copy, under ids from `engine`.
regions_copy copy_of(const arrangement& a, const timeline_state& state, const selection& sel,
                     util::random_engine& engine)
{
    // A bare cursor copies nothing, and callers treat the empty result as nothing to do.
    return std::visit(overloaded{
                          [](const cursor&) { return regions_copy{}; },
                          [&](const time_selection& ts) { return copy_time(a, state, ts, engine); },
                          [&](const region_selection& r) { return copy_regions(a, r, engine); },
                      },
                      sel);
}

void add_to_clipboard(editor& e, clipboard_item item)
{
    e.clipboard = update(std::move(e.clipboard), add_to_clipboard_action{std::move(item)});
}

// An item given with the action wins over the clipboard's selected one. The result is a copy, so
// it outlives the editor being moved into the paste.
std::optional<clipboard_item> item_to_paste(const std::optional<clipboard_item>& given,
                                            const editor& e)
{
    return given ? given : current_clipboard_item(e.clipboard);
}

std::int64_t first_selected_track(const arrangement& a, const selection& sel)
{
    return track_selection_range(a.track_order, track_selection(sel)).first;
}

// Good for a single call: the operators move `a` and `e` out into their result.
struct clipboard_updater
{
    arrangement a;
    editor e;
    clipboard_time now;

    result unchanged() { return {std::move(a), std::move(e)}; }

    result operator()(const split_action& act)
    {
        // Splits only the track named by the action; the selection plays no part in choosing it.
        return split_at(std::move(a), std::move(e), track_id_set{}.insert(act.track), act.time,
                        act.unsnapped);
    }

    result operator()(const copy_action&)
    {
        util::random_engine engine = a.generator; // the arrangement's stays as it is
        // The regions extracted here are thrown away. They only show whether the selection holds
        // anything, so that an empty copy adds no clipboard entry.
        if (!copy_of(a, e.timeline, e.selection, engine).regions.empty()) {
            add_to_clipboard(e, clipboard_item{a, e.timeline, e.selection, now});
        }
        return unchanged();
    }

    result operator()(const cut_action&)
    {
        // `a` must not be moved into the cut: the clipboard item below needs the arrangement as it
        // was before, with the material still in it.
        auto cut = cut_selection(a, e.timeline, e.selection);
        if (!cut.regions.empty()) {
            add_to_clipboard(e, clipboard_item{a, e.timeline, e.selection, now});
        }
        // Taken over even when nothing was cut.
        e.selection = std::move(cut.selection);
        return {std::move(cut.arrangement), std::move(e)};
    }

    result operator()(const paste_action& act)
    {
        const auto item = item_to_paste(act.item, e);
        if (!item) {
            return unchanged();
        }
        // Pastes at the start of the current selection, from its first track.
        const seconds time = time_range(e.timeline.items, e.selection).first;
        const auto track = first_selected_track(a, e.selection);
        return paste_clipboard_item(std::move(a), std::move(e), *item, track, time);
    }

    result operator()(const duplicate_action&)
    {
        // The item is built for this one paste and never stored, so the clipboard stays as it is
        // and the time of copying is left at zero.
        const clipboard_item item{a, e.timeline, e.selection, clipboard_time{}};
        // The end of the selection is the target, so the duplicate follows its source: a selection
        // from 2 s to 5 s is placed again at 5 s, an offset of 3 s.
        const seconds time = time_range(e.timeline.items, e.selection).second;
        const auto track = first_selected_track(a, e.selection);
        return paste_clipboard_item(std::move(a), std::move(e), item, track, time);
    }

    result operator()(const paste_at_action& act)
    {
        const auto item = item_to_paste(act.item, e);
        if (!item) {
            return unchanged();
        }
        return paste_clipboard_item(std::move(a), std::move(e), *item, act.track_index, act.time);
    }
};

} // namespace

std::pair<arrangement, editor> paste_clipboard_item(arrangement a, editor e,
                                                    const clipboard_item& item,
                                                    std::int64_t track_index, seconds time)
{
    // Fresh identifiers are drawn from the target arrangement's generator, not the snapshot's, so
    // pasting one item twice does not repeat the same draws.
    auto copy = copy_of(item.arrangement, item.timeline, item.selection, a.generator);
    if (copy.regions.empty()) {
        return {std::move(a), std::move(e)};
    }
    const auto& source = item.timeline.items;
    const seconds s = time_range(source, item.selection).first;
    const std::int64_t first = first_selected_track(item.arrangement, item.selection);
    // Everything moves by one time offset and one track offset, which keeps the regions' positions
    // relative to each other. Material copied from 4 s and pasted at 10 s moves by 6 s.
    const seconds offset = time - s;
    // A target below the last track is limited to the position just after it: with 4 tracks, index
    // 9 and a source starting at track 1, the offset is 4 - 1 = 3. It is negative when pasting
    // further up.
    const std::int64_t track_offset =
        std::min(track_index, static_cast<std::int64_t>(a.track_order.size())) - first;
    auto [placed_a, placed] =
        place_regions(std::move(a), e, std::move(copy.regions), std::move(copy.picks),
                      item.timeline, offset, track_offset);
    // The selection moves to the pasted material and keeps the kind it had when copied. It is
    // worked out against the arrangement after placing, which holds the new regions.
    std::visit(
        overloaded{
            [](const cursor&) {},
            [&](const time_selection& ts) {
                const auto tracks = move_track_selection(placed_a, ts.tracks, track_offset);
                // Positions go through seconds because the offset is in seconds.
                const auto start =
                    time_pos::from_seconds(source, ts.start.to_seconds(source) + offset);
                const auto end = time_pos::from_seconds(source, ts.end.to_seconds(source) + offset);
                e.selection =
                    time_selection{tracks, start, end, start, find_first_track(placed_a, tracks)};
            },
            [&](const region_selection&) {
                e.selection =
                    fix_region_selection(placed_a, e.timeline.items, to_region_selection(placed));
            },
        },
        item.selection);
    return {std::move(placed_a), std::move(e)};
}

std::pair<arrangement, editor> update(arrangement a, editor e, edit_clipboard_action action,
                                      clipboard_time now)
{
    // `now` is passed in instead of read from a clock here, so the result depends on the arguments
    // alone.
    return std::visit(clipboard_updater{std::move(a), std::move(e), now}, action.value);
}

std::string describe(const edit_clipboard_action& action, const arrangement&)
{
    // Only the actions that carry their own position show numbers, for example "Split at 1.50s".
    return std::visit(
        overloaded{
            [](const split_action& act) {
                return fmt::format("Split at {:.2f}s", act.time.count());
            },
            [](const copy_action&) -> std::string { return "Copy current selection"; },
            [](const cut_action&) -> std::string { return "Cut timeline selection"; },
            [](const paste_action&) -> std::string { return "Paste clipboard item"; },
            [](const duplicate_action&) -> std::string { return "Duplicate"; },
            [](const paste_at_action& act) {
                return fmt::format("Paste clipboard at second {}, track {}", act.time.count(),
                                   act.track_index);
            },
        },
        action.value);
}

} // namespace osr::model
