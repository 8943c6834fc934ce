/*
 * Copies the model's document into the record of the current format, member by member, without
 * touching the model. make_document_record hands the two halves to arrangement_record_of and
 * editor_record_of, which convert ids with the retag helpers and rebuild containers whose element
 * types differ. The persistent containers do not change in place: set and insert return a new
 * container, so each result has to be assigned back or the element is lost. The selection goes
 * through the converter specialisation, which editor_record_of calls by name.
 */
#include "osr/format/make_document_record.hpp"

#include "osr/format/retag.hpp"

#include "osr/util/enum_meta.hpp"

#include <type_traits>
#include <variant>
#include <vector>

namespace osr::format {

namespace {

track_id_set track_set(const model::track_id_set& ids)
{
    return retag_set_into<v3::track_tag, track_id_set>(ids);
}

// The record holds the bare count without its unit, so a change to the unit of the model's beats
// would change the meaning of stored numbers without a compile error here.
time_pos_record position(const model::time_pos& p)
{
    time_pos_record out;
    out.index = p.index;
    out.beats = p.beats.count();
    return out;
}

// Works for the equaliser and the limiter alike, as the key type is a template parameter. Since
// keys are written as names, reordering a parameter enumeration leaves the output alone, but
// renaming an enumerator changes the key in the document.
template <class Param> device_record device(const persist::map<Param, double>& values)
{
    device_record out;
    for (const auto& [param, value] : values) {
        out.values = out.values.set(util::enum_to_name(param), value);
    }
    return out;
}

// Members are copied by hand, so one that is added to v7::region keeps its default value until a
// line for it is added here.
v7::region region_record(const model::region& r)
{
    v7::region out;
    out.id = retag<v2::region_tag>(r.id);
    out.audio_id = retag<v3::audio_file_tag>(r.audio_id);
    out.probability = r.probability;
    out.group = {r.group.use_pre_v7_semantics, r.group.value};
    out.start_time = r.start_time;
    out.duration_raw = seconds_t{r.duration_raw};
    out.buffer_start = seconds_t{r.buffer_start};
    out.fade_in_duration = seconds_t{r.fade_in_duration};
    out.fade_out_duration = seconds_t{r.fade_out_duration};
    out.linked_region_id = retag<v2::region_tag>(r.linked_region_id);
    out.gain = r.gain;
    out.mute = r.mute;
    return out;
}

arrangement_record arrangement_record_of(const model::arrangement& a)
{
    arrangement_record r;
    r.id = retag<arrangement_tag>(a.id);
    r.generator = a.generator;
    r.meta = {a.meta.artist_name, a.meta.track_title};
    r.bpm = a.bpm;
    // Filled by position, beats per bar first: a 3/4 bar becomes {3, 4}. The section signature
    // further down relies on the same order.
    r.signature = {a.signature.beats_per_bar, a.signature.beat_unit};
    r.master_gain = a.master_gain;
    r.master_panning = a.master_panning;
    for (const auto& [id, path] : a.audio_files) {
        r.audio_files = r.audio_files.set(retag<v3::audio_file_tag>(id), path);
    }
    for (const auto& t : a.tracks) {
        v8::track n;
        n.id = retag<v3::track_tag>(t.id);
        n.name = t.name;
        n.gain = t.gain;
        n.panning = t.panning;
        n.audio_outputs = t.audio_outputs;
        n.audio_inputs = t.audio_inputs;
        r.tracks = r.tracks.insert(std::move(n));
    }
    for (const auto& f : a.forms) {
        v6::form n;
        n.id = retag<v6::form_tag>(f.id);
        n.name = f.name;
        for (const auto& [id, p] : f.start_probabilities) {
            n.start_probabilities = n.start_probabilities.set(retag<v2::section_tag>(id), p);
        }
        for (const auto& [key, p] : f.transition_probabilities) {
            // The pair keeps its order, so the entry for (A, B) stays apart from the one for (B,
            // A).
            n.transition_probabilities = n.transition_probabilities.set(
                {retag<v2::section_tag>(key.first), retag<v2::section_tag>(key.second)}, p);
        }
        r.forms = r.forms.insert(std::move(n));
    }
    // One buffer serves all lanes to save allocations. It must be cleared for each lane: after a
    // lane of three regions, a lane of two would otherwise be stored with five.
    std::vector<v7::region> scratch;
    for (const auto& s : a.sections) {
        v8::section n;
        n.id = retag<v2::section_tag>(s.id);
        n.name = s.name;
        n.duration = s.duration;
        for (const auto& [track_id, lane] : s.regions) {
            scratch.clear();
            for (const auto& reg : lane) {
                scratch.push_back(region_record(reg));
            }
            // The vector copies the range, which leaves scratch free for the next lane. An empty
            // lane still gets its entry, with an empty vector.
            n.regions =
                n.regions.set(retag<v3::track_tag>(track_id),
                              persist::flex_vector<v7::region>(scratch.begin(), scratch.end()));
        }
        n.bpm = s.bpm;
        // A section without a signature of its own leaves the record's member at its default
        // instead of being given the arrangement's signature.
        if (s.signature) {
            n.signature = signature_record{s.signature->beats_per_bar, s.signature->beat_unit};
        }
        r.sections = r.sections.insert(std::move(n));
    }
    // The order lists are carried over as sequences of their own, beside the map and tables filled
    // above, and keep the model's order.
    r.audio_file_order = retag_list<v3::audio_file_tag>(a.audio_file_order);
    r.track_order = retag_list<v3::track_tag>(a.track_order);
    r.section_order = retag_list<v2::section_tag>(a.section_order);
    r.form_order = retag_list<v6::form_tag>(a.form_order);
    r.timeline.ids = retag_list<v2::section_tag>(a.timeline.ids);
    r.current_form = retag<v6::form_tag>(a.current_form);
    r.master_chain.equaliser = device(a.master_chain.equaliser.values);
    r.master_chain.limiter = device(a.master_chain.limiter.values);
    return r;
}

editor_record editor_record_of(const model::editor& e)
{
    editor_record r;
    r.timeline.generator = e.timeline.generator;
    const auto& v = e.view;
    r.view.grid_division = {v.grid_division.div, v.grid_division.tuplet};
    r.view.offset_x = v.offset_x;
    r.view.offset_y = v.offset_y;
    r.view.pixels_per_s = v.pixels_per_s;
    r.view.track_height_em = v.track_height_em;
    // Matches enumerators by name, so the model's and the format's enumerations may number theirs
    // differently, but their names must agree.
    r.view.follow = by_name<v3::follow_mode>(v.follow);
    r.view.edit_mode = by_name<v7::region_edit_mode>(v.edit_mode);
    r.view.waveform_zoom = v.waveform_zoom;
    const auto& p = e.player;
    // Has to be a reference: with a copy, the assignments below would not reach the returned
    // record.
    auto& q = r.player;
    q.start_time = seconds_t{p.start_time};
    q.loop_start_time = seconds_t{p.loop_start_time};
    q.loop_duration = seconds_t{p.loop_duration};
    q.loop_enabled = p.loop_enabled;
    q.dynamic = p.dynamic;
    q.expand = p.expand;
    q.solo = track_set(p.solo);
    q.mute = track_set(p.mute);
    q.repeat = p.repeat;
    q.selection_loop_enabled = p.selection_loop_enabled;
    q.premute = track_set(p.premute);
    q.repeat_on_end = p.repeat_on_end;
    q.random_form = p.random_form;
    q.certainty = p.certainty;
    r.selection = converter<v8::selection, model::selection>::apply(e.selection);
    return r;
}

} // namespace

v8::selection converter<v8::selection, model::selection>::apply(const model::selection& s)
{
    // The lambda is instantiated once per alternative and std::visit needs one result type for
    // all, so the return type is spelled out; without it the branches would return three different
    // types.
    return std::visit(
        [](const auto& in) -> v8::selection {
            using T = std::decay_t<decltype(in)>;
            if constexpr (std::is_same_v<T, model::cursor>) {
                v8::cursor c;
                c.tracks = track_set(in.tracks);
                c.time = position(in.time);
                c.track_anchor = in.track_anchor;
                return c;
            } else if constexpr (std::is_same_v<T, model::time_selection>) {
                v8::time_selection t;
                t.tracks = track_set(in.tracks);
                t.start = position(in.start);
                t.end = position(in.end);
                t.time_anchor = position(in.time_anchor);
                t.track_anchor = in.track_anchor;
                return t;
            } else {
                // Takes whatever is neither a cursor nor a time selection. A new alternative in
                // model::selection would land here and compile only if it has a matching regions
                // member.
                v8::region_selection r;
                for (const auto& p : in.regions) {
                    v8::timeline_pick q;
                    q.item_index = p.item_index;
                    q.track_index = static_cast<std::int64_t>(p.track_index);
                    q.region_index = p.region_index;
                    q.track_id = retag<v3::track_tag>(p.track_id);
                    q.section_id = retag<v2::section_tag>(p.section_id);
                    q.region_id = retag<v2::region_tag>(p.region_id);
                    q.audio_id = retag<v3::audio_file_tag>(p.audio_id);
                    q.start = p.start.count();
                    q.end = p.end.count();
                    r.regions = r.regions.insert(q);
                }
                return r;
            }
        },
        s);
}

document_record make_document_record(const model::document_t& doc)
{
    document_record r;
    // The version comes from the model and is not set to the current one here, so a caller that
    // wants another version in the record must set it.
    r.version = doc.version;
    r.arrangement = arrangement_record_of(doc.arrangement);
    r.editor = editor_record_of(doc.editor);
    r.saved_with_melvador_version = doc.saved_with_melvador_version;
    return r;
}

} // namespace osr::format
