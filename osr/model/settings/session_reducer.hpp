#pragma once

#include <optional>
#include <string>
#include <utility>

#include "osr/model/settings/app_dirs.hpp"
#include "osr/model/settings/session.hpp"
#include "osr/store/context.hpp"
#include "osr/util/workers.hpp"

namespace osr::model {

using session_deps =
    store::deps<util::workers&, store::dep::opt<app_dirs>, store::dep::opt<session_params>>;
using session_effect = store::effect<session_action, session_deps>;

// Pure. A save is taken only while idle and sets `busy`; its record names the
// held-back session. A restore asked for is noted in `request` (with a session
// held back and no restore under way, it reads that one's record: `again`);
// its start is taken once per store, while idle and unless the restore gave
// way to an open; session_restored_action records the restored files
// (`request` restored) and holds back what the restored session held back; a
// refusal ends a restore asked for or loading with its reason; only
// session_finish_action clears `busy`, and it ends a restore still under way,
// dropping its data (refused, unless it gave way). The start's `ended`
// promise is completed by the start's effect. A restore over replaced work
// of `unsaved` (below) keeps that work held back; letting the held-back
// session go lets replaced work go too.
std::pair<session, session_effect> update(session s, session_action action);

// The restored work of `s.unsaved` is replaced before it is saved or let go:
// its session is held back (its own record names what it held back).
void hold_back_restored_work(session& s);
// The restored work of `s.unsaved` is saved: it is no longer followed, and
// held back, it gives way to what its session held back.
void restored_work_saved(session& s);

// Whether `s` takes a restore_session_start_action now.
bool takes_restore_start(const session& s);
// Whether the restore asked for could still start once the session is idle:
// none loads, it has not ended, and it did not give way.
bool restore_start_pending(const session& s);

// The effects that the reducer returns. Each needs app_dirs and
// session_params (the clean-up only app_dirs); in a store without them it
// logs one warning naming what is missing and skips its work (a save still
// dispatches session_finish_action, so that the session does not stay busy).
//
// The save: skipped (a session_finish_action at once, whose future it
// returns) when the current session is nil or the last one; otherwise a task
// on the pool writes the copy of the document (or of the file at `path`)
// and then the record, naming `held_back` when it is not nil, into the
// current session's directory, dispatches session_finish_action, and
// completes the returned future. The takes of `takes` that the document
// names at a path holding no audio are written from memory into the
// session's "recordings" folder, and the copy names them there.
session_effect save_session_effect(std::string path, std::optional<document_t> document,
                                   recorded_takes takes = {}, session_id held_back = {});
// Reads the record of `which` (nil: the last session) on the pool and
// dispatches restore_session_start_action with it. When there is no such
// session, it is this run's own or its record cannot be read, it dispatches
// restore_session_refused_action with the reason instead. Its future
// completes once the start's `ended` promise is (in the editor's store: the
// restore has ended), or once the refusal has been handled.
session_effect restore_session_effect(session_id which = {});
// Writes the current session's record naming the restored files (and the
// session `data` holds back), on the pool, making the session's folder when no save of this run has
// made it yet. Its future completes when the record is written (or has failed): the restore that
// dispatched session_restored_action ends with its own session_finish_action, so `busy` clears
// once, after the write.
session_effect save_session_effect(session_data data);
// Removes stray files from the sessions directory and, beyond ten sessions,
// up to five of the oldest, on the store thread; what the records present
// need stays (see cleanup_session_files_action), and when that cannot be
// read nothing is removed.
session_effect cleanup_session_files_effect();

} // namespace osr::model
