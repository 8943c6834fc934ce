/*
 * Describes arrangement edits as plain data and gathers them in one variant, which
 * arrangement_action wraps. The structs hold identifiers, positions and new values but no
 * behaviour, so whoever applies or labels an edit has to visit the variant. Changes inside a
 * track, section, region, form or device chain are nested actions, mostly paired with the
 * identifier of what they touch. Positions have meaning only against the arrangement the edit is
 * applied to, whereas identifiers do not shift when order changes.
 */
#pragma once

#include "osr/model/arrangement/devices.hpp"
#include "osr/model/arrangement/forms.hpp"
#include "osr/model/arrangement/records.hpp"
#include "osr/model/arrangement/regions.hpp"
#include "osr/model/arrangement/timeline_edits.hpp"
#include "osr/model/arrangement/tracks.hpp"
#include "osr/persist/set.hpp"

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace osr::model {

// Timeline indices are positions in the arrangement's timeline ids, read
// against the timeline as it was before the action.
using timeline_indices = persist::set<std::size_t>;

struct change_bpm_action
{
    double bpm = 120.0;
    // The type is written with its full namespace because the member has the same name.
    // Unqualified, the name would mean the type at first and the member afterwards, which the
    // language does not allow within one class.
    osr::model::timeline_indices timeline_indices;
};

struct change_signature_action
{
    osr::model::signature signature;
    osr::model::timeline_indices timeline_indices;
};

struct change_master_gain_action
{
    float gain = 1.0f;
};

struct change_master_panning_action
{
    float panning = 0.0f;
};

struct change_artist_name_action
{
    std::string artist_name;
};

struct change_track_title_action
{
    std::string track_title;
};

struct change_bpm_lock_action
{
    // Carries the state itself rather than a toggle, so a single action holds one value for all
    // the listed positions.
    bool locked = false;
    osr::model::timeline_indices timeline_indices;
};

struct change_signature_lock_action
{
    bool locked = false;
    osr::model::timeline_indices timeline_indices;
};

// Holds no identifier for the new file, unlike add_recorded_audio_action, where the creator of the
// action has already settled it.
struct add_audio_action
{
    audio_file_path path;
};

struct add_recorded_audio_action
{
    uuid_for<audio_file_tag> id;
    audio_file_path path;
};

struct remove_audio_action
{
    uuid_for<audio_file_tag> id;
};

struct relink_audio_action
{
    uuid_for<audio_file_tag> id;
    audio_file_path path;
};

// Being keyed by identifier, the map holds a file at most once per action, and both paths travel
// with it.
struct relink_audio_files_action
{
    // id -> (path before, path after)
    persist::map<uuid_for<audio_file_tag>, std::pair<audio_file_path, audio_file_path>> paths;
};

struct add_track_action
{
    // An absent position and position 0 are different requests: the first appends, the second
    // names the front of track_order.
    std::optional<std::size_t> position; // index in track_order; none: append
};

struct remove_track_action
{
    uuid_for<track> id;
};

struct remove_tracks_action
{
    persist::set<uuid_for<track>> ids;
};

struct duplicate_tracks_action
{
    // A vector, where remove_tracks_action has a set: it keeps the order of the identifiers and
    // would also keep a repeated one.
    persist::flex_vector<uuid_for<track>> ids;
    std::size_t position = 0; // the copies follow this index of track_order
};

struct move_track_action
{
    // An index of an existing track, whereas the field below names a gap between tracks, so the
    // two numbers do not count the same thing.
    std::size_t from = 0;
    std::size_t to = 0; // the gap before which the track lands
};

struct add_section_action
{
    std::optional<std::size_t> position; // index in section_order
};

struct delete_section_action
{
    uuid_for<section> id;
};

// Names its sections by timeline position, unlike delete_section_action, which names one by
// identifier. The positions must therefore be resolved before any deletion shifts the timeline.
struct delete_sections_action
{
    osr::model::timeline_indices timeline_indices;
};

// One change for several tracks. The reference is kept apart from the selection, and the type does
// not require it to be a member of it.
struct arrangement_track_selection_action
{
    uuid_for<track> reference;
    persist::set<uuid_for<track>> selection;
    track_action action;
};

// Records no list of tracks, so which tracks "all" covers depends on the arrangement at the time
// the action is applied.
struct arrangement_track_all_action
{
    uuid_for<track> reference;
    track_action action;
};

struct add_form_action
{
    std::optional<std::size_t> position; // index in form_order
};

struct delete_form_action
{
    uuid_for<form> id;
};

struct select_form_action
{
    uuid_for<form> id;
};

// Empty on purpose of the type: the form to copy is not recorded, so it has to come from the state
// the action is applied to.
struct duplicate_current_form_action
{
};

// Wraps the same form_action as specific_form_action but without an identifier, so replaying it
// against a state with another current form addresses another form.
struct current_form_action
{
    form_action action;
};

struct specific_form_action
{
    uuid_for<form> id;
    form_action action;
};

using track_pair_action = std::pair<uuid_for<track>, track_action>;
using section_pair_action = std::pair<uuid_for<section>, section_action>;
// section, track (the lane), index of the region in that lane, change
using region_tuple_action =
    std::tuple<uuid_for<section>, uuid_for<track>, std::size_t, region_action>;

using arrangement_action_variant = std::variant<change_bpm_action,                  // 0
                                                change_signature_action,            // 1
                                                change_master_gain_action,          // 2
                                                change_master_panning_action,       // 3
                                                change_artist_name_action,          // 4
                                                change_track_title_action,          // 5
                                                change_bpm_lock_action,             // 6
                                                change_signature_lock_action,       // 7
                                                add_audio_action,                   // 8
                                                add_recorded_audio_action,          // 9
                                                remove_audio_action,                // 10
                                                relink_audio_action,                // 11
                                                relink_audio_files_action,          // 12
                                                add_track_action,                   // 13
                                                remove_track_action,                // 14
                                                remove_tracks_action,               // 15
                                                duplicate_tracks_action,            // 16
                                                move_track_action,                  // 17
                                                add_section_action,                 // 18
                                                delete_section_action,              // 19
                                                delete_sections_action,             // 20
                                                timeline_action,                    // 21
                                                track_pair_action,                  // 22
                                                arrangement_track_selection_action, // 23
                                                arrangement_track_all_action,       // 24
                                                section_pair_action,                // 25
                                                region_tuple_action,                // 26
                                                add_form_action,                    // 27
                                                delete_form_action,                 // 28
                                                select_form_action,                 // 29
                                                duplicate_current_form_action,      // 30
                                                current_form_action,                // 31
                                                specific_form_action,               // 32
                                                device::chain_action                // 33
                                                >;

// Ties the hand-written numbers above to the real size: indices 0 to 33 make 34 alternatives.
// Adding or removing one stops the build here until the count is updated. New alternatives belong
// at the end, since inserting one earlier shifts the index() of those after it.
static_assert(std::variant_size_v<arrangement_action_variant> == 34);

// One arrangement edit. Converts implicitly from any of its alternatives.
struct arrangement_action
{
    arrangement_action_variant value;

    // Holds the first alternative, so a default action is a change_bpm_action with 120 bpm and no
    // timeline indices.
    arrangement_action() = default;

    // The first condition keeps this template away from arrangement_action itself; otherwise
    // copying a non-const object would prefer it to the copy constructor. The second removes the
    // conversion for types the variant cannot hold, so overload resolution and type traits see it
    // only where it would compile.
    template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, arrangement_action> &&
             std::is_constructible_v<arrangement_action_variant, T&&>)
        arrangement_action(T&& alternative)
        : value(std::forward<T>(alternative))
    {
    }
};

} // namespace osr::model
