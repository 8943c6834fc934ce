/*
 * Finds recordings whose samples are in the cache while their file is missing or empty, and writes
 * them out during a save. takes_of picks the complete takes a document names, write_missing_takes
 * writes those without audio on disk and renames them in the document, and tidy_written_takes
 * finishes or undoes that once the outcome of the save is known. The written_takes record links
 * the last two: it is filled as files are written, so it is also usable after an exception.
 */
#include "osr/model/documents/unsaved_takes.hpp"

#include "osr/format/recordings.hpp"
#include "osr/format/take_writes.hpp"
#include "osr/model/documents/audio_loading.hpp"
#include "osr/model/documents/bundle_paths.hpp"
#include "osr/util/log.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>
#include <variant>

namespace osr::model {

namespace fs = std::filesystem;

// Only the direct parent folder counts, and case matters: "x/recordings/a.wav" is a take,
// "x/recordings/b/a.wav" and "x/recordings/a.WAV" are not.
bool names_a_take(const audio_file_path& path)
{
    const fs::path p{path};
    return path.empty() || (p.extension() == ".wav" && p.parent_path().filename() == "recordings");
}

bool whole_take(const audio_data& data)
{
    const auto* recorded = std::get_if<audio::recording_stereo_buffer>(&data);
    return std::holds_alternative<audio::stereo_buffer>(data) || (recorded && recorded->ended);
}

// Does not look at `ended`: a take still recording would be written as far as it goes, so callers
// ask whole_take first. Data of other kinds throws.
void save_take_to_file(const audio_data& data, const std::string& path)
{
    std::visit(
        [&](const auto& buffer) {
            using T = std::decay_t<decltype(buffer)>;
            if constexpr (std::is_same_v<T, audio::stereo_buffer> ||
                          std::is_same_v<T, audio::recording_stereo_buffer>)
                save_audio_to_file(buffer, path);
            else
                throw std::runtime_error("no audio of the take to write to " + path);
        },
        data);
}

recorded_takes takes_of(const audio_cache& cache,
                        const persist::map<audio_file_id, audio_file_path>& files)
{
    recorded_takes takes;
    for (const auto& [id, path] : files) {
        // A held entry counts only where the document names it.
        const auto* entry = cache.entries.find(id);
        // A held take is looked at only when `entries` has nothing for the identifier; an
        // incomplete entry there is not replaced by the held one.
        if (!entry) {
            entry = cache.held_takes.find(id);
            if (entry && entry->path != path)
                entry = nullptr;
        }
        if (entry && names_a_take(entry->path) && whole_take(entry->data))
            takes = takes.set(id, *entry);
    }
    return takes;
}

bool holds_no_audio(const std::string& path)
{
    if (path.empty())
        return true;
    if (is_bundle_path_format(path))
        return false;
    // The link itself is examined, not its target, so a symbolic link counts as holding audio and
    // is neither replaced nor removed. The same goes for a file whose size cannot be read.
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (!fs::exists(status))
        return true;
    return fs::is_regular_file(status) && fs::file_size(path, ec) == 0 && !ec;
}

document_t write_missing_takes(document_t document, const recorded_takes& takes,
                               const fs::path& folder, written_takes& written)
{
    // Changes go into a second map while the loop walks the document's own.
    auto files = document.arrangement.audio_files;
    for (const auto& [id, text] : document.arrangement.audio_files) {
        const auto* entry = takes.find(id);
        // A take still recording, or being written, is named where it is.
        if (!entry || !whole_take(entry->data) || !holds_no_audio(text) || take_in_progress(text))
            continue;
        const fs::path before{text};
        std::error_code ec;
        // holds_no_audio was true above, so a regular file found here is empty and can be
        // overwritten without losing audio.
        const bool in_place = !text.empty() && before.parent_path() == folder &&
                              fs::is_regular_file(fs::symlink_status(before, ec));
        const auto name = text.empty() ? fs::path{"recording.wav"} : before.filename();
        fs::path file = in_place ? before : fs::path{};
        try {
            if (!in_place) {
                // One level only: a folder that is missing above it is the
                // save's to refuse, not this to make.
                if (fs::create_directory(folder))
                    written.made_folder = folder;
                file = unique_file_name(folder / name);
            }
            save_take_to_file(entry->data, file.string());
        } catch (const std::exception& e) {
            // `file` is still empty when the folder could not be made or no free name was found;
            // the message then gives the intended path.
            throw std::runtime_error(fmt::format("could not write the recording {}: {}",
                                                 (file.empty() ? folder / name : file).string(),
                                                 e.what()));
        }
        util::logger()->info("recording written with the document: {}", file.string());
        written.files.push_back({file, before, !in_place});
        files = files.set(id, file.string());
    }
    document.arrangement.audio_files = std::move(files);
    return document;
}

void tidy_written_takes(const written_takes& written, bool saved)
{
    // Say an empty "a/recordings/t.wav" was written as "b/recordings/t.wav": a failed save removes
    // the file in b, a good one removes that in a if it is still empty. Files filled in place stay
    // either way. Errors while removing are ignored.
    for (const auto& w : written.files) {
        std::error_code ec;
        if (!saved && w.created)
            fs::remove(w.file, ec);
        else if (saved && w.created && !w.before.empty() && holds_no_audio(w.before.string()))
            fs::remove(w.before, ec);
        // The take is whole in its file now: its reservation has done.
        if (saved)
            release_take_name(w.before.string());
    }
    if (!saved && written.made_folder) {
        // Only once empty: what else came to lie there stays.
        std::error_code ec;
        fs::remove(*written.made_folder, ec);
    }
}

} // namespace osr::model
