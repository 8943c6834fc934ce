#pragma once

// The branches of the editor store's reducer, by the owner of the action. They
// compile in two units: the effects of all the owners together make one unit
// too costly to compile.

#include "osr/model/app/app_state.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>

namespace osr::model::detail {

using app_result = std::pair<melvador_app, melvador_app_effect>;

template <class E> melvador_app_effect widen(E e)
{
    if constexpr (requires { e.is_noop(); }) {
        if (e.is_noop())
            return store::noop;
    }
    return melvador_app_effect{std::move(e)};
}

inline melvador_app_effect then(melvador_app_effect first, melvador_app_effect second)
{
    return store::sequence(std::move(first), std::move(second));
}

// The first of the actions apply_state_branch takes; apply_document_branch
// takes those before it.
inline constexpr std::size_t first_state_action = 9;
static_assert(
    std::is_same_v<std::variant_alternative_t<first_state_action, melvador_app_action_variant>,
                   history_action>);

// Loads, saves, sessions, bundles and the caches.
app_result apply_document_branch(melvador_app app, melvador_app_action action);
// The history, messages, settings, status, account and previews.
app_result apply_state_branch(melvador_app app, melvador_app_action action);

// Session actions, and the order of a restore and the documents opened
// around it: a start the session takes, while no document loads or saves and
// the session is not being saved, runs the restore; one that arrives during
// such work waits for it; when the restore ends, the document held meanwhile
// opens (app_session_branch.cpp).
app_result apply_session_branch(melvador_app app, session_action action);
// An open asked for while a restore loads its documents is held until the
// restore ends (true: the caller opens nothing now); any other is noted in
// `session.opened`, so that a restore waits for how its load ends.
bool hold_open_for_restore(melvador_app& app, const held_open& open);
// After a document-cache action: follows the noted open's load, and lets the
// restore start that waited for the work under way go on, give way or wait
// again, extending `effect`. A load or save that succeeded is waited for
// until its history entry is in.
void follow_restore(melvador_app& app, const document_cache_action& action,
                    melvador_app_effect& effect);
// The restore start that waited goes on, gives way or waits again (after a
// history action, or once the session is idle), extending `effect`.
void resume_restore(melvador_app& app, melvador_app_effect& effect);
// The restore's copy has loaded: whether it takes effect now (`request`
// restored), or gives way to what the user opened, made or edited meanwhile,
// or to the save of `saving` asked for meanwhile (`request` given way, its
// session held back), extending `effect`.
bool restore_takes_effect(melvador_app& app, melvador_app_effect& effect,
                          const std::string& saving);

// What a history action does to the document a restore of this run brought
// back while no file holds it (`session.unsaved`): an open or a new document
// replaces it, a restore records it (or replaces it), a save made from it
// saves it, and a cleared history renumbers its entry.
struct restored_work_step
{
    // `restored_behind`: recorded after a document that came once the
    // restore had taken effect, which stays shown (`shown`).
    enum class kind : std::uint8_t { none, replaced, restored, restored_behind, saved, cleared };
    kind what = kind::none;
    std::uint64_t shown = 0;
};
// Whether the current document is that restored one, or made from it.
bool shows_restored_work(const melvador_app& app);
// Taken before the action is applied.
restored_work_step restored_work_step_of(const melvador_app& app, const history_action& action);
// Followed once it is applied: replaced, the restored work is held back;
// recorded by a restore, it is followed when it differs from its file;
// saved, it is let go.
void follow_restored_work(melvador_app& app, restored_work_step step);

// Records the editor's timeline changes since `timeline_before` as steps of
// the timeline's gesture, one undoable entry per gesture.
void record_timeline_changes(melvador_app& app, melvador_app_effect& effect,
                             const timeline_state& timeline_before);

} // namespace osr::model::detail
