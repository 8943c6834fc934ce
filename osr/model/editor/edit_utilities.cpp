/*
 * Helpers shared by the editor's reducers: changing the timeline together with the selection,
 * trimming a region at a beat, finding a free group number, linking sections into a path, and
 * turning a grid into a step in beats. The two trimming functions mirror each other: start times
 * are in beats, while durations, fades and buffer positions are in seconds. The grid functions
 * share the rule that div 1 means a whole bar and that divisions stop at 64.
 */
#include "osr/model/editor/edit_utilities.hpp"

#include "osr/model/arrangement/reducer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace osr::model {

namespace {

// Trims no longer than this leave the region exactly as it is, so rounding noise makes no tiny
// cuts.
constexpr double min_cut = 0.01; // beats

bool valid_tuplet(const grid& g)
{
    return g.tuplet.first > 0 && g.tuplet.second > 0;
}

// Call only after valid_tuplet, which rules out a zero divisor. The pair {2, 3} shortens a step to
// two thirds.
double tuplet_ratio(const grid& g)
{
    return static_cast<double>(g.tuplet.first) / static_cast<double>(g.tuplet.second);
}

int next_group(int n)
{
    return n >= max_region_group ? min_region_group : n + 1;
}

} // namespace

std::pair<arrangement, editor> update_timeline_and_selection(arrangement a, editor e,
                                                             const timeline_action& timeline_act,
                                                             const selection_action& selection_act)
{
    auto next = update(a.timeline, timeline_act, a);
    // An action that leaves the timeline equal also leaves the selection alone.
    if (next == a.timeline) {
        return {std::move(a), std::move(e)};
    }
    a.timeline = std::move(next);
    // The order matters: the editor's timeline is rebuilt from the new arrangement, and only then
    // can the selection refer to the new items.
    e.timeline = update(std::move(e.timeline), sync_timeline_action{}, a);
    e.selection = update(std::move(e.selection), selection_act, a, e.timeline, e.view);
    return {std::move(a), std::move(e)};
}

region cut_region_end(double bpm, region r, audio::beats_t time, audio::beats_t offset)
{
    // offset brings the region's start onto the same beat scale as time. Start 4 with offset 8 and
    // 3 s at 120 bpm spans beats 12 to 18; cut at 16 it keeps 2 s, and the fade-out loses 1 s.
    const double start = r.start_time + offset.count();
    const double end = start + r.duration_raw * bpm / 60.0;
    const double cut = end - time.count();
    if (cut > min_cut) {
        r.duration_raw = (time.count() - start) * 60.0 / bpm;
        r.fade_out_duration = std::max(0.0, r.fade_out_duration - cut * 60.0 / bpm);
        r.fade_in_duration = std::min(r.fade_in_duration, r.duration_raw - r.fade_out_duration);
    }
    return r;
}

region cut_region_start(double bpm, region r, audio::beats_t time, audio::beats_t offset)
{
    const double start = r.start_time + offset.count();
    const double cut = time.count() - start;
    if (cut > min_cut) {
        // Must be taken before the duration changes, since the end has to stay where it was. The
        // same region cut at beat 14 starts 2 beats later, lasts 2 s and reads its buffer from 1 s
        // further on.
        const double old_end = start + r.duration_raw * bpm / 60.0;
        r.start_time += cut;
        r.duration_raw = (old_end - time.count()) * 60.0 / bpm;
        r.buffer_start += cut * 60.0 / bpm;
        r.fade_in_duration = std::max(0.0, r.fade_in_duration - cut * 60.0 / bpm);
        r.fade_out_duration = std::min(r.fade_out_duration, r.duration_raw - r.fade_in_duration);
    }
    return r;
}

std::size_t section_position(const persist::flex_vector<uuid_for<section>>& order,
                             uuid_for<section> id)
{
    const auto it = std::find(order.begin(), order.end(), id);
    if (it != order.end()) {
        return static_cast<std::size_t>(it - order.begin());
    }
    // An unknown id falls back to the last place, or to 0 in an empty order, so a result alone
    // does not prove that the id was found.
    return order.empty() ? 0 : order.size() - 1;
}

int next_available_group(const std::set<int>& used, int wanted)
{
    // Only 1 to 511 are handed out: the draws keep 512 slots, and a search
    // that starts outside the cycle would never come back to its start.
    const int start =
        (wanted >= min_region_group && wanted <= max_region_group) ? wanted : min_region_group;
    int n = start;
    // Tries the wanted number first and goes upward, wrapping from the top to the bottom: wanting
    // 511 with 511 and 1 taken gives 2. Coming back to start means that all are taken.
    while (used.count(n) != 0) {
        n = next_group(n);
        if (n == start) {
            throw std::runtime_error("no available group!");
        }
    }
    return n;
}

arrangement make_path_in_graph_for_sections(arrangement a,
                                            const persist::flex_vector<uuid_for<section>>& ids)
{
    // Links neighbours, so A B C sets A to B and B to C, in the current form only. i + 1 < size()
    // also holds for an empty list, where size() - 1 would wrap.
    for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
        a = update(std::move(a), current_form_action{change_section_probability_action{
                                     {ids[i], ids[i + 1]}, 100.0f}});
    }
    return a;
}

double grid_to_beats(const signature& sig, const grid& g)
{
    if (g.div <= 0 || sig.beats_per_bar <= 0 || sig.beat_unit <= 0) {
        return 0.0;
    }
    if (g.div == 1) {
        return sig.beats_per_bar;
    }
    // With a beat unit of 4, div 16 gives 0.25 beats.
    double step = sig.beat_unit * (1.0 / std::min(g.div, 64));
    if (valid_tuplet(g)) {
        step = step * tuplet_ratio(g);
    }
    return step;
}

grid normalize_grid(const signature& sig, const grid& g)
{
    if (g.div < 2 || sig.beats_per_bar <= 0 || sig.beat_unit <= 0) {
        return {std::clamp(g.div, 0, 64), {0, 0}};
    }
    double step = (1.0 / std::min(g.div, 64)) * sig.beat_unit;
    if (valid_tuplet(g)) {
        step = step * tuplet_ratio(g);
    }
    // A step as long as the bar is written as div 1: in 3/4, div 2 with tuplet {3, 2} makes 2 *
    // 1.5 = 3 beats.
    if (static_cast<std::int64_t>(step) == sig.beats_per_bar &&
        std::abs(step - std::round(step)) < 1.0 / 128.0) {
        return {1, {0, 0}};
    }
    if (valid_tuplet(g)) {
        // The plain division with the same step. If it is a power of two, for which frexp returns
        // exactly 0.5, the tuplet is not needed: div 8 with {2, 1} becomes div 4. Results below 3
        // become 2, as 1 is kept for the bar.
        const double e = sig.beat_unit / step;
        int exponent = 0;
        if (std::frexp(e, &exponent) == 0.5) {
            const auto div = static_cast<std::int32_t>(std::min(e, 64.0));
            return {div < 3 ? 2 : div, {0, 0}};
        }
    }
    const std::int64_t wanted = g.div;
    std::int64_t p = 1;
    while (p <= wanted / 2) {
        p *= 2;
    }
    // Takes the nearer power of two, and the lower one on a tie: 12 becomes 8, 13 becomes 16.
    const std::int64_t rounded = (2 * p - wanted < wanted - p) ? 2 * p : p;
    const auto div = static_cast<std::int32_t>(std::min<std::int64_t>(rounded, 64));
    return {div < 3 ? 2 : div, g.tuplet};
}

} // namespace osr::model
