/*
 * Raises a stored document record one format at a time, from v7 to v8, v9 and then v10, the result
 * of each step being the input of the next. Each step leaves its input alone, builds a new record
 * and copies the fields across, the version included, so the number still tells the format the
 * document came from. The first step does the real conversion: positions counted in beats over the
 * whole timeline become an item index with beats into that item, and player times become seconds.
 * The later two mainly add an arrangement id and a bypassed master chain.
 */
#include "osr/format/upgrade.hpp"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <variant>
#include <vector>

namespace osr::format {

namespace {

using items_t = persist::flex_vector<v8::detail::timeline_item>;

// Lays the sections end to end in seconds, one item per timeline entry, so that an item's index
// equals its place in the timeline. At 120 bpm, sections of 8 and 4 beats give the items 0 to 4 s
// and 4 to 6 s.
items_t layout_timeline(const v7::arrangement_record& a)
{
    std::vector<v8::detail::timeline_item> items;
    items.reserve(a.timeline.ids.size());
    double start = 0.0;
    for (const auto& id : a.timeline.ids) {
        const v7::section* s = a.sections.find(id);
        // A missing section counts as one of the default length.
        const double duration = s != nullptr ? s->duration : v7::section{}.duration;
        const double end = (duration / a.bpm) * 60.0 + start;
        items.push_back({start, end, a.bpm});
        start = end;
    }
    return items_t(items.begin(), items.end());
}

// A position in beats from the start of the timeline as an item and beats
// into it; outside the timeline it is the zero position.
time_pos_record locate(double beats, double bpm, const items_t& items)
{
    const double t = (beats / bpm) * 60.0;
    // Binary search for the first item that ends after t, which relies on the ends never
    // decreasing. A position exactly on a boundary belongs to the later item: with ends at 4 and 6
    // s, beat 8 at 120 bpm is t = 4 and gives index 1, beat 0.
    std::size_t lower = 0;
    std::size_t count = items.size();
    while (count > 0) {
        const std::size_t half = count / 2;
        const std::size_t mid = lower + half;
        if (items[mid].end > t) {
            count = half;
        } else {
            lower = mid + 1;
            count = count - half - 1;
        }
    }
    time_pos_record p;
    // Reached when t is at or past the last end, and also when the timeline is empty.
    if (lower == items.size()) {
        return p;
    }
    p.index = lower;
    p.beats = ((t - items[lower].start) * items[lower].bpm) / 60.0;
    return p;
}

// Turns beats from the start of the timeline into beats from the start of one given item. For an
// item starting at 4 s at 120 bpm, 10 becomes 2, while 6 lies before the item and becomes 0.
// Nothing limits the result to the item's end.
double pick_beats(double v, double bpm, const v8::detail::timeline_item& item)
{
    const double b = (((v / bpm) * 60.0 - item.start) * item.bpm) / 60.0;
    // The NaN test covers a zero tempo, where 0 / 0 would otherwise end up in the saved selection.
    return std::isnan(b) || b < 0.0 ? 0.0 : b;
}

} // namespace

// The items must be laid out from the same arrangement that bpm comes from, because the old
// positions are turned into seconds with bpm and then looked up among the items' seconds.
v8::selection converter<v8::selection, v4::selection>::apply(const v4::selection& s,
                                                             const double& bpm,
                                                             const items_t& items)
{
    return std::visit(
        [&](const auto& old) -> v8::selection {
            using T = std::decay_t<decltype(old)>;
            if constexpr (std::is_same_v<T, v4::cursor>) {
                v8::cursor c;
                c.tracks = old.tracks;
                c.time = locate(old.time, bpm, items);
                c.track_anchor = old.track_anchor;
                return c;
            } else if constexpr (std::is_same_v<T, v4::time_selection>) {
                v8::time_selection t;
                t.tracks = old.tracks;
                t.start = locate(old.start, bpm, items);
                t.end = locate(old.end, bpm, items);
                t.time_anchor = locate(old.time_anchor, bpm, items);
                t.track_anchor = old.track_anchor;
                return t;
            } else {
                // Takes whatever alternative is left, so one added to the old selection type would
                // land here.
                v8::region_selection r;
                for (const auto& p : old.regions) {
                    v8::timeline_pick q;
                    q.item_index = p.item_index;
                    q.track_index = p.track_index;
                    q.region_index = p.region_index;
                    q.track_id = p.track_id;
                    q.section_id = p.section_id;
                    q.region_id = p.region_id;
                    q.audio_id = p.audio_id;
                    // A pick whose index lies beyond the timeline keeps its ids, but its start and
                    // end stay at their defaults.
                    if (p.item_index < items.size()) {
                        const auto& item = items[static_cast<std::size_t>(p.item_index)];
                        q.start = pick_beats(p.start, bpm, item);
                        q.end = pick_beats(p.end, bpm, item);
                    }
                    // Inserting returns a new container and leaves the old one as it was, so the
                    // result has to be assigned back.
                    r.regions = r.regions.insert(q);
                }
                return r;
            }
        },
        s);
}

v8::document_record upgrade_v7_to_v8(const v7::document_record& doc)
{
    const auto& in = doc.arrangement;
    const double bpm = in.bpm;
    // Laid out once from the old sections and timeline; the selection at the end is converted
    // against it.
    const items_t items = layout_timeline(in);

    v8::document_record out;
    out.version = doc.version;

    auto& a = out.arrangement;
    a.generator = in.generator;
    a.meta = in.meta;
    a.bpm = in.bpm;
    a.signature = in.signature;
    a.master_gain = in.master_gain;
    a.master_panning = in.master_panning;
    a.audio_files = in.audio_files;
    a.forms = in.forms;
    a.audio_file_order = in.audio_file_order;
    a.track_order = in.track_order;
    a.section_order = in.section_order;
    a.form_order = in.form_order;
    a.timeline = in.timeline;
    a.current_form = in.current_form;
    // Tracks and sections are rebuilt member by member, so an old field reaches the new record
    // only if it is named here.
    for (const auto& t : in.tracks) {
        v8::track n;
        n.id = t.id;
        n.name = t.name;
        n.gain = t.gain;
        n.panning = t.panning;
        n.audio_outputs = t.audio_outputs;
        a.tracks = a.tracks.insert(std::move(n));
    }
    for (const auto& s : in.sections) {
        v8::section n;
        n.id = s.id;
        n.name = s.name;
        n.duration = s.duration;
        n.regions = s.regions;
        a.sections = a.sections.insert(std::move(n));
    }

    const auto& e = doc.editor;
    auto& ed = out.editor;
    ed.timeline = e.timeline;
    ed.view.grid_division = e.view.grid_division;
    ed.view.offset_x = e.view.offset_x;
    ed.view.offset_y = e.view.offset_y;
    // The zoom changes from pixels per beat to pixels per second: 30 per beat at 120 bpm is 60 per
    // second.
    ed.view.pixels_per_s = (bpm * e.view.pixels_per_b) / 60.0;
    ed.view.track_height_em = e.view.track_height_em;
    ed.view.follow = e.view.follow;
    ed.view.edit_mode = e.view.edit_mode;
    ed.view.waveform_zoom = 1.0;

    const auto& p = e.player;
    // Beats become seconds at the document's single tempo, so the loop's duration scales just as
    // the positions do: 8 beats at 120 bpm are 4 s.
    ed.player.start_time = seconds_t{(p.start_time / bpm) * 60.0};
    ed.player.loop_start_time = seconds_t{(p.loop_start_time / bpm) * 60.0};
    ed.player.loop_duration = seconds_t{(p.loop_duration / bpm) * 60.0};
    ed.player.loop_enabled = p.loop_enabled;
    ed.player.dynamic = p.dynamic;
    ed.player.expand = p.expand;
    ed.player.solo = p.solo;
    ed.player.mute = p.mute;
    ed.player.repeat = p.repeat;
    ed.player.selection_loop_enabled = p.selection_loop_enabled;
    ed.player.premute = p.premute;
    ed.player.repeat_on_end = false;
    ed.player.random_form = false;
    ed.player.certainty = false;

    ed.selection = converter<v8::selection, v4::selection>::apply(e.selection, bpm, items);
    out.saved_with_melvador_version = doc.saved_with_melvador_version;
    return out;
}

document_record_v9 upgrade_v8_to_v9(const v8::document_record& doc)
{
    const auto& in = doc.arrangement;
    document_record_v9 out;
    out.version = doc.version;
    auto& a = out.arrangement;
    // A copy, because the input is const and drawing an id advances the generator.
    util::random_engine g = in.generator;
    a.id = util::random_uuid<arrangement_tag>(g);
    // Stored after the draw, so that later ids continue from the advanced state instead of
    // repeating the one just given to the arrangement.
    a.generator = g;
    a.meta = in.meta;
    a.bpm = in.bpm;
    a.signature = in.signature;
    a.master_gain = in.master_gain;
    a.master_panning = in.master_panning;
    a.audio_files = in.audio_files;
    a.tracks = in.tracks;
    a.forms = in.forms;
    a.sections = in.sections;
    a.audio_file_order = in.audio_file_order;
    a.track_order = in.track_order;
    a.section_order = in.section_order;
    a.form_order = in.form_order;
    a.timeline = in.timeline;
    a.current_form = in.current_form;
    out.editor = doc.editor;
    out.saved_with_melvador_version = doc.saved_with_melvador_version;
    return out;
}

// Apart from the copied fields, the new master chain keeps its defaults, with only the bypass
// value of its equaliser and limiter set.
document_record upgrade_v9_to_v10(const document_record_v9& doc)
{
    const auto& in = doc.arrangement;
    document_record out;
    out.version = doc.version;
    auto& a = out.arrangement;
    a.id = in.id;
    a.generator = in.generator;
    a.meta = in.meta;
    a.bpm = in.bpm;
    a.signature = in.signature;
    a.master_gain = in.master_gain;
    a.master_panning = in.master_panning;
    a.audio_files = in.audio_files;
    a.tracks = in.tracks;
    a.forms = in.forms;
    a.sections = in.sections;
    a.audio_file_order = in.audio_file_order;
    a.track_order = in.track_order;
    a.section_order = in.section_order;
    a.form_order = in.form_order;
    a.timeline = in.timeline;
    a.current_form = in.current_form;
    // Older documents played their master bus untouched.
    a.master_chain.equaliser.values = a.master_chain.equaliser.values.set("global_bypass", 1.0);
    a.master_chain.limiter.values = a.master_chain.limiter.values.set("global_bypass", 1.0);
    out.editor = doc.editor;
    out.saved_with_melvador_version = doc.saved_with_melvador_version;
    return out;
}

} // namespace osr::format
