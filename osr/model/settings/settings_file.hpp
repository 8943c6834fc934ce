#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>

#include "osr/model/settings/app_dirs.hpp"
#include "osr/model/settings/settings.hpp"

namespace osr::model {

// config_dir/"settings.json".
std::filesystem::path settings_file_path(const app_dirs& dirs);

// The file's text: the five objects in member order, four spaces of indent,
// no newline at the end. Throws std::runtime_error "unknown enum value" for
// a resampling value without a name.
std::string settings_to_json(const settings& s);

// Reads a settings text over the default settings: every object and key is
// optional, unknown keys are ignored. All or nothing: any value of the wrong
// kind or out of range throws (the JSON reader's text, "unknown enum name",
// "duplicate items?", or the address parser's invalid-argument error), as
// does text that is not one JSON object ("rapidjson internal assertion
// failure: IsObject()").
settings settings_from_json(std::istream& in);

// Settings files larger than this are refused unread: the store waits for
// the load at start-up.
inline constexpr std::uint64_t max_settings_file_size = std::uint64_t{4} << 20;

// Reads the file at `path`. A file that cannot be opened reads as empty text;
// one that is no regular file (a named pipe, a folder) or is larger than
// max_settings_file_size throws, as does an error while reading.
settings read_settings_file(const std::filesystem::path& path);

} // namespace osr::model
