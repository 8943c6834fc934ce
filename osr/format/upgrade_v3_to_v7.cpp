/*
 * Carries a record from version 3 to 7 one step at a time, and on to 9 through two further steps.
 * Only the first step changes units, from seconds to beats at the arrangement's tempo; the later
 * ones move fields, gather them or give them a richer type. Each step fills a fresh record and
 * leaves its input alone, rebuilding the sections when their type or their regions' type changes.
 * The step to version 6 also draws an id, so it must hand on the advanced generator.
 */
#include "osr/format/upgrade.hpp"

#include "osr/util/uuid.hpp"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace osr::format {

namespace {

// Seconds to beats, the product first.
double to_beats(double seconds, double tempo)
{
    // At a tempo of 120, 2 seconds give 120 * 2 / 60 = 4 beats. Dividing first could round
    // differently and shift a converted time by its last bits.
    return (tempo * seconds) / 60.0;
}

double to_beats(seconds_t seconds, double tempo)
{
    return to_beats(seconds.count(), tempo);
}

// Collects the results in a plain vector and builds the persistent list from it in one go. Order
// and length are kept, and an empty list stays empty.
template <class To, class From, class F>
persist::flex_vector<To> convert_list(const persist::flex_vector<From>& in, F&& f)
{
    std::vector<To> out;
    out.reserve(in.size());
    for (const auto& x : in) {
        out.push_back(f(x));
    }
    return persist::flex_vector<To>(out.begin(), out.end());
}

// The target's list and region types are read off ToLanes, so a caller names only the lanes type.
// Track keys carry over unchanged, a track with an empty list keeps its entry, and f is passed on
// as an lvalue because it serves every lane.
template <class ToLanes, class FromLanes, class F> ToLanes convert_lanes(const FromLanes& in, F&& f)
{
    using list = typename std::decay_t<decltype(*std::declval<ToLanes>().begin())>::second_type;
    using region = std::decay_t<decltype(*std::declval<list>().begin())>;
    ToLanes out;
    for (const auto& [track, regions] : in) {
        out = out.set(track, convert_list<region>(regions, f));
    }
    return out;
}

// Powers of two over the 64-bit range: the grid rule multiplies a 32-bit
// division by 4.
bool is_power_of_two_64(std::uint64_t x)
{
    // x & (x - 1) clears the lowest set bit: 8 & 7 is 0, while 12 & 11 leaves 8. Zero would pass
    // that test too, so it is excluded first.
    return x != 0 && (x & (x - 1)) == 0;
}

// The nearer of the powers of two around x, the lower on a tie; x >= 2.
std::uint64_t nearest_power_of_two_64(std::uint64_t x)
{
    // The loop stops at the largest power of two not above x; comparing with x / 2 keeps p from
    // overflowing. For 28 it stops at 16, and 32 wins by 4 against 12. For 24 both distances are
    // 8, and the strict comparison keeps 16.
    std::uint64_t p = 1;
    while (p <= x / 2) {
        p *= 2;
    }
    return 2 * p - x < x - p ? 2 * p : p;
}

} // namespace

v4::selection converter<v4::selection, v3::selection>::apply(const v3::selection& s,
                                                             const float& tempo)
{
    const double t = tempo;
    return std::visit(
        [&](const auto& old) -> v4::selection {
            using T = std::decay_t<decltype(old)>;
            // The alternative is picked at compile time for each type the variant holds. The
            // anchors are not taken from the old selection and start at zero.
            if constexpr (std::is_same_v<T, v3::cursor>) {
                v4::cursor c;
                c.tracks = old.tracks;
                c.time = to_beats(old.time, t);
                c.track_anchor = 0;
                return c;
            } else if constexpr (std::is_same_v<T, v3::time_selection>) {
                v4::time_selection r;
                r.tracks = old.tracks;
                r.start = to_beats(old.start, t);
                r.end = to_beats(old.end, t);
                r.time_anchor = 0.0;
                r.track_anchor = 0;
                return r;
            } else {
                // Indices and ids are copied as they are; only the start and end of a pick change
                // unit.
                v4::region_selection r;
                for (const auto& p : old.regions) {
                    v4::timeline_pick q;
                    q.item_index = p.item_index;
                    q.track_index = p.track_index;
                    q.region_index = p.region_index;
                    q.track_id = p.track_id;
                    q.section_id = p.section_id;
                    q.region_id = p.region_id;
                    q.audio_id = p.audio_id;
                    q.start = to_beats(p.start, t);
                    q.end = to_beats(p.end, t);
                    r.regions = r.regions.insert(q);
                }
                return r;
            }
        },
        s);
}

