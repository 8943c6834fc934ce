#pragma once

// Detection of legacy text documents and the seed of a stream, until the
// legacy text importer exists; its import refuses every document.

#include "osr/format/v3/records.hpp"

#include <cstdint>
#include <iosfwd>

namespace osr::format {

// A hash of the bytes from the stream's position to its end; the stream's
// position, state and exception mask are put back.
std::uint64_t get_seed_for_stream(std::istream& stream);

namespace v1 {

// Whether the first line from the stream's position is the sections line of
// a legacy text document; the stream is put back as it was.
bool looks_like_txt(std::istream& stream);

// Throws std::runtime_error: legacy text documents cannot be imported yet.
v3::arrangement load_txt(std::istream& stream, std::uint64_t seed);

} // namespace v1

} // namespace osr::format
