#pragma once

// The import of legacy text documents, until the legacy text importer exists:
// it refuses every document.

#include "osr/format/v3/records.hpp"

#include <cstdint>
#include <iosfwd>

namespace osr::format::v1 {

// Throws std::runtime_error: legacy text documents cannot be imported yet.
v3::arrangement load_txt(std::istream& stream, std::uint64_t seed);

} // namespace osr::format::v1
