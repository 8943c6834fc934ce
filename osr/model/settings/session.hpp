#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "osr/format/document.hpp"
#include "osr/model/documents/unsaved_takes.hpp"
#include "osr/persist/box.hpp"

namespace osr::model {

// The record of one session, as "session.json" holds it.
struct session_data
{
    std::string id;            // the session identifier's text form
    std::string original_path; // the user's document file; empty when it had none
    std::string backup_path;   // the session's copy, "document.osrmelvador"

    friend bool operator==(const session_data&, const session_data&) = default;
};

// Where the last restore that was asked for stands. It ends restored, given
// way or refused; the values keep their numbers as new ones are added.
enum class restore_request : std::uint8_t {
    none,      // none asked for
    asked,     // its record is being read
    given_way, // a document opened, made or edited first stays: nothing restored
    started,   // its documents are loading (`data` holds its record)
    restored,  // its document is in the history
    refused,   // it ended without restoring anything; `reason` says why
};

// A document opened while a restore loads its own: it opens once the restore
// has ended, so that the restore cannot replace it.
struct held_open
{
    std::string path;
    // The bundle's bytes for an open from memory; none for a file.
    std::optional<persist::box<std::string>> content;

    friend bool operator==(const held_open&, const held_open&) = default;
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
    std::optional<held_open> held;
    // The last document the editor's store was asked to open: a restore not
    // in effect yet gives way to it, whenever its load ends.
    std::string opened{};
    // Why the restore gave way or was refused; empty otherwise.
    std::string reason{};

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
// Its future completes once the restore has ended, or when there is nothing
// to restore.
struct restore_session_action
{
};
// Accepted once per store, while idle, unless the restore gave way to an open.
struct restore_session_start_action
{
    session_data data;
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
// Removes stray files and the oldest sessions beyond ten.
struct cleanup_session_files_action
{
};

using session_action =
    std::variant<save_session_action, restore_session_action, restore_session_start_action,
                 session_restored_action, session_finish_action, cleanup_session_files_action,
                 restore_session_refused_action>;

} // namespace osr::model
