#pragma once

#include "osr/format/document_record.hpp"

#include <iosfwd>
#include <stdexcept>

namespace osr::format {

// A document of a later format than this library reads. Its text is the
// short "document uses a newer version of the format"; the two versions
// are kept for the message that tells the user.
class newer_version_error : public std::runtime_error
{
public:
    newer_version_error(version found, version newest);

    version found;  // the document's
    version newest; // the newest this library reads
};

// The current record of the document text from the stream's position:
// legacy text goes to the importer, JSON is read by the reader of its major
// version and lifted to the current version; the record keeps the version
// the text was written with. A major version past the current one throws
// newer_version_error. Sets the stream's exception mask to bad-bit
// only, so a hard read error throws std::ios_base::failure. Throws on every
// failure; never returns a partly read document.
document_record load_document_record(std::istream& stream);

} // namespace osr::format
