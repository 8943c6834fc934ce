#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "osr/format/document.hpp"
#include "osr/model/documents/unsaved_takes.hpp"
#include "osr/model/settings/app_dirs.hpp"
#include "osr/persist/box.hpp"
#include "osr/store/future.hpp"

namespace osr::model {

// The record of one session, as "session.json" holds it.
struct session_data
{
    std::string id;            // the session identifier's text form
    std::string original_path; // the user's document file; empty when it had none
    std::string backup_path;   // the session's copy, "document.osrmelvador"
    // The identifier text of an earlier session whose work is held back: a
    // restore gave way to what the user had, or this one was restored from a
    // session that held one back. Empty when none; the file omits it then.
    std::string held_back{};

    friend bool operator==(const session_data&, const session_data&) = default;
};

// Where the last restore that was asked for stands. It ends restored, given
// way or refused; the values keep their numbers as new ones are added.
enum class restore_request : std::uint8_t {
    none,      // none asked for
    asked,     // its record is being read, or waits for work under way
    given_way, // a document opened, made or edited first stays: nothing restored
    started,   // its documents are loading (`data` holds its record)
    restored,  // its document is in the history
    refused,   // it ended without restoring anything; `reason` says why
};

// A document opened while a restore loads its own: it opens once the restore
// has ended and replaces the restored one, which stays in the history.
struct held_open
{
    std::string path;
    // The bundle's bytes for an open from memory; none for a file.
    std::optional<persist::box<std::string>> content;

    friend bool operator==(const held_open&, const held_open&) = default;
};

// The last document the editor's store was asked to open, and where its load
// stands: a restore that has not taken effect waits while it loads, gives way
// once it has opened, and goes on when it did not open. One whose path names
// no file (an empty one) has failed at once.
struct open_request
{
    enum class stage : std::uint8_t { loading, opened, failed };
    std::string path; // as the document cache names it
    stage at = stage::loading;
    std::string error{}; // why it did not open
    // Held while the restore ran: when it does not open, the restore's reason
    // says so.
    bool held = false;

    friend bool operator==(const open_request&, const open_request&) = default;
};

// A document a restore of this run brought back while no file holds its work.
// Replaced before it is saved or let go (by an open, a new document, another
// restore, or a session save of another document), it is held back, as the
// session of a restore that gives way is.
struct restored_work
{
    session_id session; // the session it was restored from
    // What that session held back: held back again once the work is saved.
    session_id held_back{};
    // Its entry in the history; none once the history was cleared.
    std::optional<std::uint64_t> entry{};
    // Something replaced it: the session's `held_back` names it.
    bool replaced = false;

    friend bool operator==(const restored_work&, const restored_work&) = default;
};

// The record of the restore asked for. Taken once per store (again for a
// held-back session), while no document loads or saves and the session is
// not being saved; a restore not asked for again gives way to a document the
// user has opened, made or edited first.
struct restore_session_start_action
{
    session_data data;
    // The session whose folder the record was read from.
    session_id session{};
    // Completed once the restore has ended; its reading waits for it.
    store::promise ended{};

    friend bool operator==(const restore_session_start_action& a,
                           const restore_session_start_action& b)
    {
        return a.data == b.data && a.session == b.session;
    }
};

// The session store's state.
struct session
{
    // A save or a restore is under way; only session_finish_action clears it.
    bool busy = false;
    // A restore has ended in this store, recorded or not; never cleared.
    bool restored = false;
    // The session being restored, from its start until it is recorded or the
    // restore ends.
    std::optional<session_data> data;
    restore_request request = restore_request::none;
    // Set and cleared by the editor's store, which opens it when the restore
    // ends; the latest open wins.
    std::optional<held_open> held{};
    // Set by the editor's store for each open it starts, and followed there.
    std::optional<open_request> opened{};
    // Why the restore gave way or was refused, or, restored, the open asked
    // for before it ended that did not open (asked again: one that had not
    // ended when it was asked for, or came later); empty otherwise.
    std::string reason{};
    // A start whose record arrived while a document was being opened, loaded
    // or saved, or the session saved: it is taken, or gives way, once that
    // work has ended.
    std::optional<restore_session_start_action> waiting{};
    // The session being restored, from its start until the restore ends.
    session_id restoring{};
    // The earlier session whose unsaved work a restore gave way to, whose
    // restored document was replaced before it was saved, or that the
    // restored session held back: its folder stays, this session's records
    // name it, and restore_session_action restores it. Nil: none.
    session_id held_back{};
    // The restore asked for is the held-back session's, over what is open.
    bool again = false;
    // This session's record does not name `held_back` as it stands yet.
    bool held_back_unsaved = false;
    // The restored document that no file holds; set and followed by the
    // editor's store.
    std::optional<restored_work> unsaved{};

    friend bool operator==(const session&, const session&) = default;
};

// Copies the working document (or, without one, the file at `path`) into the
// current session's directory. Dropped while busy.
struct save_session_action
{
    std::string path;
    std::optional<document_t> document;
    // Takes the document names whose only copy is in memory: the session's
    // copy gets files of them in the session's "recordings" folder.
    recorded_takes takes{};
};
// Reads the last session's record and, when it reads, starts its restore.
// With a session held back, once no restore is under way, it restores that
// one instead, over what is open. Its future completes once the restore has
// ended, or when there is nothing to restore.
struct restore_session_action
{
};
// The restore asked for ends without restoring: there is no last session, its
// record does not read, or its copy is missing.
struct restore_session_refused_action
{
    std::string reason{};
};
// The restored copy has loaded; the current session's record now names it.
struct session_restored_action
{
};
struct session_finish_action
{
};
// Removes stray files and the oldest sessions beyond ten, never what another
// session's record needs: the session it holds back, its copy and the file
// it was made from, and the audio that copy names.
struct cleanup_session_files_action
{
};
// The user lets the held-back session go: this session's records stop naming
// it, and its folder is tidied as any old one.
struct discard_held_back_session_action
{
};

using session_action =
    std::variant<save_session_action, restore_session_action, restore_session_start_action,
                 session_restored_action, session_finish_action, cleanup_session_files_action,
                 restore_session_refused_action, discard_held_back_session_action>;

} // namespace osr::model
