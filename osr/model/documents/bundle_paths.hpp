#pragma once

// Audio paths inside a project bundle: "bundle:" + archive path + ":" +
// entry name.

#include <string>
#include <utility>

namespace osr::model {

extern const std::string bundle_path_prefix;    // "bundle:"
extern const std::string bundle_path_separator; // ":"

// Whether the path begins with the prefix.
bool is_bundle_path_format(const std::string& path);

// (archive path, entry name). Without the prefix the archive path is empty
// and the second member is the path made absolute against the working
// directory. The split is at the first separator after the prefix.
std::pair<std::string, std::string> extract_bundle_audio_path(const std::string& path);

// The bundle-internal path; the entry name alone when the archive path is
// empty.
std::string make_bundled_path(const std::string& bundle_path, const std::string& entry_name);

} // namespace osr::model
