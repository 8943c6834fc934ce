#pragma once

// The writer of the current document format: indented JSON, every member of
// every record in declaration order, as the readers read it back.

#include "osr/format/document_record.hpp"

#include <iosfwd>
#include <string>

namespace osr::format {

// Writes the record as the root object, straight into the stream: no tree
// is built. The stream's failures pass through (give it an exception mask);
// an enumeration value without a name throws std::runtime_error "unknown
// enum value".
void write_document_record(std::ostream& out, const document_record& record);

// The same text as a string.
std::string write_document_record(const document_record& record);

} // namespace osr::format
