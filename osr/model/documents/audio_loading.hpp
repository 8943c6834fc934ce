#pragma once

// The audio cache follows the document: entries the document no longer names
// are forgotten, new or re-pathed files are loaded on the worker pool.

#include "osr/model/documents/audio_cache.hpp"
#include "osr/util/archive.hpp"

#include <functional>
#include <string>

namespace osr::model {

using audio_files_map = persist::map<audio_file_id, audio_file_path>;

// Pure: forgets the entries missing from `files`, then starts a load for every
// file that is new or whose path changed; the load effects run in sequence.
std::pair<audio_cache, audio_cache_effect> update_audio_cache(audio_cache cache,
                                                              const audio_files_map& files);

// Whether an entry that the shown document no longer names is held in the
// cache's held_takes rather than forgotten.
using audio_hold = std::function<bool(audio_file_id, const audio_cache_entry&)>;

// As above, except that an entry `hold` accepts is held instead of being
// forgotten, and comes back as it was (nothing decoded again) when `files`
// names it again with the same path; held entries `hold` no longer accepts
// are let go.
std::pair<audio_cache, audio_cache_effect>
update_audio_cache(audio_cache cache, const audio_files_map& files, const audio_hold& hold);

// Lets go of the held entries `hold` no longer accepts.
audio_cache release_held_takes(audio_cache cache, const audio_hold& hold);

// Decodes a file on disk, or an entry of a bundle on disk ("bundle:" paths).
// Passes on the archive's and the decoder's exceptions, and throws
// std::runtime_error naming the path when memory runs out; refuses bundle
// entry names that would leave the archive's folders.
audio::stereo_buffer load_audio_from_path(const audio_file_path& path);

// What a bundle's audio, every entry but the document, may declare in all:
// the decode limit. Each entry within its own limit, a small bundle could
// still inflate to many times the memory.
util::archive_total_limit bundle_audio_limit();

// Writes the buffer as a 16-bit WAV file at its own rate (one channel when
// both share a block), replacing the file at `path` only once it is whole.
// Throws std::runtime_error when the file cannot be created or written, and
// the encoder's exceptions.
void save_audio_to_file(const audio::stereo_buffer& buffer, const audio_file_path& path);
// The same for a recording's growing channels, streamed from their chunks.
void save_audio_to_file(const audio::recording_stereo_buffer& buffer, const audio_file_path& path);

// The bytes save_audio_to_file writes for the buffer.
std::string audio_file_content(const audio::stereo_buffer& buffer);

} // namespace osr::model
