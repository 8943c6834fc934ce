#pragma once

#include "osr/format/document_record.hpp"

#include <cstdint>
#include <iosfwd>

namespace osr::format {

// Reads a document of format versions 1 to 6 from the stream's position,
// with the reader of that version, and lifts it to the current record; the
// record keeps the version the file gives. Majors outside 1 to 6 throw
// std::runtime_error "invalid document version" before the stream is
// touched. The stream's position, state and exception mask are put back
// after reading, also when reading fails. Versions 1 and 2 draw their new
// ids from a seed hashed over the stream's bytes, so the same bytes always
// give the same document.
document_record load_legacy_document(std::istream& stream, std::int32_t major);

} // namespace osr::format
