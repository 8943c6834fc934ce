/*
 * Builds the paths of the sessions folder and of the session folders in it, and finds the session
 * written last. A folder's name is the session's identifier plus an extension; the search takes
 * that name apart again, so the two must change together.
 */
#include "osr/model/settings/session_paths.hpp"

#include <optional>

namespace osr::model {

namespace fs = std::filesystem;

fs::path sessions_dir(const app_dirs& dirs)
{
    return fs::path{dirs.data_dir} / sessions_folder_name;
}

std::string session_dir_name(const std::string& id)
{
    return id + std::string{session_dir_extension};
}

fs::path current_session_dir(const app_dirs& dirs, const session_params& params)
{
    return sessions_dir(dirs) / session_dir_name(util::uuid_to_string(params.current_session_id));
}

session_id last_modified_session_id(const fs::path& dir)
{
    const auto type = fs::status(dir).type();
    // Tested first because directory_iterator throws on a folder that does not exist.
    if (type == fs::file_type::not_found || type == fs::file_type::none) {
        return {};
    }
    std::optional<fs::path> newest;
    fs::file_time_type newest_time;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_directory() || entry.path().extension() != session_dir_extension) {
            continue;
        }
        const auto record = entry.path() / session_file_name;
        if (!fs::exists(record)) {
            continue;
        }
        const auto time = fs::last_write_time(record);
        // The first record is taken without comparing: a default file_time_type is the clock's
        // epoch, and real file times may lie before it.
        if (!newest || time > newest_time) {
            newest = entry.path();
            newest_time = time;
        }
    }
    if (!newest) {
        return {};
    }
    return util::parse_uuid<session_tag>(newest->stem().string());
}

bool is_session_file(const std::string& prefix, const std::string& text)
{
    // Every text starts with the empty string, so an empty prefix is ruled out separately.
    return !prefix.empty() && text.starts_with(prefix);
}

} // namespace osr::model