v4::document_record upgrade_v3_to_v4(const v3::document_record& doc)
{
    const auto& in = doc.arrangement;
    const double tempo = in.tempo;

    v4::document_record out;
    out.version = doc.version;
    auto& a = out.arrangement;
    a.generator = in.generator;
    a.meta = in.meta;
    a.bpm = tempo;
    a.beats_per_bar = in.beats_per_bar;
    a.master_gain = in.master_gain;
    a.master_panning = in.master_panning;
    a.audio_files = in.audio_files;
    a.tracks = in.tracks;
    a.audio_file_order = in.audio_file_order;
    a.track_order = in.track_order;
    a.section_order = in.section_order;
    for (const auto& s : in.sections) {
        v4::section n;
        n.id = s.id;
        n.name = s.name;
        // Section lengths do become beats, unlike region lengths: 4 seconds at 120 are 8 beats.
        n.duration = to_beats(s.duration, tempo);
        n.start_probability = s.start_probability;
        n.section_probabilities = s.section_probabilities;
        n.regions = convert_lanes<v4::lanes>(s.regions, [&](const v3::region& r) {
            v4::region q;
            q.id = r.id;
            q.audio_id = r.audio_id;
            q.probability = r.probability;
            q.group = r.group;
            q.start_time = to_beats(r.start_time, tempo);
            // From here on a region mixes units. One that starts at 2 seconds and lasts 3, at a
            // tempo of 120, gets start_time 4 in beats and keeps a duration_raw of 3 seconds, so
            // the two cannot be added without converting one of them.
            q.duration_raw = r.duration;
            q.buffer_start = r.buffer_start;
            q.fade_in_duration = r.fade_in_duration;
            q.fade_out_duration = r.fade_out_duration;
            q.linked_region_id = r.linked_region_id;
            return q;
        });
        a.sections = a.sections.insert(std::move(n));
    }

    const auto& e = doc.editor;
    auto& ed = out.editor;
    ed.timeline = e.timeline;
    ed.view.grid_division = e.view.grid_division;
    ed.view.offset_x = e.view.offset_x;
    ed.view.offset_y = e.view.offset_y;
    // The scale goes the other way from the times, as a beat lasts 60 / tempo seconds. At 120, 50
    // per second becomes 25 per beat, so a point at 2 seconds, now beat 4, still lies at 100.
    ed.view.pixels_per_b = (e.view.pixels_per_s * 60.0) / tempo;
    ed.view.track_height_em = e.view.track_height_em;
    ed.view.follow = e.view.follow;
    ed.view.probability_mode = e.view.probability_mode;

    ed.player.start_time = to_beats(e.player.start_time, tempo);
    ed.player.loop_start_time = to_beats(e.player.loop_start_time, tempo);
    ed.player.loop_duration = to_beats(e.player.loop_duration, tempo);
    ed.player.loop_enabled = e.player.loop_enabled;
    ed.player.dynamic = e.player.dynamic;
    ed.player.expand = e.player.expand;
    ed.player.solo = e.player.solo;
    ed.player.mute = e.player.mute;
    // These three are not read from the version-3 player but start from fixed values.
    ed.player.repeat = false;
    ed.player.selection_loop_enabled = true;
    ed.player.premute = {};

    ed.selection = converter<v4::selection, v3::selection>::apply(e.selection, in.tempo);
    out.saved_with_melvador_version = doc.saved_with_melvador_version;
    return out;
}

