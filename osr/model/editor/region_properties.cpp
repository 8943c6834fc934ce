/*
 * Changes the group, probability, gain or fade lengths of picked regions, taking the arrangement
 * and editor by value and returning the results. The public functions pass through
 * on_region_selection, which hands both back unchanged for a cursor or a time selection. Property
 * edits hand change_each a function that turns a region into a reducer action, and change_each
 * computes all new regions before it writes any. Grouping instead collects the numbers taken by
 * unselected regions, then writes region by region with set_group, each write building on the
 * arrangement left by the one before.
 */
#include "osr/model/editor/region_properties.hpp"

#include "osr/model/arrangement/reducer.hpp"
#include "osr/model/editor/edit_utilities.hpp"
#include "osr/model/editor/picks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_set>
#include <vector>

namespace osr::model {

namespace {

using result = std::pair<arrangement, editor>;

// Besides limiting the result of a gain drag, this is the level from which floored_db reads
// quieter regions, so a silent region can still be dragged up.
constexpr float min_gain = 0.031622775f; // -30 dB
constexpr float max_gain = 31.622776f;   // +30 dB

// The lane position of the region a pick names; std::out_of_range when its
// lane no longer holds it.
std::size_t position_of(const arrangement& a, const timeline_pick& p)
{
    const lane& l = a.sections.at(p.section_id).regions.at(p.track_id);
    const std::size_t k = detail::find_region_index(l, p);
    // The lane's size stands for "not found"; region_of and change_each index the lane with the
    // result, so it must not get past here.
    if (k == l.size()) {
        throw std::out_of_range("out of range");
    }
    return k;
}

// The reference points into the lane held by `a`, so read what is needed from it before `a` is
// moved or replaced, as the drags below do with their delta.
const region& region_of(const arrangement& a, const timeline_pick& p)
{
    return a.sections.at(p.section_id).regions.at(p.track_id)[position_of(a, p)];
}

// Visits each picked region once, in the table's order.
void for_each_region(const region_selection& sel,
                     const std::function<void(const timeline_pick&)>& visit)
{
    // A region whose section repeats in the timeline can be picked in several items. The first
    // pick in the table counts and later ones are dropped; without this a relative change would be
    // applied twice.
    std::unordered_set<uuid_for<region>, util::uuid_hash> seen;
    for (const auto& p : sel.regions) {
        if (seen.insert(p.region_id).second) {
            visit(p);
        }
    }
}

// Each picked region changed by the region reducer, once. A change moves no
// region, so every change reads the region as it was; the changes are then
// written lane by lane, each section and lane rewritten once.
arrangement change_each(arrangement a, const region_selection& sel,
                        const std::function<region_action(const region&)>& change)
{
    // The index stays valid until the writing because changes replace regions in place and never
    // insert, remove or reorder them.
    struct region_change
    {
        uuid_for<section> section_id;
        uuid_for<track> track_id;
        std::size_t index;
        region changed;
    };
    std::vector<region_change> changes;
    changes.reserve(sel.regions.size());
    for_each_region(sel, [&](const timeline_pick& p) {
        const std::size_t k = position_of(a, p);
        const region& r = a.sections.at(p.section_id).regions.at(p.track_id)[k];
        // `r` refers into `a`, which is not touched until this loop has ended, and the changed
        // region is stored as a value of its own.
        changes.push_back({p.section_id, p.track_id, k, update(r, change(r))});
    });
    // The lanes are sorted by their keys beside an index, so that the sort
    // moves no region.
    struct lane_key
    {
        uuid_for<section> section_id;
        uuid_for<track> track_id;
        std::uint32_t at;
    };
    std::vector<lane_key> order(changes.size());
    for (std::size_t k = 0; k < changes.size(); ++k) {
        order[k] = {changes[k].section_id, changes[k].track_id, static_cast<std::uint32_t>(k)};
    }
    // Entries of one lane may come in any order among themselves, since each writes its own index.
    // The sort only has to bring equal sections, and equal tracks within them, next to each other
    // for the loops below.
    std::sort(order.begin(), order.end(), [](const lane_key& x, const lane_key& y) {
        return std::tie(x.section_id, x.track_id) < std::tie(y.section_id, y.track_id);
    });
    // From here until the table is put back at the end, `a.sections` is moved from and must not be
    // read.
    auto sections = std::move(a.sections).transient();
    for (std::size_t c = 0; c < order.size();) {
        section s = sections.at(order[c].section_id);
        auto lanes = std::move(s.regions).transient();
        while (c < order.size() && order[c].section_id == s.id) {
            const auto track_id = order[c].track_id;
            auto l = lanes.at(track_id).transient();
            // The section is compared as well as the track, since the next section's first entry
            // may name the same track. With entries (A, X), (A, X), (B, X) the loop stops after
            // two, and (B, X) is written into B's own lane.
            for (; c < order.size() && order[c].section_id == s.id && order[c].track_id == track_id;
                 ++c) {
                auto& change = changes[order[c].at];
                l.set(change.index, std::move(change.changed));
            }
            lanes.set(track_id, std::move(l).persistent());
        }
        s.regions = std::move(lanes).persistent();
        sections.insert(std::move(s));
    }
    a.sections = std::move(sections).persistent();
    return a;
}

// A gain of 1 gives 0 dB, and a gain of 0 gives -30 dB instead of minus infinity, which would
// spoil the differences drag_region_gain takes.
double floored_db(float gain)
{
    const double g = gain >= min_gain ? gain : min_gain; // NaN reads as the floor
    return 20.0 * std::log10(g);
}

// Group numbers of the regions that are not selected, in every lane of the
// sections that hold a picked region.
std::set<int> used_groups(const arrangement& a, const region_selection& sel)
{
    std::unordered_set<uuid_for<region>, util::uuid_hash> selected;
    std::set<uuid_for<section>> sections;
    for (const auto& p : sel.regions) {
        selected.insert(p.region_id);
        sections.insert(p.section_id);
    }
    std::set<int> used;
    for (const auto& id : sections) {
        const section* s = a.sections.find(id);
        if (s == nullptr) {
            continue;
        }
        for (const auto& [track_id, regions] : s->regions) {
            for (const auto& r : regions) {
                if (selected.count(r.id) == 0) {
                    // Ungrouped regions add their number too, so the set is empty only when these
                    // sections hold no region outside the selection.
                    used.insert(sanitize_region_group(r.group.value));
                }
            }
        }
    }
    return used;
}

// Writes the number as given, without the region reducer. The position is looked up before the
// nested updates, which rebuild the lane, the section and the table around one region.
arrangement set_group(arrangement a, const timeline_pick& p, int value)
{
    const std::size_t k = position_of(a, p);
    a.sections = a.sections.update(p.section_id, [&](section s) {
        s.regions = s.regions.update(p.track_id, [&](const lane& l) {
            return l.update(k, [&](region r) {
                r.group.value = value;
                return r;
            });
        });
        return s;
    });
    return a;
}

// `f` gets a reference into `sel`, so `sel` must not be part of the `e` that is moved in.
template <class F> result on_region_selection(arrangement a, editor e, const selection& sel, F f)
{
    if (const auto* r = std::get_if<region_selection>(&sel)) {
        return f(std::move(a), std::move(e), *r);
    }
    return {std::move(a), std::move(e)};
}

} // namespace

// Works on the action's selection, not the editor's, and leaves the editor as it was.
std::pair<arrangement, editor>
change_region_group_for_selection(arrangement a, editor e,
                                  const change_region_group_for_selection_action& act)
{
    return on_region_selection(std::move(a), std::move(e), act.selection,
                               [&](arrangement a, editor e, const region_selection& sel) {
                                   a = change_each(std::move(a), sel, [&](const region&) {
                                       return region_action{change_region_group_action{act.group}};
                                   });
                                   return result{std::move(a), std::move(e)};
                               });
}

std::pair<arrangement, editor> drag_region_probability(arrangement a, editor e,
                                                       const drag_region_probability_action& act)
{
    // Refused before any region is touched, since a NaN would pass through std::clamp and be
    // handed on for each picked region.
    if (!std::isfinite(act.probability)) {
        return {std::move(a), std::move(e)};
    }
    return on_region_selection(
        std::move(a), std::move(e), act.selection,
        [&](arrangement a, editor e, const region_selection& sel) {
            // The dragged pick lands on the target and the others shift by the same amount. With
            // the pick at 40 dragged to 70, delta is 30: a region at 20 goes to 50, one at 90 is
            // held at 100. Dragging back from that result does not restore the lost difference.
            // The pick is looked up even for a reset.
            const float delta = act.probability - region_of(a, act.pick).probability;
            a = change_each(std::move(a), sel, [&](const region& r) {
                const float p =
                    act.reset ? 100.0f : std::clamp(r.probability + delta, 0.0f, 100.0f);
                return region_action{change_region_probability_action{p}};
            });
            return result{std::move(a), std::move(e)};
        });
}

std::pair<arrangement, editor> drag_region_gain(arrangement a, editor e,
                                                const drag_region_gain_action& act)
{
    if (!std::isfinite(act.gain)) {
        return {std::move(a), std::move(e)};
    }
    return on_region_selection(
        std::move(a), std::move(e), act.selection,
        [&](arrangement a, editor e, const region_selection& sel) {
            // The shift is equal in decibels, so gains keep their ratio until a limit is met.
            // Dragging the pick from 1 to 2 adds about 6 dB: a region at 0.5 goes to 1, and one at
            // 0 starts from -30 dB and ends near 0.063.
            const double delta = floored_db(act.gain) - floored_db(region_of(a, act.pick).gain);
            a = change_each(std::move(a), sel, [&](const region& r) {
                float g = 1.0f;
                if (!act.reset) {
                    g = static_cast<float>(std::pow(10.0, (floored_db(r.gain) + delta) / 20.0));
                    g = std::clamp(g, min_gain, max_gain);
                }
                return region_action{change_region_gain_action{g}};
            });
            return result{std::move(a), std::move(e)};
        });
}

namespace {

// Shared by both fades: `sign` turns a drag to the right into a longer or a shorter fade, and
// `make` builds the reducer action. Each region's fade changes by the same number of seconds, with
// no reference pick as in the gain and probability drags.
template <class Action, class Make>
result drag_fade(arrangement a, editor e, const Action& act, double sign, Make make)
{
    const double d = (act.to_time - act.from_time).count();
    if (!std::isfinite(d)) {
        return {std::move(a), std::move(e)};
    }
    return on_region_selection(std::move(a), std::move(e), act.selection,
                               [&](arrangement a, editor e, const region_selection& sel) {
                                   a = change_each(std::move(a), sel, [&](const region& r) {
                                       return make(r, act.reset, sign * d);
                                   });
                                   // Unlike the gain and probability drags, a fade drag also makes
                                   // the action's selection the editor's.
                                   e.selection = sel;
                                   return result{std::move(a), std::move(e)};
                               });
}

// Holds a fade between nothing and the region's own length; the fade at the other end is not
// looked at.
double fade_length(double candidate, const region& r)
{
    return candidate < 0.0 ? 0.0 : std::min(candidate, r.duration_raw);
}

} // namespace

std::pair<arrangement, editor> drag_region_fade_in(arrangement a, editor e,
                                                   const drag_region_fade_in_action& act)
{
    return drag_fade(
        std::move(a), std::move(e), act, 1.0, [](const region& r, bool reset, double d) {
            return region_action{
                change_region_fade_in_action{reset ? 0.0 : fade_length(r.fade_in_duration + d, r)}};
        });
}

std::pair<arrangement, editor> drag_region_fade_out(arrangement a, editor e,
                                                    const drag_region_fade_out_action& act)
{
    // Dragging the fade-out handle to the right shortens the fade.
    return drag_fade(std::move(a), std::move(e), act, -1.0,
                     [](const region& r, bool reset, double d) {
                         // Dragging from 4 s to 3 s gives `d` = +1 after the sign, so a fade of
                         // 0.5 s becomes 1.5 s, or 1.2 s in a region that lasts only 1.2 s.
                         return region_action{change_region_fade_out_action{
                             reset ? 0.0 : fade_length(r.fade_out_duration + d, r)}};
                     });
}

std::pair<arrangement, editor> group_selection(arrangement a, editor e)
{
    // A copy, because `e` is moved into the call below while the selection is passed by reference.
    const selection sel = e.selection;
    return on_region_selection(
        std::move(a), std::move(e), sel, [](arrangement a, editor e, const region_selection& s) {
            const auto used = used_groups(a, s);
            std::set<int> own;
            for (const auto& p : s.regions) {
                own.insert(sanitize_region_group(region_of(a, p).group.value));
            }
            int number = 0;
            // The set runs upwards, so the lowest number that no unselected region shares is kept.
            // With own numbers 0, 2 and 5 and 2 also used outside, the group becomes 5.
            for (const int g : own) {
                if (g != 0 && used.count(g) == 0) {
                    number = g;
                    break;
                }
            }
            // Still 0 when the selection had no group, or shares each of its groups with regions
            // outside it.
            if (number == 0) {
                number = used.empty() ? min_region_group : next_available_group(used, 1);
            }
            for_each_region(
                s, [&](const timeline_pick& p) { a = set_group(std::move(a), p, number); });
            return result{std::move(a), std::move(e)};
        });
}

std::pair<arrangement, editor> regroup_selection(arrangement a, editor e)
{
    const selection sel = e.selection;
    return on_region_selection(
        std::move(a), std::move(e), sel, [](arrangement a, editor e, const region_selection& s) {
            auto used = used_groups(a, s);
            // Old number to new one, so regions that were grouped together stay together.
            // Ungrouped ones share the entry for 0 and therefore end up in one group.
            std::map<int, int> mapping;
            for_each_region(s, [&](const timeline_pick& p) {
                // `a` already holds earlier writes, but each region is visited once, so this still
                // reads its old number.
                const int old = sanitize_region_group(region_of(a, p).group.value);
                auto it = mapping.find(old);
                if (it == mapping.end()) {
                    const int fresh = old != 0 && used.count(old) == 0
                                          ? old
                                          : next_available_group(used, old == 0 ? 1 : old);
                    it = mapping.emplace(old, fresh).first;
                    // Taken numbers are recorded at once so that two old groups cannot merge. If
                    // group 3 is given 5, a picked group 5 met later finds its number used and
                    // must move on.
                    used.insert(fresh);
                }
                a = set_group(std::move(a), p, it->second);
            });
            return result{std::move(a), std::move(e)};
        });
}

} // namespace osr::model
