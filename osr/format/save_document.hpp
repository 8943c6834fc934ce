#pragma once

// Saving a model document in the current format.

#include "osr/format/document.hpp"
#include "osr/format/document_record.hpp"
#include "osr/util/atomic_file.hpp"

#include <string>
#include <vector>

namespace osr::model {

// The record to write: audio paths relative to `location` (none leaves
// them, a file makes them relative to its folder, other locations throw
// "relativize_file_paths: not implemented!"), the current version and this
// build's identifier.
format::document_record to_document_record(document_t document, document_location location);

// Throws, naming `path`, when it cannot name a document's file: it is empty,
// names a folder ("." or "..", or ends in a separator), or names what is no
// regular file (a folder, a link to one, a named pipe, a device, a socket).
// save_document checks it first; a caller that writes beside the document
// before saving checks check_save_target before that.
void check_document_path(const std::string& path);

// Throws, naming `path`, when the file there holds audio `document` names: a
// bundle its audio is read from, or one of its audio files. Replacing it
// would lose that audio; the text says what to do instead.
void check_not_audio_of(const std::string& path, const document_t& document);

// All that a save of `document` at `path` refuses before it writes anything:
// the two checks above, and a folder for the file that does not exist.
void check_save_target(const std::string& path, const document_t& document);

// Saves the document at `path`, atomically: the previous file stays intact
// until the new one is complete and synced, and a failed save leaves no
// temporary file; a file that is there keeps its permissions (less the
// umask). A file that holds the document's audio is never replaced (see
// check_not_audio_of). Recordings inside each of `temporary_folders` are
// copied into "recordings" beside the document first; their originals are
// removed only once the document is written, and a copy that fails fails the
// save, which removes the copies and a "recordings" folder it made.
// A none location is the file at `path`; a relative path, and a relative
// path in `location`, is taken against the current folder. Returns the document as saved, with
// its recordings' new paths: the caller keeps it, so the next save does not
// refer to the removed originals. Throws on every failure.
[[nodiscard]] document_t save_document(const std::string& path, document_t document,
                                       const std::vector<std::string>& temporary_folders,
                                       document_location location,
                                       const util::file_calls& calls = util::file_calls::system());

// The JSON text of the document as save_document writes it, with the audio
// paths as the document holds them; no file is touched.
std::string save_document_content(document_t document);

} // namespace osr::model