document_record_v5 upgrade_v4_to_v5(const v4::document_record& doc)
{
    const auto& in = doc.arrangement;
    document_record_v5 out;
    out.version = doc.version;
    auto& a = out.arrangement;
    a.generator = in.generator;
    a.meta = in.meta;
    a.bpm = in.bpm;
    a.beats_per_bar = in.beats_per_bar;
    a.master_gain = in.master_gain;
    a.master_panning = in.master_panning;
    a.audio_files = in.audio_files;
    a.tracks = in.tracks;
    a.sections = in.sections;
    a.audio_file_order = in.audio_file_order;
    a.track_order = in.track_order;
    a.section_order = in.section_order;
    // The editor's timeline is split: its ids move to the arrangement, while its generator stays
    // with the editor below.
    a.timeline.ids = doc.editor.timeline.ids;

    out.editor.timeline.generator = doc.editor.timeline.generator;
    out.editor.view = doc.editor.view;
    out.editor.player = doc.editor.player;
    out.editor.selection = doc.editor.selection;
    out.saved_with_melvador_version = doc.saved_with_melvador_version;
    return out;
}

v6::document_record upgrade_v5_to_v6(const document_record_v5& doc)
{
    const auto& in = doc.arrangement;
    v6::document_record out;
    out.version = doc.version;
    auto& a = out.arrangement;

    // A copy, since the input is const. Drawing the form's id advances it, and the advanced copy
    // is what the new arrangement stores; keeping the input's generator instead would let the next
    // draw, such as the arrangement's id in the step to version 9, repeat the form's id.
    util::random_engine generator = in.generator;
    v6::form form;
    form.id = util::random_uuid<v6::form_tag>(generator);
    form.name = "form 001";
    for (const auto& s : in.sections) {
        // Each section gets a start entry, even at probability zero. Transitions are keyed by the
        // pair of source and target, so a section A with 0.3 towards B yields (A, B) with 0.3.
        form.start_probabilities = form.start_probabilities.set(s.id, s.start_probability);
        for (const auto& [to, p] : s.section_probabilities) {
            form.transition_probabilities =
                form.transition_probabilities.set(std::pair{s.id, to}, p);
        }
    }

    a.generator = generator;
    a.meta = in.meta;
    a.bpm = in.bpm;
    a.beats_per_bar = in.beats_per_bar;
    a.master_gain = in.master_gain;
    a.master_panning = in.master_panning;
    a.audio_files = in.audio_files;
    a.tracks = in.tracks;
    a.audio_file_order = in.audio_file_order;
    a.track_order = in.track_order;
    a.section_order = in.section_order;
    a.timeline = in.timeline;
    // The sections are rebuilt without their probabilities, which now live in the form; the region
    // lanes are taken over as they are.
    for (const auto& s : in.sections) {
        v6::section n;
        n.id = s.id;
        n.name = s.name;
        n.duration = s.duration;
        n.regions = s.regions;
        a.sections = a.sections.insert(std::move(n));
    }
    // The id has to be read twice before the form is moved into the table.
    a.current_form = form.id;
    a.form_order = a.form_order.push_back(form.id);
    a.forms = a.forms.insert(std::move(form));

    out.editor = doc.editor;
    out.saved_with_melvador_version = doc.saved_with_melvador_version;
    return out;
}

grid_division_record grid_division_from_v6(std::int32_t g)
{
    grid_division_record r;
    r.tuplet = {0, 0};
    // Catches zero and negative divisions before the cast to unsigned, which would turn a negative
    // one into a huge value. It also ensures that what reaches nearest_power_of_two_64 is at least
    // 2.
    if (g < 2) {
        r.div = 4;
        return r;
    }
    const std::uint64_t v = 4 * static_cast<std::uint64_t>(g);
    // The limit is applied before narrowing, so the result fits 32 bits; 64 is itself a power of
    // two, so div remains one. A division of 32 gives 128 and is cut to 64.
    const auto capped = [](std::uint64_t x) {
        return static_cast<std::int32_t>(std::min<std::uint64_t>(x, 64));
    };
    if (is_power_of_two_64(v)) {
        r.div = capped(v);
    } else if (v % 3 == 0) {
        // A division of 3 gives v = 12 and q = 4, so div 4 with the tuplet 2, 3. A division of 15
        // gives q = 20, which is rounded to 16.
        const std::uint64_t q = v / 3;
        r.tuplet = {2, 3};
        r.div = capped(is_power_of_two_64(q) ? q : nearest_power_of_two_64(q));
    } else {
        // No tuplet here, only rounding: a division of 5 gives 20 and ends at 16, while 7 gives 28
        // and ends at 32.
        r.div = capped(nearest_power_of_two_64(v));
    }
    return r;
}

