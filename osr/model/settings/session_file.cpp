/*
 * Converts a session record to JSON text and back, and loads one from disk. Loading a file hands
 * its text to the same stream parser that callers can use directly, so both routes accept and
 * reject the same input.
 */
#include "osr/model/settings/session_file.hpp"

#include <sstream>

#include "osr/util/json.hpp"
#include "osr/util/json_archive.hpp"
#include "osr/util/json_optional.hpp"
#include "osr/util/regular_file.hpp"

namespace osr::model {

std::string session_data_to_json(const session_data& data)
{
    std::ostringstream out;
    {
        // The archive writes the closing brace in its destructor, so this inner block has to end
        // before the text is taken from `out`; otherwise the JSON would be cut short.
        cereal::JSONOutputArchive ar{out};
        ar(cereal::make_nvp("id", data.id), cereal::make_nvp("original_path", data.original_path),
           cereal::make_nvp("backup_path", data.backup_path));
        // Only when there is one, so that a record without it reads as before.
        if (!data.held_back.empty())
            ar(cereal::make_nvp("held_back", data.held_back));
    }
    return std::move(out).str();
}

session_data session_data_from_json(std::istream& in)
{
    session_data data;
    util::json_input_archive ar{in};
    util::load_optional_member(ar, "id", data.id);
    util::load_optional_member(ar, "original_path", data.original_path);
    util::load_optional_member(ar, "backup_path", data.backup_path);
    util::load_optional_member(ar, "held_back", data.held_back);
    return data;
}

session_data read_session_file(const std::filesystem::path& path)
{
    std::string text;
    if (const auto file = util::open_regular_file(path))
        text = util::read_whole_file(file, path, max_session_file_size, "session file");
    std::istringstream in{std::move(text)};
    return session_data_from_json(in);
}

} // namespace osr::model
