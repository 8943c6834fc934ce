/*
 * Applies one edit to an arrangement value and returns the changed value. update() passes the
 * action to do_update(), whose visitor writes through a reference to the local copy and has one
 * handler per action type; the larger edits run in reducer_steps.cpp. Tempo and signature edits
 * share two templates that reach the value through small accessor types. Deleting a section does
 * not touch the timeline, so update() compares section_order before and after the edit and runs
 * the timeline cleanup last. do_update() alone leaves that step out.
 */
#include "osr/model/arrangement/reducer.hpp"

#include "osr/model/arrangement/reducer_steps.hpp"
#include "osr/model/arrangement/cleanups.hpp"
#include "osr/model/arrangement/duplicate.hpp"
#include "osr/model/arrangement/multi_track.hpp"
#include "osr/model/arrangement/names.hpp"
#include "osr/model/arrangement/visit.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace osr::model {

namespace {

using detail::erase_first;
using detail::insert_or_append;

// Maps a position in the timeline to a section identifier. at() throws for an index past the end,
// which ends the whole update.
const uuid_for<section>& timeline_section(const arrangement& a, std::size_t index)
{
    return a.timeline.ids.at(index);
}

// Tempo and signature changes: locked sections take the value themselves,
// unlocked ones take it through the arrangement.
template <class Get>
arrangement change_global_value(arrangement a, const timeline_indices& indices, Get member,
                                const auto& value)
{
    // Without a selection only the arrangement's value changes; locked sections keep their own.
    if (indices.empty()) {
        member(a) = value;
        return a;
    }
    // Collects whether some selected section is unlocked, so the arrangement's value is written
    // once after the loop. With bpm 120, a selected section locked at 90 and a selected unlocked
    // one, a change to 100 sets both the lock and the arrangement to 100. If the selected sections
    // are all locked, the arrangement stays at 120.
    bool unlocked_met = false;
    for (const auto index : indices) {
        const auto id = timeline_section(a, index);
        // A timeline entry without a section is skipped.
        a.sections = a.sections.update_if_exists(id, [&](section s) {
            auto& own = member(s);
            if (own) {
                own = value;
            } else {
                unlocked_met = true;
            }
            return s;
        });
    }
    if (unlocked_met) {
        member(a) = value;
    }
    return a;
}

// Locks or unlocks the tempo or signature of the selected sections. Locking copies the
// arrangement's present value into the section; unlocking drops the section's own value. With the
// arrangement at 120, a section locked at 90 that is unlocked and locked again ends at 120, not
// 90.
template <class Get>
arrangement change_lock(arrangement a, const timeline_indices& indices, bool locked, Get member)
{
    const auto current = member(a);
    for (const auto index : indices) {
        const auto id = timeline_section(a, index);
        a.sections = a.sections.update_if_exists(id, [&](section s) {
            auto& own = member(s);
            // Acts only on a real change of state, so locking a section that is already locked
            // keeps its own value. This also makes a section that is selected twice harmless.
            if (locked != own.has_value()) {
                if (locked) {
                    own = current;
                } else {
                    own.reset();
                }
            }
            return s;
        });
    }
    return a;
}

// The two overloads let one template reach the arrangement's plain value and the section's
// optional one by the same call. They return references because the templates write through them.
struct bpm_member
{
    double& operator()(arrangement& a) const { return a.bpm; }
    std::optional<double>& operator()(section& s) const { return s.bpm; }
};

// Counts and units above this overflow the grid arithmetic; 0 or less keep
// the handling of a signature without a grid.
constexpr std::int32_t max_signature_value = 1024;

// Tests the upper bound only: 1024 passes and 1025 in either field is refused, while zero and
// negative values pass.
bool is_valid_signature(const signature& s)
{
    return s.beats_per_bar <= max_signature_value && s.beat_unit <= max_signature_value;
}

struct signature_member
{
    signature& operator()(arrangement& a) const { return a.signature; }
    std::optional<signature>& operator()(section& s) const { return s.signature; }
};

using detail::add_section;
using detail::delete_form;
using detail::delete_section;
using detail::duplicate_current_form;
using detail::duplicate_tracks;
using detail::move_track;
using detail::remove_track;
using detail::update_form;
using detail::update_region;

// Visitor with one overload per action. Handlers that call a step move the arrangement into it and
// assign the result back, so nothing may read the arrangement between the move and the assignment.
struct dispatch
{
    // Refers to the local value in do_update(), which returns it after the visit.
    arrangement& a;

