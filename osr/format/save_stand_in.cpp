/*
 * Writes a document's version and audio file paths as JSON. The location, or the target path when
 * there is none, gives the folder that absolute audio paths are made relative to. Every check on
 * the arguments runs before the output is opened, since opening truncates the file already there.
 */
#include "osr/format/save_stand_in.hpp"

#include <fstream>
#include <stdexcept>

#include "osr/util/json.hpp"
#include "osr/util/uuid.hpp"

namespace osr::model {

namespace fs = std::filesystem;

void save_document(const std::string& path, document_t document,
                   const std::vector<std::string>& temporary_folders, document_location location)
{
    if (!temporary_folders.empty()) {
        throw std::logic_error("the stand-in document writer moves no recordings");
    }
    if (std::holds_alternative<document_location_none>(location)) {
        location = document_location_file{path};
    }
    const auto* file = std::get_if<document_location_file>(&location);
    if (!file) {
        throw std::runtime_error("relativize_file_paths: not implemented!");
    }
    const auto base = fs::absolute(file->path).parent_path();
    if (!fs::is_directory(base)) {
        throw std::runtime_error("can only relativize to directory");
    }
    std::ofstream out;
    out.exceptions(std::ios::badbit | std::ios::failbit);
    out.open(path, std::ios::binary | std::ios::trunc);
    {
        // The archive writes the closing brace in its destructor, so this block has to end before
        // the stream is closed.
        cereal::JSONOutputArchive ar{out};
        const auto& v = document.version;
        ar(cereal::make_nvp("version", std::to_string(v.major) + "." + std::to_string(v.minor) +
                                           "." + std::to_string(v.patch)));
        ar.setNextName("audio_files");
        ar.startNode();
        for (const auto& [id, audio_path] : document.arrangement.audio_files) {
            const fs::path p{audio_path};
            // With base /a/b, /a/c/x.wav is written as ../c/x.wav; a path that is already relative
            // stays as it is.
            const auto written = p.is_absolute() ? p.lexically_relative(base).string() : audio_path;
            ar(cereal::make_nvp(util::uuid_to_string(id).c_str(), written));
        }
        ar.finishNode();
    }
    // Closed explicitly so that a failed flush throws; the stream's destructor would swallow it.
    out.close();
}

std::string get_temporary_recordings_path()
{
    return (fs::temp_directory_path() / "ostrel" / "recordings").string();
}

} // namespace osr::model
