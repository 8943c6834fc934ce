#pragma once

#include "osr/format/document.hpp"

#include <string>

namespace osr::model {

// The entry of a bundle that holds its document text.
extern const std::string bundle_document_entry; // "arrangement.osrmelvador"

// Opens the document at `path`: a ZIP bundle (told by its signature) is read
// from its document entry and resolved against the bundle file; any other
// file is read as a document text and resolved against `location`, or
// against the file itself when `location` is none. A relative path, and a
// relative path in `location`, is taken against the current folder. Throws
// on every failure, with the reason of the kind of file it is.
document_t load_document(const std::string& path, document_location location);

// Opens the bundle whose bytes are `content`; audio paths stay as written.
document_t load_document_from_bundle_content(const std::string& content);

// The same for a bundle known as `path`. When the file there is that bundle
// (its document and every audio entry the document names alike: the same
// sizes and checksums), the audio paths name its entries on disk, as
// load_document gives them; else they stay the bare entry names of a bundle
// that only memory holds.
document_t load_document_from_bundle_content(const std::string& content, const std::string& path);

// Whether the file at `path` is a regular file that starts as a ZIP archive.
bool is_bundle_file(const std::string& path);

} // namespace osr::model
