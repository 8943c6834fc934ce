#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace osr::format {

// The seed of the bytes from the stream's read position to its end: the same
// bytes always give the same seed, and so the same identifiers on import.
// Leaves the stream's position, state and exception mask as they were; a
// stream whose buffer fails while it is read raises the stream's exception.
std::uint64_t get_seed_for_stream(std::istream& stream);

namespace v1 {

// Whether the first line from the read position is the sections line of a
// legacy text document. Leaves the stream as it was; a failure while looking
// is logged and answered with false.
bool looks_like_txt(std::istream& stream);

// Reads the next line, ended by LF, CR or CRLF, into `line` without its end.
// Every other byte, NUL included, is kept. The end of the input shows only in
// the stream's state: eofbit once no byte was left to read.
std::istream& read_line(std::istream& stream, std::string& line);

} // namespace v1

} // namespace osr::format
