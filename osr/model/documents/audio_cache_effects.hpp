#pragma once

// The effects the audio-cache reducer returns; only the reducer creates them.

#include "osr/model/documents/audio_cache.hpp"

namespace osr::model::detail {

// Marks the entry loading and decodes `path` (a file or a bundle entry on
// disk) on the worker pool.
audio_cache_effect load_audio_effect(audio_file_id id, audio_file_path path,
                                     audio_load_ticket ticket);

// The same for an entry of a bundle held in memory.
audio_cache_effect load_audio_from_bundle_content_effect(audio_file_id id, audio_file_path path,
                                                         persist::box<std::string> content,
                                                         audio_load_ticket ticket);

// Copies every listed file as one cancellable job (audio_collect.hpp).
audio_cache_effect collect_audio_effect(audio_relink_map files);

} // namespace osr::model::detail
