#pragma once

// Project bundles: one ZIP archive holding a document and the audio it plays,
// so that a project opens on another machine with every sound in place.
//
// Layout: for every stored audio file, in the order of the arrangement's
// audio file map, an entry for each of its folders not yet in the archive
// ("b/", "b/c/") and then the file entry, named by the file's path relative
// to the deepest folder common to all audio files; last the document entry
// "arrangement.osrmelvador", whose audio file map names those entries.

#include "osr/audio/settings.hpp"
#include "osr/format/document.hpp"
#include "osr/format/load_document.hpp"
#include "osr/model/documents/audio_loading.hpp"
#include "osr/persist/map.hpp"
#include "osr/util/workers.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace osr::model {

struct export_success
{
    bool operator==(const export_success&) const = default;
};
struct export_cancelled
{
    bool operator==(const export_cancelled&) const = default;
};
struct export_error
{
    std::string error; // the ZIP library's text
    bool operator==(const export_error&) const = default;
};

using export_result = std::variant<export_success, export_cancelled, export_error>;

// A bundle written without some of its audio: what() is the message, and
// missing() names every audio file left out with the reason.
class export_incomplete_error : public std::runtime_error
{
public:
    export_incomplete_error(const std::string& what, std::string missing)
        : std::runtime_error(what), missing_(std::move(missing))
    {
    }
    const std::string& missing() const noexcept { return missing_; }

private:
    std::string missing_;
};

// Writes the bundle of `document` at `path`. No settings: every audio file's
// bytes are copied (from disk or from the bundle it lives in); settings: the
// decoded audio of `cache` is encoded anew in the format the settings'
// `device` names by extension, cut down first to what regions play when
// `minimize` is set. `token` is read before each file and while the archive
// is written; `progress` gets fractions from 0 to 1 on the calling thread.
//
// Everything is checked before the archive is started, and the archive is
// written to a temporary file beside `path` and renamed over it only once
// complete: a failed or cancelled export leaves the file at `path` as it was.
// Audio that is not where the document names it (moved, removed, or a
// bundle's held in memory) is packed from its decoded samples in `cache`, as
// FLAC. Throws std::runtime_error "audio minimization requires a format!",
// "uuid to path map is empty!", the format lookup's errors for settings
// whose extension or bit depth cannot be written (such as ALAC at 20 or 32
// bits), and, once a bundle without some of its audio has been written,
// export_incomplete_error: the bundle's file name + " has been exported but
// some audio samples are missing".
// On success `packed`, when given, gets the entry each audio file was packed
// under.
export_result export_bundle(const std::string& path, document_t document,
                            std::optional<audio::settings> settings, bool minimize,
                            audio_cache cache, util::cancellation_token token,
                            std::function<void(double)> progress,
                            audio_files_map* packed = nullptr);

namespace detail {

// Throw std::runtime_error "uuid to path map is empty!" for an empty map.
// The common folder never takes in a file name, so every key keeps one below it.
// The identifier whose key has the most path elements; the first wins a tie.
audio_file_id find_longest_path_id(const audio_files_map& files);
// The deepest folder holding every key; the parent of the key for one file.
std::filesystem::path find_deepest_common_path(const audio_files_map& files);

// The key of one audio path: for a bundle entry the archive's path + "/" +
// entry name, else the absolute path; lexically normalised. Throws
// std::runtime_error for a key with a ".." left after normalising.
std::filesystem::path audio_path_key(const std::string& path);

} // namespace detail

} // namespace osr::model
