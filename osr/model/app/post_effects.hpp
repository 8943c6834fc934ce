#pragma once

// What the editor reducer adds behind the effects of the history, the
// document cache and the session: a loaded or saved document becomes a
// history entry and is saved into the session, a new document saves the
// session, and a session restore loads its documents in order. Only the
// editor reducer calls these.

#include "osr/model/app/app_state.hpp"

#include <optional>
#include <string>

namespace osr::model {

// A new document (a recorded clear_action) saves the session; nothing else.
melvador_app_effect history_post_effect(const history_action& action);

// `cache` is the document cache after the action; `restore` the session's
// restore data, empty when no restore runs. A loaded document becomes a fresh
// history entry, a saved one a saved entry, each followed by a session save;
// while a restore runs, the backup copy is recorded as the restored entry
// (with the original document when it is cached; a copy equal to it is it),
// the original is only cached, and a load of any other file is recorded as
// any load. Log lines are written here, not when the effect runs.
melvador_app_effect document_cache_post_effect(const document_cache_action& action,
                                               const document_cache& cache,
                                               const std::optional<session_data>& restore);

// The start of a restore that the session took loads the original document,
// then the backup copy at the original's place, then ends the restore; a
// missing backup ends it at once. Every other session action: nothing.
melvador_app_effect session_post_effect(const session_action& action);

// Saves `document` into the session as the working copy of `path`, with the
// takes of `takes` whose only copy is in memory written into the session.
melvador_app_effect save_current_session_effect(document_t document, std::string path,
                                                recorded_takes takes = {});

} // namespace osr::model
