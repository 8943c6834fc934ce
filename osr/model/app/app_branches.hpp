#pragma once

// The branches of the editor store's reducer, by the owner of the action. They
// compile in two units: the effects of all the owners together make one unit
// too costly to compile.

#include "osr/model/app/app_state.hpp"

#include <cstddef>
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
// around it: a start the session takes, while no document loads or saves,
// runs the restore; when the restore ends, the document held meanwhile
// opens (app_session_branch.cpp).
app_result apply_session_branch(melvador_app app, session_action action);
// An open asked for while a restore loads its documents is held until the
// restore ends (true: the caller opens nothing now); it makes a restore that
// has not taken effect give way, and is remembered for one asked for later.
bool hold_open_for_restore(melvador_app& app, const held_open& open);
// Whether a restore that has not taken effect must give way to what the user
// has: a document asked to open, or anything in the history. Gives way
// (`session.request`, its reason and a log line) when it must.
bool restore_gives_way(melvador_app& app);

// Records the editor's timeline changes since `timeline_before` as steps of
// the timeline's gesture, one undoable entry per gesture.
void record_timeline_changes(melvador_app& app, melvador_app_effect& effect,
                             const timeline_state& timeline_before);

} // namespace osr::model::detail