v7::document_record upgrade_v6_to_v7(const v6::document_record& doc)
{
    const auto& in = doc.arrangement;
    v7::document_record out;
    out.version = doc.version;
    auto& a = out.arrangement;
    a.generator = in.generator;
    a.meta = in.meta;
    a.bpm = in.bpm;
    // The old count of beats becomes the upper number over a fixed 4, so 3 beats per bar read as
    // 3/4.
    a.signature = {in.beats_per_bar, 4};
    a.master_gain = in.master_gain;
    a.master_panning = in.master_panning;
    a.audio_files = in.audio_files;
    a.tracks = in.tracks;
    a.forms = in.forms;
    a.audio_file_order = in.audio_file_order;
    a.track_order = in.track_order;
    a.section_order = in.section_order;
    a.form_order = in.form_order;
    a.timeline = in.timeline;
    a.current_form = in.current_form;
    for (const auto& s : in.sections) {
        v7::section n;
        n.id = s.id;
        n.name = s.name;
        n.duration = s.duration;
        n.regions = convert_lanes<v7::lanes>(s.regions, [](const v4::region& r) {
            v7::region q;
            q.id = r.id;
            q.audio_id = r.audio_id;
            q.probability = r.probability;
            // The flag is derived from the number: group 0 becomes {false, 0}, group 3 becomes
            // {true, 3}.
            q.group = {r.group != 0, r.group};
            q.start_time = r.start_time;
            q.duration_raw = r.duration_raw;
            q.buffer_start = r.buffer_start;
            q.fade_in_duration = r.fade_in_duration;
            q.fade_out_duration = r.fade_out_duration;
            q.linked_region_id = r.linked_region_id;
            q.gain = 1.0f;
            q.mute = false;
            return q;
        });
        a.sections = a.sections.insert(std::move(n));
    }

    const auto& e = doc.editor;
    auto& ed = out.editor;
    ed.timeline = e.timeline;
    ed.view.grid_division = grid_division_from_v6(e.view.grid_division);
    ed.view.offset_x = e.view.offset_x;
    ed.view.offset_y = e.view.offset_y;
    ed.view.pixels_per_b = e.view.pixels_per_b;
    ed.view.track_height_em = e.view.track_height_em;
    ed.view.follow = e.view.follow;
    ed.view.edit_mode =
        e.view.probability_mode ? v7::region_edit_mode::probability : v7::region_edit_mode::none;
    ed.player = e.player;
    ed.selection = e.selection;
    ed.clipboard = e.clipboard;
    out.saved_with_melvador_version = doc.saved_with_melvador_version;
    return out;
}

// The record types fix the order, as each step accepts only what the one before returns. The
// caller's document is only read, so it stays in memory throughout.
document_record_v9 upgrade_v3_to_v9(const v3::document_record& doc)
{
    // Each intermediate record is released once the next is built.
    auto r4 = upgrade_v3_to_v4(doc);
    auto r5 = upgrade_v4_to_v5(r4);
    r4 = {};
    auto r6 = upgrade_v5_to_v6(r5);
    r5 = {};
    auto r7 = upgrade_v6_to_v7(r6);
    r6 = {};
    auto r8 = upgrade_v7_to_v8(r7);
    r7 = {};
    return upgrade_v8_to_v9(r8);
}

} // namespace osr::format
