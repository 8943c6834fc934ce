#include "osr/model/timeline/items.hpp"
#include "osr/model/timeline/items_update.hpp"

#include "osr/util/log.hpp"
#include "osr/util/uuid.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace osr::model {

double section_bpm(const arrangement& a, const section& s)
{
    return s.bpm ? *s.bpm : a.bpm;
}

osr::model::signature section_signature(const arrangement& a, const section& s)
{
    return s.signature ? *s.signature : a.signature;
}

std::optional<seconds> placed_length(const section& s, double bpm)
{
    if (!std::isfinite(bpm) || !(bpm > 0.0) || !std::isfinite(s.duration) || s.duration < 0.0) {
        return std::nullopt;
    }
    const double length = s.duration / bpm * 60.0;
    if (!std::isfinite(length)) {
        return std::nullopt;
    }
    return seconds{length};
}

namespace {

// Whether `old`, placed at `t` after the items it followed, is still what `s`
// yields there: every input of an item compared, so a reused item is the one
// a rebuild would make. Lanes compare at once when the edit left them shared.
bool still_placed(const timeline_item& old, uuid_for<section> id, const arrangement& a,
                  const section& s, seconds t)
{
    return old.section_id == id && old.start == t && old.beats.count() == s.duration &&
           old.bpm == section_bpm(a, s) && old.signature == section_signature(a, s) &&
           old.regions == s.regions;
}

} // namespace

timeline_items make_timeline_items(const arrangement& a,
                                   const persist::flex_vector<uuid_for<section>>& section_ids)
{
    return make_timeline_items(a, section_ids, timeline_items{});
}

timeline_items make_timeline_items(const arrangement& a,
                                   const persist::flex_vector<uuid_for<section>>& section_ids,
                                   const timeline_items& previous)
{
    // Starts from `previous` and replaces only the items that differ: an
    // item depends on its section, its place and the tails carried into it,
    // so while the items so far match `previous` an unchanged section keeps
    // its item.
    auto items = previous.transient();
    std::size_t k = 0;
    bool in_step = true;
    seconds t{0.0};
    overhang_list carried;
    // A made item equal to the one it replaces brings the rest back in step.
    const auto place = [&](timeline_item item) {
        in_step = k < previous.size() && item == previous[k];
        if (k >= items.size()) {
            items.push_back(std::move(item));
        } else if (!in_step) {
            items.set(k, std::move(item));
        }
        ++k;
    };
    for (const auto& id : section_ids) {
        const section* s = a.sections.find(id);
        if (in_step && s != nullptr && k < previous.size() &&
            still_placed(previous[k], id, a, *s, t)) {
            carried = previous[k].overhangs;
            t = previous[k].end;
            ++k;
            continue;
        }
        const double bpm = s != nullptr ? section_bpm(a, *s) : 0.0;
        const auto length = s != nullptr ? placed_length(*s, bpm) : std::nullopt;
        if (!length) {
            if (s == nullptr) {
                util::logger()->warn("section id {} not found, was it removed?",
                                     util::uuid_to_string(id));
            } else {
                util::logger()->warn("section id {} has no valid length, left out of the timeline",
                                     util::uuid_to_string(id));
            }
            // The placeholder sits at the running time, so the items stay in
            // time order for every search over them, and it keeps the tails
            // that still sound there.
            carried = overhangs_at(std::move(carried), t);
            timeline_item placeholder;
            placeholder.start = t;
            placeholder.end = t;
            placeholder.overhangs = carried;
            place(std::move(placeholder));
            continue;
        }
        const seconds end{s->duration / bpm * 60.0 + t.count()};
        carried = update_overhangs(std::move(carried), *s, k, bpm, t);
        place(timeline_item{id, t, end, audio::beats_t{s->duration}, bpm, section_signature(a, *s),
                            s->regions, carried});
        t = end;
    }
    if (items.size() > k) {
        items.take(k);
    }
    return std::move(items).persistent();
}

timeline_choices make_timeline_choices(util::random_engine& engine, timeline_items_iterator begin,
                                       timeline_items_iterator end)
{
    auto choices = timeline_choices{}.transient();
    for (auto it = begin; it != end; ++it) {
        choices.push_back(
            timeline_choice{it->section_id, choose_regions(engine, it->regions, {}, {})});
    }
    return std::move(choices).persistent();
}

timeline_choices make_timeline_choices(util::random_engine& engine, const timeline_items& items)
{
    return make_timeline_choices(engine, items.begin(), items.end());
}

