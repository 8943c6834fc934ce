/*
 * Turns a parsed document record into the model in two stages. The first copies field by field:
 * ids get the model's tag types, durations become bare counts, and parameter names become
 * enumerators. The second, in document_from_record, runs passes over the assembled document:
 * sanitizing, path resolution, cleanups, then drawing the timeline and anchoring the selection.
 * These passes depend on their order, since each reads what the earlier ones left. Container
 * updates hand back a new value, so each set or insert result is assigned back.
 */
#include "osr/format/document_from_record.hpp"

#include "osr/format/document_paths.hpp"
#include "osr/format/retag.hpp"
#include "osr/format/sanitize_document.hpp"
#include "osr/model/arrangement/cleanups.hpp"
#include "osr/model/editor/selection_queries.hpp"
#include "osr/model/timeline/timeline_state.hpp"
#include "osr/util/enum_meta.hpp"

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace osr::format {

namespace {

model::track_id_set track_set(const track_id_set& ids)
{
    return retag_set_into<model::track, model::track_id_set>(ids);
}

model::time_pos position(const time_pos_record& p)
{
    model::time_pos out;
    out.index = static_cast<std::size_t>(p.index);
    out.beats = audio::beats_t{p.beats};
    return out;
}

} // namespace

model::selection converter<model::selection, v8::selection>::apply(const v8::selection& s)
{
    // The explicit return type of the lambda lets the branches return three different types, each
    // converted to model::selection.
    return std::visit(
        [](const auto& in) -> model::selection {
            using T = std::decay_t<decltype(in)>;
            if constexpr (std::is_same_v<T, v8::cursor>) {
                model::cursor c;
                c.tracks = track_set(in.tracks);
                c.time = position(in.time);
                c.track_anchor = in.track_anchor;
                return c;
            } else if constexpr (std::is_same_v<T, v8::time_selection>) {
                model::time_selection t;
                t.tracks = track_set(in.tracks);
                t.start = position(in.start);
                t.end = position(in.end);
                t.time_anchor = position(in.time_anchor);
                t.track_anchor = in.track_anchor;
                return t;
            } else {
                // This branch takes whatever alternative is left over, so a further selection kind
                // has to get its own branch above or offer a matching `regions` member.
                model::region_selection r;
                for (const auto& p : in.regions) {
                    model::timeline_pick q;
                    q.item_index = static_cast<std::size_t>(p.item_index);
                    q.track_index = static_cast<std::size_t>(p.track_index);
                    q.region_index = static_cast<std::size_t>(p.region_index);
                    q.track_id = retag<model::track>(p.track_id);
                    q.section_id = retag<model::section>(p.section_id);
                    q.region_id = retag<model::region>(p.region_id);
                    q.audio_id = retag<model::audio_file_tag>(p.audio_id);
                    q.start = audio::beats_t{p.start};
                    q.end = audio::beats_t{p.end};
                    r.regions = r.regions.insert(q);
                }
                return r;
            }
        },
        s);
}

} // namespace osr::format

