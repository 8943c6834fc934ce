#pragma once

// Takes whose audio only the audio cache holds: the recorder could not write
// their file (a full disk, no folder), so the file the document names is
// missing or is the empty file that reserved its name. A save writes them
// from the cache; nothing may forget them while the document can name them.

#include "osr/format/document.hpp"
#include "osr/model/documents/audio_cache.hpp"
#include "osr/persist/map.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace osr::model {

// Cache entries of the recordings a saved document names (entries holding
// decoded audio, or all of an ended take as it was recorded). A take still
// being written is waited for by the save, and one still recording is left
// where it is.
using recorded_takes = persist::map<audio_file_id, audio_cache_entry>;

// Whether `data` is all of a take: decoded, or held as it was recorded once
// the take has ended (its write under way, or no memory to copy it into one
// block); a take still recording is only part of what its file will hold.
bool whole_take(const audio_data& data);

// Writes all of a take (see whole_take) as the recorder's WAV at `path`.
void save_take_to_file(const audio_data& data, const std::string& path);

// A recording's file as the recorder names it: "recordings/NAME.wav", or
// none when no folder could hold it.
bool names_a_take(const audio_file_path& path);

// The whole takes of `cache` that `files` names: shown ones, and held ones
// at the path they were recorded at.
recorded_takes takes_of(const audio_cache& cache,
                        const persist::map<audio_file_id, audio_file_path>& files);

// No audio at the path: none named, nothing there, or an empty file (the
// reservation of a recording's name whose write failed). A bundle path always
// holds audio as far as this is concerned.
bool holds_no_audio(const std::string& path);

// What a save wrote from the cache: each take's new file and the path the
// document named before, and the "recordings" folder when the save made it.
struct written_takes
{
    struct take
    {
        std::filesystem::path file;
        std::filesystem::path before;
        bool created = false; // a new file, which a failed save removes again
    };
    std::vector<take> files;
    std::optional<std::filesystem::path> made_folder;
};

// Writes each take of `takes` that `document` names at a path holding no
// audio into `folder` (its parent must exist; the folder is made when
// missing), into the empty file that reserved its name when that lies there,
// else under a free name; the document then names the files. Throws
// std::runtime_error naming the file of a take that cannot be written; what
// it wrote until then is in `written`.
document_t write_missing_takes(document_t document, const recorded_takes& takes,
                               const std::filesystem::path& folder, written_takes& written);

// After a failed save the files and the folder it made go again; after a good
// one the empty reservations the takes replaced go, being named by nothing,
// and are no longer held.
void tidy_written_takes(const written_takes& written, bool saved);

} // namespace osr::model
