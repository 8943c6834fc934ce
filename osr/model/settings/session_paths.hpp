#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "osr/model/settings/app_dirs.hpp"

namespace osr::model {

inline constexpr std::string_view session_dir_extension = ".osrsession";
inline constexpr std::string_view document_extension = ".osrmelvador";
inline constexpr std::string_view session_file_name = "session.json";
inline constexpr std::string_view session_document_name = "document.osrmelvador";
inline constexpr std::string_view sessions_folder_name = "sessions";
inline constexpr std::string_view recordings_folder_name = "recordings";

// data_dir/"sessions".
std::filesystem::path sessions_dir(const app_dirs& dirs);
// `id` followed by ".osrsession".
std::string session_dir_name(const std::string& id);
// sessions_dir / session_dir_name(text form of current_session_id).
std::filesystem::path current_session_dir(const app_dirs& dirs, const session_params& params);

// The session whose "session.json" was written last; on equal times the one
// the directory walk meets first. Nil when the folder is missing or holds no
// session with a record. Throws std::runtime_error "invalid uuid" when that
// session's name is no identifier, std::filesystem::filesystem_error when
// the folder cannot be read.
session_id last_modified_session_id(const std::filesystem::path& sessions_dir);

// Whether `text` begins with a non-empty `prefix` (plain text, not path parts).
bool is_session_file(const std::string& prefix, const std::string& text);

} // namespace osr::model