namespace osr::model {

using format::retag;

namespace {

// Durations lose their unit type here through count(), while start_time is copied as it is.
region region_from_record(const format::v7::region& r)
{
    region out;
    out.id = retag<region>(r.id);
    out.audio_id = retag<audio_file_tag>(r.audio_id);
    out.probability = r.probability;
    // Filled by position: the semantics flag first, then the value. Reordering the members of the
    // model's group type would break this line.
    out.group = {r.group.use_pre_v7_semantics, r.group.value};
    out.start_time = r.start_time;
    out.duration_raw = r.duration_raw.count();
    out.buffer_start = r.buffer_start.count();
    out.fade_in_duration = r.fade_in_duration.count();
    out.fade_out_duration = r.fade_out_duration.count();
    out.linked_region_id = retag<region>(r.linked_region_id);
    out.gain = r.gain;
    out.mute = r.mute;
    return out;
}

// `scratch` belongs to the caller and only lends its storage, so that lanes and sections share one
// allocation. Its content on entry doesn't matter and what it holds afterwards has no meaning.
section section_from_record(const format::v8::section& s, std::vector<region>& scratch)
{
    section out;
    out.id = retag<section>(s.id);
    out.name = s.name;
    out.duration = s.duration;
    for (const auto& [track_id, lane] : s.regions) {
        // Without this, regions pile up from lane to lane: after a lane of three, a lane of two
        // would be stored with five.
        scratch.clear();
        for (const auto& r : lane) {
            scratch.push_back(region_from_record(r));
        }
        // The lane is stored without checking that its track exists; document_from_record passes
        // the lanes through cleanup_lanes together with the tracks later on.
        out.regions =
            out.regions.set(retag<track>(track_id), model::lane(scratch.begin(), scratch.end()));
    }
    out.bpm = s.bpm;
    // A section without a signature of its own leaves the model's member at its default.
    if (s.signature) {
        out.signature = osr::model::signature{s.signature->beats_per_bar, s.signature->beat_unit};
    }
    return out;
}

// Rekeys device values from names to enumerators. Parameters absent from the record stay absent,
// as no defaults are filled in here. An unknown name ends the whole document conversion, because
// none of the callers in this file catches the exception.
template <class Param>
persist::map<Param, double> parameters(const persist::map<std::string, double>& values)
{
    persist::map<Param, double> out;
    for (const auto& [name, value] : values) {
        out = out.set(util::enum_from_name_or_throw<Param>(name), value);
    }
    return out;
}

} // namespace

// Tables and order lists are converted independently, so an id in an order list isn't checked
// against its table here. Called alone, this gives an arrangement that hasn't been through the
// sanitizing and cleanup passes of document_from_record.
arrangement arrangement_from_record(const format::arrangement_record& r)
{
    arrangement a;
    a.generator = r.generator;
    a.id = retag<arrangement>(r.id);
    a.meta = {r.meta.artist_name, r.meta.track_title};
    a.bpm = r.bpm;
    a.signature = {r.signature.beats_per_bar, r.signature.beat_unit};
    a.master_gain = r.master_gain;
    a.master_panning = r.master_panning;
    for (const auto& [id, path] : r.audio_files) {
        a.audio_files = a.audio_files.set(retag<audio_file_tag>(id), path);
    }
    for (const auto& t : r.tracks) {
        track n;
        n.id = retag<track>(t.id);
        n.name = t.name;
        n.gain = t.gain;
        n.panning = t.panning;
        n.audio_outputs = t.audio_outputs;
        n.audio_inputs = t.audio_inputs;
        a.tracks = a.tracks.insert(std::move(n));
    }
    // Lives outside the loop so that its capacity carries over from one section to the next.
    std::vector<region> scratch;
    for (const auto& s : r.sections) {
        a.sections = a.sections.insert(section_from_record(s, scratch));
    }
    for (const auto& f : r.forms) {
        form n;
        n.id = retag<form>(f.id);
        n.name = f.name;
        for (const auto& [id, p] : f.start_probabilities) {
            n.start_probabilities = n.start_probabilities.set(retag<section>(id), p);
        }
        // The key is an ordered pair and both halves are retagged in place: a probability of 0.3
        // stored for (A, B) stays under {A, B} and says nothing about {B, A}.
        for (const auto& [key, p] : f.transition_probabilities) {
            n.transition_probabilities = n.transition_probabilities.set(
                {retag<section>(key.first), retag<section>(key.second)}, p);
        }
        a.forms = a.forms.insert(std::move(n));
    }
    a.audio_file_order = format::retag_list<audio_file_tag>(r.audio_file_order);
    a.track_order = format::retag_list<track>(r.track_order);
    a.section_order = format::retag_list<section>(r.section_order);
    a.form_order = format::retag_list<form>(r.form_order);
    a.timeline.ids = format::retag_list<section>(r.timeline.ids);
    a.current_form = retag<form>(r.current_form);
    a.master_chain.equaliser.values =
        parameters<device::eq_param_id>(r.master_chain.equaliser.values);
    a.master_chain.limiter.values =
        parameters<device::limiter_param_id>(r.master_chain.limiter.values);
    return a;
}

editor editor_from_record(const format::editor_record& r)
{
    editor e;
    // Only the generator is carried over; document_from_record needs it to draw the timeline.
    e.timeline.generator = r.timeline.generator;
    const auto& v = r.view;
    e.view.grid_division.div = v.grid_division.div;
    e.view.grid_division.tuplet = v.grid_division.tuplet;
    e.view.offset_x = v.offset_x;
    e.view.offset_y = v.offset_y;
    e.view.pixels_per_s = v.pixels_per_s;
    e.view.track_height_em = v.track_height_em;
    e.view.follow = format::by_name<follow_mode>(v.follow);
    e.view.edit_mode = format::by_name<region_edit_mode>(v.edit_mode);
    // The record has just a placeholder for this member, so there is no value to restore.
    e.view.last_snap.reset();
    e.view.waveform_zoom = v.waveform_zoom;
    const auto& p = r.player;
    auto& q = e.player;
    // The player's times become plain numbers of seconds: a stored loop_duration of 8.0 s arrives
    // as 8.0.
    q.start_time = p.start_time.count();
    q.loop_start_time = p.loop_start_time.count();
    q.loop_duration = p.loop_duration.count();
    q.loop_enabled = p.loop_enabled;
    q.dynamic = p.dynamic;
    q.expand = p.expand;
    q.solo = format::track_set(p.solo);
    q.mute = format::track_set(p.mute);
    q.repeat = p.repeat;
    q.selection_loop_enabled = p.selection_loop_enabled;
    q.premute = format::track_set(p.premute);
    q.repeat_on_end = p.repeat_on_end;
    q.random_form = p.random_form;
    q.certainty = p.certainty;
    // The selection isn't tied to a timeline yet, as none is drawn at this point; init_selection
    // does that in document_from_record.
    e.selection = format::converter<selection, format::v8::selection>::apply(r.selection);
    e.clipboard = {};
    return e;
}

// Exceptions from the steps, such as an unknown parameter name or a location that can't serve as a
// base, pass to the caller and no partial document is returned.
document_t document_from_record(const format::document_record& record,
                                const document_location& location)
{
    document_t doc;
    doc.version = record.version;
    doc.arrangement = arrangement_from_record(record.arrangement);
    doc.editor = editor_from_record(record.editor);
    doc.saved_with_melvador_version = record.saved_with_melvador_version;

    // Comes first so that the passes below work on sanitized values.
    doc = sanitize_document(std::move(doc));
    // Paths are resolved before cleanup_duplicate_files, which therefore sees them in their final
    // form and not as stored.
    absolutize_paths(doc, location);

    // A reference into `doc`, so the assignments below change the document itself.
    auto& a = doc.arrangement;
    a.forms = cleanup_section_probabilities(a.sections, a.forms);
    a = cleanup_duplicate_files(std::move(a));
    // Has to precede initial_timeline, which takes these ids as its input.
    a.timeline.ids = cleanup_section_ids(a.sections, a.timeline.ids);
    a.sections = cleanup_lanes(a.tracks, a.sections);

    // The generator is read out of the editor timeline that this assignment replaces, so it must
    // still be there: don't reset the timeline beforehand.
    doc.editor.timeline = initial_timeline(doc.editor.timeline.generator, a, a.timeline.ids);
    // Needs the timeline from the line above; swapping the two would anchor the selection on the
    // undrawn one.
    doc.editor.selection = init_selection(doc.editor.timeline, std::move(doc.editor.selection));
    return doc;
}

} // namespace osr::model
