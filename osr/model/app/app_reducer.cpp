#include "osr/model/app/app_reducer.hpp"

#include "osr/model/app/app_branches.hpp"
#include "osr/model/app/app_queries.hpp"
#include "osr/model/documents/audio_loading.hpp"
#include "osr/model/editor/keep_in_view.hpp"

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

} // namespace

result update(melvador_app app, melvador_app_action action)
{
    const arrangement visible_before = visible_arrangement(app);
    const editor editor_before = app.history.editor;
    const bool was_playing = app.status.playing;

    auto [next, effect] = apply_branch(std::move(app), std::move(action));

    // The audio of what is shown, the preview's included.
    {
        const arrangement visible = visible_arrangement(next);
        if (!(visible.audio_files == visible_before.audio_files)) {
            auto [cache, e] = update_audio_cache(std::move(next.audio_cache), visible.audio_files);
            next.audio_cache = std::move(cache);
            effect = then(std::move(effect), widen(std::move(e)));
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
