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

// Throws, naming `path`, when it cannot name a document's file: it is empty
// or names a folder ("." or "..", or ends in a separator). save_document
// checks it first; a caller that writes beside the document before saving
// checks it before that.
void check_document_path(const std::string& path);

// Saves the document at `path`, atomically: the previous file stays intact
// until the new one is complete and synced, and a failed save leaves no
// temporary file; a file that is there keeps its permissions (less the
// umask). Recordings inside each of `temporary_folders` are copied
// into "recordings" beside the document first; their originals are removed
// only once the document is written, and a copy that fails fails the save.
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