bool has_new_regions_heuristic(const timeline_item& old_item, const timeline_item& new_item)
{
    if (new_item.regions.size() != old_item.regions.size()) {
        return new_item.regions.size() > old_item.regions.size();
    }
    for (const auto& [track_id, regions] : new_item.regions) {
        const lane* old_lane = old_item.regions.find(track_id);
        const std::size_t old_count = old_lane != nullptr ? old_lane->size() : 0;
        if (regions.size() > old_count) {
            return true;
        }
    }
    return false;
}

namespace {

bool same_item(const timeline_item& a, const timeline_item& b)
{
    return a.section_id == b.section_id && a.regions == b.regions;
}

} // namespace

timeline_choices update_timeline_choices(util::random_engine& engine, timeline_items old_items,
                                         timeline_items new_items, timeline_choices choices,
                                         bool redraw_changed, region_draw_memo* memo)
{
    const std::size_t n_old = old_items.size();
    const std::size_t n_new = new_items.size();

    // Nothing changed: the choices stand as they are and nothing is drawn.
    if (n_old == n_new) {
        bool all_same = true;
        for (std::size_t k = 0; k < n_old && all_same; ++k) {
            all_same = same_item(old_items[k], new_items[k]);
        }
        if (all_same && choices.size() == n_new) {
            return choices;
        }
    }

    auto d = static_cast<std::ptrdiff_t>(n_new) - static_cast<std::ptrdiff_t>(n_old);
    std::size_t i = 0;
    std::size_t j = 0;
    const auto old_choice = [&](std::size_t k) -> const timeline_choice* {
        return k < choices.size() ? &choices[k] : nullptr;
    };
    // A draw equal to `before` keeps that set, shared with the earlier states.
    const auto fresh = [&](const timeline_item& item,
                           const persist::set<uuid_for<region>>* before = nullptr) {
        return timeline_choice{item.section_id,
                               memo != nullptr ? choose_regions(engine, item.regions, *memo, before)
                                               : choose_regions(engine, item.regions, {}, {}, before)};
    };
    // The choice for a changed item that keeps its place.
    const auto changed = [&](const timeline_item& o, const timeline_item& n,
                             const timeline_choice* c) {
        if (o.section_id == n.section_id && !redraw_changed && c != nullptr) {
            if (has_new_regions_heuristic(o, n)) {
                return timeline_choice{c->section_id,
                                       choose_regions(engine, n.regions, o.regions, c->regions)};
            }
            return *c;
        }
        return fresh(n, c != nullptr ? &c->regions : nullptr);
    };
    const auto warn_mismatches = [&](const timeline_choices& result) {
        for (std::size_t k = 0; k < n_new; ++k) {
            if (result[k].section_id != new_items[k].section_id) {
                util::logger()->warn("choices for differing section ({}), bug updating timeline choices!",
                             k);
            }
        }
    };

    // Items kept in place: only the changed ones get a choice of their own,
    // the rest stay shared with `choices`.
    if (d == 0 && choices.size() == n_new) {
        auto result = std::move(choices).transient();
        for (std::size_t k = 0; k < n_new; ++k) {
            const auto& o = old_items[k];
            const auto& n = new_items[k];
            if (!same_item(o, n)) {
                const timeline_choice c = result[k];
                timeline_choice next = changed(o, n, &c);
                // A draw that comes out as before keeps the old set, shared
                // with the earlier states.
                if (next.regions == c.regions) {
                    next.regions = c.regions;
                }
                if (!(next == c)) {
                    result.set(k, std::move(next));
                }
            }
        }
        auto kept = std::move(result).persistent();
        warn_mismatches(kept);
        return kept;
    }

    auto result = timeline_choices{}.transient();

    while (i < n_old && j < n_new) {
        const auto& o = old_items[i];
        const auto& n = new_items[j];
        if (same_item(o, n)) {
            if (const auto* c = old_choice(i)) {
                result.push_back(*c);
            }
            ++i;
            ++j;
        } else if (d > 0) {
            result.push_back(fresh(n));
            ++j;
            --d;
        } else if (d < 0) {
            ++i;
            ++d;
        } else {
            result.push_back(changed(o, n, old_choice(i)));
            ++i;
            ++j;
        }
    }
    for (; j < n_new; ++j) {
        result.push_back(fresh(new_items[j]));
    }

    if (result.size() != n_new) {
        throw std::runtime_error(
            "choices of different size than timeline, bug updating timeline choices!");
    }
    auto made = std::move(result).persistent();
    warn_mismatches(made);
    return made;
}

} // namespace osr::model
