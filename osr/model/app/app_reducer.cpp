#include "osr/model/app/app_reducer.hpp"

#include "osr/model/app/app_branches.hpp"
#include "osr/model/app/app_queries.hpp"
#include "osr/model/documents/audio_loading.hpp"
#include "osr/model/documents/unsaved_takes.hpp"
#include "osr/model/editor/keep_in_view.hpp"

#include <variant>

namespace osr::model {

namespace {

using result = std::pair<melvador_app, melvador_app_effect>;
using detail::then;
using detail::widen;

result apply_branch(melvador_app app, melvador_app_action action)
{
    if (action.value.index() < detail::first_state_action)
        return detail::apply_document_branch(std::move(app), std::move(action));
    return detail::apply_state_branch(std::move(app), std::move(action));
}

// A whole take that an entry of the history names where it was recorded
// is held while the shown document does not name it: an undo, a redo or a
// jump may bring it back, and when its file could not be written the cache
// holds its only copy.
audio_hold takes_the_history_names(const history& h)
{
    return [&h](audio_file_id id, const audio_cache_entry& entry) {
        if (!whole_take(entry.data) || !names_a_take(entry.path))
            return false;
        for (const auto& snapshot : h.entries) {
            const auto* path = snapshot.arrangement.audio_files.find(id);
            if (path && *path == entry.path)
                return true;
        }
        return false;
    };
}

} // namespace

result update(melvador_app app, melvador_app_action action)
{
    const arrangement visible_before = visible_arrangement(app);
    const std::size_t entries_before = app.history.entries.size();
    const editor editor_before = app.history.editor;
    const bool was_playing = app.status.playing;

    auto [next, effect] = apply_branch(std::move(app), std::move(action));

    // The audio of what is shown, the preview's included.
    {
        const arrangement visible = visible_arrangement(next);
        const auto hold = takes_the_history_names(next.history);
        if (!(visible.audio_files == visible_before.audio_files)) {
            auto [cache, e] =
                update_audio_cache(std::move(next.audio_cache), visible.audio_files, hold);
            next.audio_cache = std::move(cache);
            effect = then(std::move(effect), widen(std::move(e)));
        } else if (!next.audio_cache.held_takes.empty() &&
                   next.history.entries.size() != entries_before) {
            // Entries went (a cleared history, another document): so may
            // the takes only they named.
            next.audio_cache = release_held_takes(std::move(next.audio_cache), hold);
        }
    }

    // Timeline edits made in the editor become the arrangement's, one
    // undoable entry per gesture.
    detail::record_timeline_changes(next, effect, editor_before.timeline);

    if (!next.status.playing &&
        (was_playing || next.history.editor.selection != editor_before.selection)) {
        next.history.editor = update(std::move(next.history.editor),
                                     editor_action{update_playback_from_selection_action{}},
                                     current_arrangement(next.history));
    }

    if (!next.status.disable_keep_selection_in_view) {
        next.history.editor = keep_selection_and_tracks_in_view(
            std::move(next.history.editor), editor_before, current_arrangement(next.history),
            visible_before, next.settings.ui.zoom, next.status.viewport_width,
            next.status.viewport_height);
    }

    return {std::move(next), std::move(effect)};
}

} // namespace osr::model
