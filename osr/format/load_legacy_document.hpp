#pragma once

#include "osr/format/document_record.hpp"

#include <cstdint>
#include <iosfwd>

namespace osr::format {

// Reads a document of format versions 1 to 6 from the stream's position and
// lifts it to the current record. Majors outside 1 to 6 throw
// std::runtime_error "invalid document version" before the stream is
// touched. Versions 1 to 6 are not read yet: they throw std::runtime_error.
document_record load_legacy_document(std::istream& stream, std::int32_t major);

} // namespace osr::format
