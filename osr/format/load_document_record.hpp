#pragma once

#include "osr/format/document_record.hpp"

#include <iosfwd>

namespace osr::format {

// The current record of the document text from the stream's position:
// legacy text goes to the importer, JSON is read by the reader of its major
// version and lifted to the current version; the record keeps the version
// the text was written with. Sets the stream's exception mask to bad-bit
// only, so a hard read error throws std::ios_base::failure. Throws on every
// failure; never returns a partly read document.
document_record load_document_record(std::istream& stream);

} // namespace osr::format
