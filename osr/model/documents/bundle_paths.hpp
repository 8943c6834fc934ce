#pragma once

// Audio paths that name an entry inside a project bundle:
// "bundle:" + archive path + ":" + entry name. Only these functions test,
// split and build them.

#include <string>
#include <utility>

namespace osr::model {

extern const std::string bundle_path_prefix;    // "bundle:"
extern const std::string bundle_path_separator; // ":"

// True when the path begins with the prefix.
bool is_bundle_path_format(const std::string& path);

// (archive path, entry name). A path without the prefix anywhere in it gives
// an empty archive path and the path made absolute against the working
// directory; a prefix without a separator after it gives an empty entry name.
// Passes on std::filesystem's exceptions.
std::pair<std::string, std::string> extract_bundle_audio_path(const std::string& path);

// prefix + bundle + separator + entry; the entry alone when bundle is empty.
std::string make_bundled_path(const std::string& bundle, const std::string& entry);

// An entry name that stays inside the folder it is joined to: not empty, no
// NUL or backslash, not absolute, no empty, "." or ".." component. Entry
// names come from files anyone may craft.
bool is_safe_bundle_entry_name(const std::string& entry);
// Throws std::runtime_error "unsafe entry name in bundle: " + the name.
void check_bundle_entry_name(const std::string& entry);

} // namespace osr::model
