#include "osr/model/arrangement/reducer.hpp"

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

template <class Id>
persist::flex_vector<Id> erase_first(const persist::flex_vector<Id>& order, const Id& id)
{
    const auto it = std::find(order.begin(), order.end(), id);
    if (it == order.end()) {
        return order;
    }
    return order.erase(static_cast<std::size_t>(std::distance(order.begin(), it)));
}

template <class Id>
persist::flex_vector<Id> insert_or_append(const persist::flex_vector<Id>& order,
                                          std::optional<std::size_t> position, const Id& id)
{
    if (!position) {
        return order.push_back(id);
    }
    return order.insert(std::min(*position, order.size()), id);
}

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
    if (indices.empty()) {
        member(a) = value;
        return a;
    }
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

template <class Get>
arrangement change_lock(arrangement a, const timeline_indices& indices, bool locked, Get member)
{
    const auto current = member(a);
    for (const auto index : indices) {
        const auto id = timeline_section(a, index);
        a.sections = a.sections.update_if_exists(id, [&](section s) {
            auto& own = member(s);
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

struct bpm_member
{
    double& operator()(arrangement& a) const { return a.bpm; }
    std::optional<double>& operator()(section& s) const { return s.bpm; }
};

// Counts and units above this overflow the grid arithmetic; 0 or less keep
// the handling of a signature without a grid.
constexpr std::int32_t max_signature_value = 1024;

bool is_valid_signature(const signature& s)
{
    return s.beats_per_bar <= max_signature_value && s.beat_unit <= max_signature_value;
}

struct signature_member
{
    signature& operator()(arrangement& a) const { return a.signature; }
    std::optional<signature>& operator()(section& s) const { return s.signature; }
};

arrangement remove_track(arrangement a, const uuid_for<track>& id)
{
    a.track_order = erase_first(a.track_order, id);
    a.tracks = a.tracks.erase(id);
    auto sections = a.sections;
    for (const auto& s : a.sections) {
        if (s.regions.count(id) != 0) {
            auto changed = s;
            changed.regions = changed.regions.erase(id);
            sections = sections.insert(std::move(changed));
        }
    }
    a.sections = std::move(sections);
    return a;
}

arrangement delete_section(arrangement a, const uuid_for<section>& id)
{
    a.section_order = erase_first(a.section_order, id);
    a.sections = a.sections.erase(id);
    a.forms = cleanup_section_probabilities(a.forms, id);
    return a;
}

// A form action on a form that does not exist creates it, and keeps
// form_order in step with the table by appending it.
arrangement update_form(arrangement a, const uuid_for<form>& id, const form_action& action)
{
    if (const auto* f = a.forms.find(id)) {
        a.forms = a.forms.insert(update(*f, action));
        return a;
    }
    form created;
    created.id = id;
    a.forms = a.forms.insert(update(std::move(created), action));
    if (std::find(a.form_order.begin(), a.form_order.end(), id) == a.form_order.end()) {
        a.form_order = a.form_order.push_back(id);
    }
    return a;
}

arrangement add_section(arrangement a, std::optional<std::size_t> position)
{
    section s;
    s.id = util::random_uuid<section>(a.generator);
    s.name = find_new_section_name(a);
    if (a.sections.empty() && a.section_order.empty()) {
        const auto form_id = a.current_form;
        a = update_form(std::move(a), form_id,
                        change_section_start_probability_action{s.id, 100.0f});
    }
    const auto id = s.id;
    a.sections = a.sections.insert(std::move(s));
    a.section_order = insert_or_append(a.section_order, position, id);
    return a;
}

arrangement delete_form(arrangement a, const uuid_for<form>& id)
{
    const auto& order = a.form_order;
    const auto it = std::find(order.begin(), order.end(), id);
    if (a.forms.size() < 2 || it == order.end()) {
        return a;
    }
    const auto index = static_cast<std::size_t>(std::distance(order.begin(), it));
    if (id == a.current_form) {
        a.current_form = index + 1 < order.size() ? order[index + 1] : order[index - 1];
    }
    a.forms = a.forms.erase(id);
    a.form_order = a.form_order.erase(index);
    return a;
}

arrangement duplicate_current_form(arrangement a)
{
    const form current = a.forms.at(a.current_form);
    form copy = current;
    copy.id = util::random_uuid<form>(a.generator);
    persist::set<std::string> names;
    for (const auto& f : a.forms) {
        names = names.insert(f.name);
    }
    copy.name = duplicate_name(current.name, names);

    const auto& order = a.form_order;
    const auto it = std::find(order.begin(), order.end(), a.current_form);
    a.form_order =
        it == order.end()
            ? order.push_back(copy.id)
            : order.insert(static_cast<std::size_t>(std::distance(order.begin(), it)) + 1, copy.id);
    a.current_form = copy.id;
    a.forms = a.forms.insert(std::move(copy));
    return a;
}

arrangement update_region(arrangement a, const region_tuple_action& action)
{
    const auto& [section_id, track_id, index, region_change] = action;
    const auto* s = a.sections.find(section_id);
    if (s == nullptr) {
        return a;
    }
    const auto* regions = s->regions.find(track_id);
    // A stale index (past the lane's end) is ignored like a missing lane.
    if (regions == nullptr || index >= regions->size()) {
        return a;
    }
    auto changed = *s;
    changed.regions = changed.regions.set(
        track_id, regions->set(index, update((*regions)[index], region_change)));
    a.sections = a.sections.insert(std::move(changed));
    return a;
}

arrangement duplicate_tracks(arrangement a, const duplicate_tracks_action& action)
{
    std::size_t counter = 1;
    for (const auto& id : action.ids) {
        const auto new_id = util::random_uuid<track>(a.generator);
        a = duplicate_track(std::move(a), id, new_id);
        // Past the end appends (also for positions that would wrap around).
        const std::size_t size = a.track_order.size();
        const std::size_t at =
            action.position < size ? std::min(action.position + counter, size) : size;
        a.track_order = a.track_order.insert(at, new_id);
        ++counter;
    }
    return a;
}

arrangement move_track(arrangement a, const move_track_action& action)
{
    if (action.from == action.to) {
        return a;
    }
    const auto id = a.track_order.at(action.from);
    a.track_order = a.track_order.erase(action.from);
    const std::size_t at = action.from < action.to ? action.to - 1 : action.to;
    a.track_order = a.track_order.insert(std::min(at, a.track_order.size()), id);
    return a;
}

struct dispatch
{
    arrangement& a;

    void operator()(const change_bpm_action& act)
    {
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
        for (const auto& [id, paths] : act.paths) {
            if (a.audio_files.count(id) != 0) {
                a.audio_files = a.audio_files.set(id, paths.second);
            }
        }
    }
    void operator()(const add_track_action& act)
    {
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
        f.name = find_new_form_name(a);
        a.form_order = insert_or_append(a.form_order, act.position, f.id);
        a.forms = a.forms.insert(std::move(f));
    }
    void operator()(const delete_form_action& act) { a = delete_form(std::move(a), act.id); }
    void operator()(const select_form_action& act)
    {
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
    if (action.value.valueless_by_exception()) {
        return a;
    }
    std::visit(dispatch{a}, action.value);
    return a;
}

arrangement update(arrangement a, arrangement_action action)
{
    const auto section_order = a.section_order;
    a = do_update(std::move(a), std::move(action));
    if (!(a.section_order == section_order)) {
        a.timeline = update(a.timeline, cleanup_timeline_action{}, a);
    }
    return a;
}

} // namespace osr::model
