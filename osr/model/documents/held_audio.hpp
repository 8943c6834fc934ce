#pragma once

// Audio whose only copy is the audio cache's: the file the document names was
// moved or removed after it was decoded, or was never on disk (a bundle opened
// from its bytes that no file holds). A save never names such audio where it
// is not: a plain save refuses, naming it; save and collect, an export and the
// session's copy write it from the cache. Takes have their own rules
// (unsaved_takes.hpp) and are not held audio.

#include "osr/model/documents/audio_cache.hpp"
#include "osr/model/documents/audio_loading.hpp"
#include "osr/persist/map.hpp"

#include <string>
#include <vector>

namespace osr::model {

using held_audio = persist::map<audio_file_id, audio_cache_entry>;

// Whether the audio is where `path` says: an absolute path naming a regular
// file that is not empty, or a "bundle:" path whose absolute bundle part is a
// bundle holding that entry. A relative path (an entry of a bundle held in
// memory) names nothing on disk.
bool audio_where_named(const audio_file_path& path);

// The entries of `cache` for the files `files` names, at the same path, that
// hold decoded audio or wait for it; not takes. Reads no file.
held_audio audio_in_memory(const audio_cache& cache, const audio_files_map& files);

// The paths of `files` whose audio `held` holds and that are not where they
// say, in the map's order.
std::vector<audio_file_path> held_only_in_memory(const audio_files_map& files,
                                                 const held_audio& held);

// Throws std::runtime_error, naming `path` and every such file, when a plain
// save of a document naming `files` at `path` would name audio that only
// memory holds.
void check_audio_in_place(const std::string& path, const audio_files_map& files,
                          const held_audio& held);

// The name of a file written from memory for the audio named `path`: its
// name's stem with ".flac".
std::string held_audio_file_name(const audio_file_path& path);

// Decoded audio as a FLAC file at 24 bits and its own rate: integer sources of
// up to 24 bits come back sample for sample. Throws std::runtime_error naming
// `name` (the file, or the entry).
std::string held_audio_content(const audio::stereo_buffer& buffer, const std::string& name);
// The same into the file at `path`, replaced only once whole.
void save_held_audio(const audio::stereo_buffer& buffer, const std::string& path);

} // namespace osr::model
