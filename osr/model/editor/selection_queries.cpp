/*
 * Answers what a selection covers, whichever of its three forms it has, and repairs a selection
 * after the arrangement or the timeline has changed. Times come from time_pos_range, tracks from
 * track_selection and items from section_selection; the other queries sort, convert or compare
 * what these return. Repair of a position follows either its item index, as in init_selection, or
 * its section, as in fix_selection, while region picks are looked up again one by one through a
 * timeline_repicker. Results are returned as new values, and what stays between calls is a buffer
 * per thread for re-found picks.
 */
#include "osr/model/editor/selection_queries.hpp"

#include "osr/model/arrangement/visit.hpp"
#include "osr/model/editor/picks.hpp"
#include "osr/model/timeline/queries.hpp"
#include "osr/util/kept_buffer.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>
#include <vector>

namespace osr::model {

namespace {

// The plain way for fix_picks to make its table, and its way into the general repair, which takes
// a table.
region_selection built_at_once(const std::vector<timeline_pick>& picks)
{
    return region_selection{pick_table(picks.begin(), picks.end())};
}

using detail::overloaded;

// {section of item i, i, b}, or the nil position when i is not an item.
time_pos pick_pos(const timeline_items& items, std::size_t i, audio::beats_t b)
{
    if (i >= items.size()) {
        return time_pos{};
    }
    return time_pos{items[i].section_id, i, b};
}

// A missing item gives 0 s, so in time_pos_range a stale pick competes as if it lay at the start
// of the timeline, and pick_pos supplies the nil position for it.
double pick_seconds(const timeline_items& items, std::size_t i, audio::beats_t b)
{
    if (i >= items.size()) {
        return 0.0;
    }
    return time_pos{items[i].section_id, i, b}.to_seconds(items).count();
}

// Re-anchored to the item at the same index; nil when it is gone.
time_pos reanchor(const timeline_items& items, time_pos p)
{
    if (p.index >= items.size()) {
        return time_pos{};
    }
    // The beats stay as they are, even when the section now at that index is shorter.
    p.section_id = items[p.index].section_id;
    return p;
}

// The item of the same section nearest to the stored index; at equal
// distance the later one. Only existing items are examined.
time_pos refind(const timeline_items& items, time_pos p)
{
    const std::size_t n = items.size();
    if (n == 0) {
        return time_pos{};
    }
    // A stored index past the end starts the search at the last item.
    const std::size_t c = std::min(p.index, n - 1);
    auto matches = [&](std::size_t i) { return items[i].section_id == p.section_id; };
    if (matches(c)) {
        p.index = c;
        return p;
    }
    // Steps outwards until both sides have run out. In A B A C, an A stored at index 5 starts at 3
    // and settles on 2; in B A B, a B stored at index 1 finds both neighbours and takes 2.
    for (std::size_t d = 1; d <= c || c + d < n; ++d) {
        if (c + d < n && matches(c + d)) {
            p.index = c + d;
            return p;
        }
        if (d <= c && matches(c - d)) {
            p.index = c - d;
            return p;
        }
    }
    return time_pos{};
}

// `get` returns an optional, and the optionals themselves are compared: a section with no tempo of
// its own differs from one set to 120, even when the arrangement runs at 120. The result says
// whether the sections agree, whether the first has a value of its own, and gives that value or
// `fallback`.
template <class Result, class Value, class Get>
Result selection_uniform_value(const arrangement& a, const timeline_state& state,
                               const selection& sel, Value fallback, Get get)
{
    const auto indices = sorted_section_selection(sel, state);
    const auto& ids = a.timeline.ids;
    // The indices ascend, so when the first is out of range, none of them names a section.
    if (indices.empty() || indices[0] >= ids.size()) {
        return Result{true, false, fallback};
    }
    const auto first = get(a.sections[ids[indices[0]]]);
    bool uniform = true;
    for (const std::size_t i : indices) {
        // The assignment below overwrites `uniform`, so the loop has to stop at the first
        // difference; a later match would hide it.
        if (!uniform) {
            break;
        }
        if (i >= ids.size()) {
            continue;
        }
        uniform = get(a.sections[ids[i]]) == first;
    }
    return Result{uniform, first.has_value(), first.value_or(fallback)};
}

} // namespace

namespace detail {

// True the first time an identifier is given, false from then on, so a caller can act once per
// track.
bool first_tracks::met(const uuid_for<track>& id)
{
    // Also the place where a new identifier goes in, which keeps seen_ sorted for the next search.
    const auto it = std::lower_bound(seen_.begin(), seen_.end(), id);
    if (it != seen_.end() && *it == id) {
        return false;
    }
    seen_.insert(it, id);
    return true;
}

} // namespace detail

std::pair<time_pos, time_pos> time_pos_range(const timeline_items& items, const selection& sel)
{
    return std::visit(overloaded{
                          [](const cursor& c) {
                              return std::pair{c.time, c.time};
                          },
                          [](const time_selection& t) {
                              return std::pair{t.start, t.end};
                          },
                          [&](const region_selection& r) {
                              // Start and end may come from different picks: 2 to 5 s and 3 to 9 s
                              // give 2 to 9 s. With no picks, both stay default positions.
                              std::pair<time_pos, time_pos> range;
                              double best_start = std::numeric_limits<double>::max();
                              // lowest() and not min(), which is the smallest positive double and
                              // would keep an end at 0 s from being taken.
                              double best_end = std::numeric_limits<double>::lowest();
                              for (const timeline_pick& p : r.regions) {
                                  const double s = pick_seconds(items, p.item_index, p.start);
                                  const double e = pick_seconds(items, p.item_index, p.end);
                                  // Compared in seconds, as the beats of different items are
                                  // counted from different starts. On a tie the pick met first
                                  // stays.
                                  if (s < best_start) {
                                      best_start = s;
                                      range.first = pick_pos(items, p.item_index, p.start);
                                  }
                                  if (e > best_end) {
                                      best_end = e;
                                      range.second = pick_pos(items, p.item_index, p.end);
                                  }
                              }
                              return range;
                          },
                      },
                      sel);
}

// The two ends are converted separately and not put in order, so a time selection can give an end
// before its start.
std::pair<seconds, seconds> time_range(const timeline_items& items, const selection& sel)
{
    const auto [start, end] = time_pos_range(items, sel);
    return {start.to_seconds(items), end.to_seconds(items)};
}

bool can_render_selection(const timeline_items& items, const selection& sel)
{
    const auto [start, end] = time_range(items, sel);
    // A cursor has a length of 0 and a reversed range a negative one, so neither can be rendered;
    // the limit is one millisecond.
    return (end - start).count() >= 0.001;
}

track_id_set track_selection(const selection& sel)
{
    return std::visit(overloaded{
                          [](const cursor& c) { return c.tracks; },
                          [](const time_selection& t) { return t.tracks; },
                          [](const region_selection& r) {
                              // Many picks share few tracks: each is added once.
                              detail::first_tracks first;
                              auto tracks = track_id_set{}.transient();
                              for (const timeline_pick& p : r.regions) {
                                  if (first(p)) {
                                      tracks.insert(p.track_id);
                                  }
                              }
                              return std::move(tracks).persistent();
                          },
                      },
                      sel);
}

std::pair<std::int64_t, std::int64_t> track_selection_range(const track_order_t& order,
                                                            const track_id_set& tracks)
{
    std::int64_t first = -1;
    std::int64_t last = -1;
    std::int64_t i = 0;
    for (const auto& id : order) {
        // With the order A B C D and the tracks B and D the result is {1, 3}; the unselected C
        // between them lies inside the range.
        if (tracks.count(id) != 0) {
            if (first < 0) {
                first = i;
            }
            last = i;
        }
        ++i;
    }
    // The same answer as for the first track alone: from the result a caller cannot tell that no
    // track was found.
    if (first < 0) {
        return {0, 0};
    }
    return {first, last};
}

std::pair<std::int64_t, std::int64_t> track_selection_range(const track_order_t& order,
                                                            const selection& sel)
{
    return track_selection_range(order, track_selection(sel));
}

track_order_t sorted_track_selection(const selection& sel, const track_order_t& order)
{
    std::unordered_map<uuid_for<track>, std::size_t, util::uuid_hash> first_index;
    std::size_t i = 0;
    for (const auto& id : order) {
        // emplace keeps the first index of a track that is listed twice.
        first_index.emplace(id, i++);
    }
    std::map<std::size_t, uuid_for<track>> by_index;
    for (const auto& id : track_selection(sel)) {
        const auto it = first_index.find(id);
        // A track the order lacks gets the key order.size(), behind every real index; the map
        // holds one entry for that key.
        by_index.emplace(it == first_index.end() ? order.size() : it->second, id);
    }
    track_order_t result;
    for (const auto& [index, id] : by_index) {
        result = result.push_back(id);
    }
    return result;
}

item_index_set section_selection(const selection& sel, const timeline_state& state)
{
    const std::size_t n = state.items.size();
    return std::visit(overloaded{
                          [&](const cursor& c) {
                              item_index_set s;
                              if (c.time.index < n) {
                                  s = s.insert(c.time.index);
                              }
                              return s;
                          },
                          [&](const time_selection& t) {
                              item_index_set s;
                              // An end past the timeline is cut back to the last item: with 5
                              // items, 1 to 7 gives 1, 2, 3 and 4. A start behind the end is
                              // pulled down to it, so a reversed selection gives the end's item
                              // alone. On an empty timeline the test of `i < n` keeps the set
                              // empty.
                              const std::size_t last = n == 0 ? 0 : std::min(t.end.index, n - 1);
                              const std::size_t first = std::min(t.start.index, last);
                              for (std::size_t i = first; i <= last && i < n; ++i) {
                                  s = s.insert(i);
                              }
                              return s;
                          },
                          [](const region_selection& r) {
                              // Unlike the other two forms, these indices are not checked against
                              // the timeline, so callers have to test them before looking up an
                              // item or section.
                              auto s = item_index_set{}.transient();
                              for (const timeline_pick& p : r.regions) {
                                  if (s.count(p.item_index) == 0) {
                                      s.insert(p.item_index);
                                  }
                              }
                              return std::move(s).persistent();
                          },
                      },
                      sel);
}

persist::flex_vector<std::size_t> sorted_section_selection(const selection& sel,
                                                           const timeline_state& state)
{
    const auto set = section_selection(sel, state);
    std::vector<std::size_t> v(set.begin(), set.end());
    // The set promises no order, while selection_uniform_value takes the front element for the
    // lowest index.
    std::sort(v.begin(), v.end());
    return persist::flex_vector<std::size_t>(v.begin(), v.end());
}

selection_bpm_result selection_bpm(const arrangement& a, const timeline_state& state,
                                   const selection& sel)
{
    return selection_uniform_value<selection_bpm_result>(a, state, sel, a.bpm,
                                                         [](const section& s) { return s.bpm; });
}

selection_signature_result selection_signature(const arrangement& a, const timeline_state& state,
                                               const selection& sel)
{
    return selection_uniform_value<selection_signature_result>(
        a, state, sel, a.signature, [](const section& s) { return s.signature; });
}

// Trusts the stored index and takes on whatever section is there now, which suits a timeline whose
// items kept their places. Region picks pass through untouched.
selection init_selection(const timeline_state& state, selection sel)
{
    const auto& items = state.items;
    return std::visit(overloaded{
                          [&](cursor c) -> selection {
                              c.time = reanchor(items, c.time);
                              return c;
                          },
                          [&](time_selection t) -> selection {
                              t.start = reanchor(items, t.start);
                              t.end = reanchor(items, t.end);
                              t.time_anchor = reanchor(items, t.time_anchor);
                              return t;
                          },
                          [](region_selection r) -> selection { return r; },
                      },
                      std::move(sel));
}

// Trusts the stored section instead of the index, so a position follows its section when items
// were inserted, removed or moved. A position whose section has left the timeline becomes nil.
selection fix_selection(const arrangement& a, const timeline_state& state, selection sel)
{
    const auto& items = state.items;
    return std::visit(overloaded{
                          [&](cursor c) -> selection {
                              c.time = refind(items, c.time);
                              return c;
                          },
                          [&](time_selection t) -> selection {
                              // Each position is searched for on its own, so start and end may
                              // settle on different repeats of a section.
                              t.start = refind(items, t.start);
                              t.end = refind(items, t.end);
                              t.time_anchor = refind(items, t.time_anchor);
                              return t;
                          },
                          [&](region_selection r) -> selection {
                              return fix_region_selection(a, items, std::move(r));
                          },
                      },
                      std::move(sel));
}

region_selection fix_region_selection(const arrangement& a, const timeline_items& items,
                                      region_selection sel)
{
    // Picks that still resolve stay as they are, so a selection the edit did
    // not disturb costs no rewrite. A re-found pick leaves its old key and is
    // inserted once every stale key has gone; one re-found under its own key
    // replaces its entry, so that key need not be erased first.
    std::vector<pick_key> stale;
    // Changes are only collected while sel.regions is being walked, and applied after the loop.
    std::vector<timeline_pick> refound;
    timeline_repicker repick(a, items, sel.regions.size());
    for (const timeline_pick& pick : sel.regions) {
        const timeline_pick found = repick(pick);
        if (found == pick) {
            continue;
        }
        // A pick whose region can no longer be found comes back with another region identifier.
        const bool kept = found.region_id == pick.region_id;
        // A lost pick only leaves its key. One found in another item leaves the old key and comes
        // back under the new one. One with the same key but, say, another track index is just
        // overwritten.
        if (!kept || pick_key_fn{}(found) != pick_key_fn{}(pick)) {
            stale.push_back(pick_key_fn{}(pick));
        }
        if (kept) {
            refound.push_back(found);
        }
    }
    if (stale.empty() && refound.empty()) {
        return sel;
    }
    auto result = std::move(sel.regions).transient();
    // Erasing goes first because a new key may equal an old one: if (R, 2) moves to (R, 3) while
    // (R, 3) moves to (R, 4), a late erase of (R, 3) would remove the pick that has just arrived.
    for (const auto& key : stale) {
        result.erase(key);
    }
    for (const auto& pick : refound) {
        result.insert(pick);
    }
    return region_selection{std::move(result).persistent()};
}

namespace {

// Used only as a template argument that names the kept buffer of fix_picks, so it needs no
// definition.
struct kept_fixed_picks;

// fix_region_selection of the picks, with `build` making the table of the
// re-found picks.
template <class Build>
region_selection fix_picks(const arrangement& a, const timeline_items& items,
                           const std::vector<timeline_pick>& picks, Build build)
{
    // With distinct regions the keys are distinct, and a pick re-found under
    // its own key takes its own place: the result is the picks with each
    // re-found one replaced and each lost one left out, in any order. A pick
    // re-found in another item could take another's key; the table's order
    // then decides, as in the general case.
    // The re-found picks are copied out from the first that changed on, into
    // a buffer the thread keeps.
    auto fixed = util::take_kept<std::vector<timeline_pick>, kept_fixed_picks>();
    // Returns after the buffer is taken go through here. The argument `r` is complete before the
    // call, so the buffer is no longer being read when it is given back.
    const auto done = [&](region_selection r) {
        util::give_back<std::vector<timeline_pick>, kept_fixed_picks>(std::move(fixed));
        return r;
    };
    // While nothing has changed no pick is copied, and `build` gets `picks` itself.
    bool changed = false;
    timeline_repicker repick(a, items, picks.size());
    for (std::size_t k = 0; k < picks.size(); ++k) {
        const timeline_pick& pick = picks[k];
        const timeline_pick found = repick(pick);
        if (found == pick) {
            if (changed) {
                fixed.push_back(pick);
            }
            continue;
        }
        if (!changed) {
            changed = true;
            fixed.reserve(picks.size());
            // Catches up on the unchanged picks: if the third pick is the first to change, k is 2
            // and the two before it are copied. assign also replaces whatever the buffer held.
            fixed.assign(picks.begin(), picks.begin() + static_cast<std::ptrdiff_t>(k));
        }
        if (found.region_id != pick.region_id) {
            continue;
        }
        if (pick_key_fn{}(found) != pick_key_fn{}(pick)) {
            // Starts again from all the original picks, not from the part already fixed, since the
            // general repair looks each one up itself.
            return done(fix_region_selection(a, items, built_at_once(picks)));
        }
        fixed.push_back(found);
    }
    return done(build(changed ? fixed : picks));
}

} // namespace

region_selection fix_region_selection(const arrangement& a, const timeline_items& items,
                                      const std::vector<timeline_pick>& picks)
{
    return fix_picks(a, items, picks, built_at_once);
}

// As above, but the table is made by to_region_selection_keyed_as with `like`. That holds only
// while re-found picks keep their keys; once one changes its item, the general repair makes the
// result and `like` is not used.
region_selection fix_region_selection(const arrangement& a, const timeline_items& items,
                                      const std::vector<timeline_pick>& picks,
                                      const region_selection& like)
{
    return fix_picks(a, items, picks, [&](const std::vector<timeline_pick>& fixed) {
        return to_region_selection_keyed_as(fixed, like);
    });
}

// Refreshes each pick's track index after the track order has changed and drops picks whose track
// is gone. When A B C becomes C A B, a pick on B goes from index 1 to 2.
region_selection fix_region_selection_tracks(const arrangement& a, region_selection sel)
{
    std::unordered_map<uuid_for<track>, std::size_t, util::uuid_hash> index_of;
    std::size_t i = 0;
    for (const auto& id : a.track_order) {
        index_of[id] = i++;
    }
    // Edits a separate transient and leaves sel.regions alone, as the loop is still walking it.
    auto result = sel.regions.transient();
    for (const timeline_pick& pick : sel.regions) {
        const auto it = index_of.find(pick.track_id);
        if (it == index_of.end()) {
            result.erase(pick_key_fn{}(pick));
        } else if (it->second != pick.track_index) {
            auto moved = pick;
            moved.track_index = it->second;
            // The key is the region and the item, not the track index, so this replaces the pick's
            // entry and adds no second one.
            result.insert(moved);
        }
    }
    return region_selection{std::move(result).persistent()};
}

} // namespace osr::model