    void operator()(const change_bpm_action& act)
    {
        // An invalid tempo drops the action and leaves the arrangement as it was.
        if (is_valid_bpm(act.bpm)) {
            a = change_global_value(std::move(a), act.timeline_indices, bpm_member{}, act.bpm);
        }
    }
    void operator()(const change_signature_action& act)
    {
        if (is_valid_signature(act.signature)) {
            a = change_global_value(std::move(a), act.timeline_indices, signature_member{},
                                    act.signature);
        }
    }
    void operator()(const change_master_gain_action& act)
    {
        // NaN and infinity are ignored; a finite gain is stored as given, without a clamp.
        if (std::isfinite(act.gain)) {
            a.master_gain = act.gain;
        }
    }
    void operator()(const change_master_panning_action& act)
    {
        if (std::isfinite(act.panning)) {
            a.master_panning = act.panning;
        }
    }
    void operator()(const change_artist_name_action& act) { a.meta.artist_name = act.artist_name; }
    void operator()(const change_track_title_action& act) { a.meta.track_title = act.track_title; }
    void operator()(const change_bpm_lock_action& act)
    {
        a = change_lock(std::move(a), act.timeline_indices, act.locked, bpm_member{});
    }
    void operator()(const change_signature_lock_action& act)
    {
        a = change_lock(std::move(a), act.timeline_indices, act.locked, signature_member{});
    }
    void operator()(const add_audio_action& act)
    {
        a = get_or_add_audio(std::move(a), act.path).first;
    }
    void operator()(const add_recorded_audio_action& act)
    {
        // Must be read before set(), after which the identifier is present in any case. Recording
        // again under a known identifier replaces the path and does not list the file twice in
        // audio_file_order.
        const bool known = a.audio_files.count(act.id) != 0;
        a.audio_files = a.audio_files.set(act.id, act.path);
        if (!known) {
            a.audio_file_order = a.audio_file_order.push_back(act.id);
        }
    }
    void operator()(const remove_audio_action& act)
    {
        a.audio_file_order = erase_first(a.audio_file_order, act.id);
        a.audio_files = a.audio_files.erase(act.id);
    }
    // Relinking only changes paths of known files; an unknown identifier
    // would give the table an entry that audio_file_order lacks.
    void operator()(const relink_audio_action& act)
    {
        if (a.audio_files.count(act.id) != 0) {
            a.audio_files = a.audio_files.set(act.id, act.path);
        }
    }
    void operator()(const relink_audio_files_action& act)
    {
        // Each entry carries a pair of paths, of which only the second is stored. Unknown
        // identifiers are skipped here too, and the rest are still relinked.
        for (const auto& [id, paths] : act.paths) {
            if (a.audio_files.count(id) != 0) {
                a.audio_files = a.audio_files.set(id, paths.second);
            }
        }
    }
    void operator()(const add_track_action& act)
    {
        // The flag tells a missing position apart from a real position 0, since both pass 0 as the
        // number.
        a = add_track(std::move(a), act.position.value_or(0), act.position.has_value());
    }
    void operator()(const remove_track_action& act) { a = remove_track(std::move(a), act.id); }
    void operator()(const remove_tracks_action& act)
    {
        for (const auto& id : act.ids) {
            a = remove_track(std::move(a), id);
        }
    }
    void operator()(const duplicate_tracks_action& act) { a = duplicate_tracks(std::move(a), act); }
    void operator()(const move_track_action& act) { a = move_track(std::move(a), act); }
    void operator()(const add_section_action& act) { a = add_section(std::move(a), act.position); }
    void operator()(const delete_section_action& act) { a = delete_section(std::move(a), act.id); }
    void operator()(const delete_sections_action& act)
    {
        // Indices refer to the timeline as it was before the action. The copy also keeps the
        // identifiers alive while the arrangement is moved into delete_section(), which takes them
        // by reference.
        const auto ids = a.timeline.ids;
        for (const auto index : act.timeline_indices) {
            a = delete_section(std::move(a), ids.at(index));
        }
    }
    void operator()(const timeline_action& act) { a.timeline = update(a.timeline, act, a); }
    void operator()(const track_pair_action& act)
    {
        a.tracks = a.tracks.update_if_exists(act.first,
                                             [&](const track& t) { return update(t, act.second); });
    }
    void operator()(const arrangement_track_selection_action& act)
    {
        a.tracks = update_tracks(std::move(a.tracks), act.reference, act.selection, act.action);
    }
    void operator()(const arrangement_track_all_action& act)
    {
        a.tracks = update_tracks(std::move(a.tracks), act.reference, std::nullopt, act.action);
    }
    void operator()(const section_pair_action& act)
    {
        // Only duration changes are checked here; an invalid one returns before the table is
        // touched.
        const auto* change = std::get_if<change_section_duration_action>(&act.second);
        if (change != nullptr && !is_valid_duration(change->duration)) {
            return;
        }
        a.sections = a.sections.update_if_exists(
            act.first, [&](const section& s) { return update(s, act.second); });
    }
    void operator()(const region_tuple_action& act) { a = update_region(std::move(a), act); }
    void operator()(const add_form_action& act)
    {
        form f;
        f.id = util::random_uuid<form>(a.generator);
        // The name is chosen while the new form is not yet in the table, so the form does not
        // compete with itself. Its identifier must go into form_order before the form is moved
        // into the table.
        f.name = find_new_form_name(a);
        a.form_order = insert_or_append(a.form_order, act.position, f.id);
        a.forms = a.forms.insert(std::move(f));
    }
    void operator()(const delete_form_action& act) { a = delete_form(std::move(a), act.id); }
    void operator()(const select_form_action& act)
    {
        // Selecting an unknown form does nothing, so this action cannot point current_form at a
        // missing entry.
        if (a.forms.count(act.id) != 0) {
            a.current_form = act.id;
        }
    }
    void operator()(const duplicate_current_form_action&)
    {
        a = duplicate_current_form(std::move(a));
    }
    void operator()(const current_form_action& act)
    {
        // A copy is needed: update_form() takes the identifier by reference, and a.current_form
        // belongs to the arrangement being moved into the call.
        const auto form_id = a.current_form;
        a = update_form(std::move(a), form_id, act.action);
    }
    void operator()(const specific_form_action& act)
    {
        const auto form_id = act.id;
        a = update_form(std::move(a), form_id, act.action);
    }
    void operator()(const device::chain_action& act)
    {
        a.master_chain = device::update(std::move(a.master_chain), act);
    }
};

} // namespace

arrangement do_update(arrangement a, arrangement_action action)
{
    // std::visit would throw std::bad_variant_access on a valueless variant, so such an action
    // returns the arrangement unchanged.
    if (action.value.valueless_by_exception()) {
        return a;
    }
    std::visit(dispatch{a}, action.value);
    return a;
}

arrangement update(arrangement a, arrangement_action action)
{
    // Kept from before the edit, because the arrangement is moved away in the next statement.
    const auto section_order = a.section_order;
    a = do_update(std::move(a), std::move(action));
    // Adding a section changes the order too and so also runs the cleanup. The cleanup must follow
    // the edit, as it compares the timeline with the sections that are left.
    if (!(a.section_order == section_order)) {
        a.timeline = update(a.timeline, cleanup_timeline_action{}, a);
    }
    return a;
}

} // namespace osr::model
