/*
 * Turns an arrangement action into the one-line text shown for it. The public describe visits the
 * action's variant with a labeller, which formats simple changes itself and hands nested timeline,
 * track, section, region, form and device actions to their own describe overloads. Identifiers are
 * resolved against the arrangement passed in, and a failed lookup leads to a substitute text or a
 * default object, so a stale action still gets a label. Nothing here modifies the arrangement.
 */
#include "osr/model/arrangement/labels.hpp"

#include "osr/model/arrangement/visit.hpp"

#include <fmt/format.h>

#include <cmath>

namespace osr::model {

namespace {

// These texts take the place of a name, so they appear inside a longer label, as in "Select form
// Form not found".
const char* const form_not_found = "Form not found";
const char* const track_not_found = "Track not found";
const char* const section_not_found = "Section not found";

// Returns only the start of the word; the callers' format strings supply the shared "ock", giving
// "Lock" or "Unlock".
std::string lock_prefix(bool locked)
{
    return locked ? "L" : "Unl";
}

// Copies the name out, so the result does not depend on the arrangement's lifetime.
std::string form_name(const arrangement& a, const uuid_for<form>& id)
{
    const auto* f = a.forms.find(id);
    return f ? f->name : std::string{form_not_found};
}

// Visitor with one overload per action type. It holds the arrangement by reference, so it must not
// outlive the describe call that creates it. A new alternative of the action variant needs an
// overload here that gives its text.
struct labeller
{
    const arrangement& a;

    std::string operator()(const change_bpm_action& act) const
    {
        return fmt::format("Change bpm to: {:.2f} bpm", act.bpm);
    }
    std::string operator()(const change_signature_action& act) const
    {
        return fmt::format("Change time signature to: {}/{}", act.signature.beats_per_bar,
                           act.signature.beat_unit);
    }
    std::string operator()(const change_master_gain_action& act) const
    {
        // The action carries linear gain, converted to decibels for the label: 1.0 reads 0.00 dB
        // and 0.5 reads -6.02 dB. A gain of zero has no finite logarithm and reads -inf dB.
        return fmt::format("Change master gain to: {:.2f} dB",
                           20.0 * std::log10(static_cast<double>(act.gain)));
    }
    std::string operator()(const change_master_panning_action& act) const
    {
        return fmt::format("Change master panning to: {:.2f}", act.panning);
    }
    std::string operator()(const change_artist_name_action& act) const
    {
        return fmt::format("Change artist name during export to: {}", act.artist_name);
    }
    std::string operator()(const change_track_title_action& act) const
    {
        return fmt::format("Change track title during export to: {}", act.track_title);
    }
    std::string operator()(const change_bpm_lock_action& act) const
    {
        return fmt::format("{}ock bpm for current section selection", lock_prefix(act.locked));
    }
    std::string operator()(const change_signature_lock_action& act) const
    {
        return fmt::format("{}ock time signature for current section selection",
                           lock_prefix(act.locked));
    }
    std::string operator()(const add_audio_action& act) const
    {
        return fmt::format("Add audio file: {}", act.path);
    }
    std::string operator()(const add_recorded_audio_action& act) const
    {
        return fmt::format("Add recorded audio file: {}", act.path);
    }
    // The label leaves the file unnamed, so it needs no lookup.
    std::string operator()(const remove_audio_action&) const { return "Removed audio file"; }
    std::string operator()(const relink_audio_action& act) const
    {
        return fmt::format("Relinked audio file {}", act.path);
    }
    std::string operator()(const relink_audio_files_action& act) const
    {
        // Gives only the count, so the label stays short however many files were relinked: three
        // paths read "Relinked 3 audio files".
        return fmt::format("Relinked {} audio files", act.paths.size());
    }
    std::string operator()(const add_track_action&) const { return "Add new track"; }
    std::string operator()(const remove_track_action&) const { return "Remove track"; }
    std::string operator()(const remove_tracks_action&) const { return "Remove tracks"; }
    std::string operator()(const duplicate_tracks_action&) const { return "Duplicate tracks"; }
    std::string operator()(const move_track_action& act) const
    {
        return fmt::format("Add new track from position {} to {}", act.from, act.to);
    }
    std::string operator()(const add_section_action&) const { return "Add new section"; }
    std::string operator()(const delete_section_action&) const { return "Delete section"; }
    std::string operator()(const delete_sections_action&) const { return "Delete sections"; }
    std::string operator()(const timeline_action& act) const { return describe(act, a); }
    // The pair holds the track's identifier and the change to it. The track is looked up first
    // because the nested label is built from the track as well as the change.
    std::string operator()(const track_pair_action& act) const
    {
        if (const auto* t = a.tracks.find(act.first)) {
            return describe(act.second, *t);
        }
        // A default track that carries the not-found text as its name lets the same describe
        // overload serve a missing track, with no separate wording to maintain.
        track placeholder;
        placeholder.name = track_not_found;
        return describe(act.second, placeholder);
    }
    std::string operator()(const arrangement_track_selection_action& act) const
    {
        return describe(act);
    }
    std::string operator()(const arrangement_track_all_action& act) const { return describe(act); }
    // Works like the track pair above: the section found, or a default one named by the not-found
    // text, goes to the section's describe.
    std::string operator()(const section_pair_action& act) const
    {
        if (const auto* s = a.sections.find(act.first)) {
            return describe(act.second, *s);
        }
        section placeholder;
        placeholder.name = section_not_found;
        return describe(act.second, placeholder);
    }
    // The text depends on the region action alone; a stale reference gets
    // the same label without a lookup failure.
    std::string operator()(const region_tuple_action& act) const
    {
        const auto& [section_id, track_id, index, change] = act;
        // Stays a default region unless section, lane and index all resolve. Each lookup is tested
        // before the next one uses its result, and the index is checked against the lane's size
        // before the access.
        region found;
        if (const auto* s = a.sections.find(section_id)) {
            if (const auto* regions = s->regions.find(track_id);
                regions && index < regions->size()) {
                found = (*regions)[index];
            }
        }
        return describe(change, found);
    }
    std::string operator()(const add_form_action&) const { return "Add new form"; }
    std::string operator()(const delete_form_action&) const { return "Delete form"; }
    std::string operator()(const select_form_action& act) const
    {
        return fmt::format("Select form {}", form_name(a, act.id));
    }
    std::string operator()(const duplicate_current_form_action&) const
    {
        // The action carries no identifier; the form meant is the arrangement's current one. The
        // label must therefore be made from an arrangement in which the form to be copied is still
        // current.
        return fmt::format("Duplicate form {}", form_name(a, a.current_form));
    }
    std::string operator()(const current_form_action& act) const
    {
        // Form actions refer to sections by identifier, so the section table goes along to supply
        // their names. The form itself is not needed for the text.
        return describe(act.action, a.sections);
    }
    std::string operator()(const specific_form_action& act) const
    {
        return describe(act.action, a.sections);
    }
    std::string operator()(const device::chain_action& act) const
    {
        return device::describe(act, a.master_chain);
    }
};

} // namespace

std::string describe(const arrangement_action& action, const arrangement& a)
{
    // An action value that holds no alternative gets the neutral label instead of reaching the
    // labeller.
    return detail::visit_or(action.value, std::string{detail::neutral_label}, labeller{a});
}

std::string describe(const arrangement_track_selection_action& action)
{
    // The action applies to a group, so a fixed phrase is passed where a single track would
    // otherwise supply the name.
    return describe(action.action, std::string{"track selection"});
}

std::string describe(const arrangement_track_all_action& action)
{
    return describe(action.action, std::string{"all tracks"});
}

} // namespace osr::model
