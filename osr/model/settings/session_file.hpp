#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>

#include "osr/model/settings/session.hpp"

namespace osr::model {

// "session.json": one object with "id", "original_path" and "backup_path",
// then "held_back" when the record holds a session back, four spaces of
// indent.
std::string session_data_to_json(const session_data& data);

// Members in any order, each optional (absent: empty; a top-level array has
// none); text that is not JSON, a bare scalar, or a member that is no string
// throws.
session_data session_data_from_json(std::istream& in);

// Session files larger than this are refused unread.
inline constexpr std::uint64_t max_session_file_size = std::uint64_t{4} << 20;

// A file that cannot be opened reads as empty text, which fails; one that is
// no regular file or is larger than max_session_file_size throws, as does an
// error while reading.
session_data read_session_file(const std::filesystem::path& path);

} // namespace osr::model
