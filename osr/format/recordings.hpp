#pragma once

// Recordings that still lie in a temporary folder, moved beside the document
// when it is saved.

#include "osr/format/document.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace osr::model {

// The system's temporary folder / "ostrel" / "recordings"; nothing is
// created.
std::filesystem::path get_temporary_recordings_path();

// `path` when nothing exists there, else the first free "{base}_{n}{ext}"
// after the number its stem ends in ("take_7.wav" gives "take_8.wav",
// "take.wav" gives "take_2.wav"). Numbers of any length are counted as
// text, so none overflows.
std::filesystem::path unique_file_name(std::filesystem::path path);
// The same with `taken` telling which names are in use (names inside an archive).
std::filesystem::path
unique_file_name(std::filesystem::path path,
                 const std::function<bool(const std::filesystem::path&)>& taken);

// True when `path` lies inside `folder`, compared component by component
// after lexical normalisation; a path that climbs with ".." never does.
bool is_inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

// A recording copied beside the document, whose original is still in place.
struct copied_recording
{
    std::filesystem::path original;
    std::filesystem::path copy;
};

struct recordings_copy
{
    document_t document; // audio paths of the copied recordings point to the copies
    std::vector<copied_recording> copied;
};

// Copies every audio file of `doc` that lies inside `folder` into
// "recordings" beside the file of `location` (a file location; others copy
// nothing) under a free name, and points the document at the copies; a take
// still in progress (take_writes.hpp) stays where it is. A
// failure to create the folder or to copy a file removes the copies made
// and throws std::runtime_error.
recordings_copy copy_temporary_recordings(document_t doc, const std::string& folder,
                                          const document_location& location);

// Removes the originals of copied recordings; a failure is logged.
void remove_originals(const std::vector<copied_recording>& copied);
// Removes the copies again (a save that failed later); failures are logged.
void remove_copies(const std::vector<copied_recording>& copied);

// Moves the recordings of `folder` beside the document: the copy above,
// then the originals removed. Throws as the copy does.
document_t fix_temporary_recordings(document_t doc, const std::string& folder,
                                    const document_location& location);

} // namespace osr::model
