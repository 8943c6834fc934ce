#pragma once

#include "osr/audio/buffer.hpp"
#include "osr/model/arrangement/records.hpp"
#include "osr/persist/map.hpp"

#include <string>
#include <variant>

namespace osr::model {

struct audio_data_none
{
    bool operator==(const audio_data_none&) const = default;
};

// A decode is queued or running.
struct audio_data_loading
{
    bool operator==(const audio_data_loading&) const = default;
};

struct audio_data_error
{
    std::string text;
    bool operator==(const audio_data_error&) const = default;
};

using audio_data = std::variant<audio_data_none, audio_data_loading, audio_data_error,
                                audio::stereo_buffer, audio::recording_stereo_buffer>;

struct audio_cache_entry
{
    audio_file_path path; // what `data` was decoded from
    audio_data data;
    bool operator==(const audio_cache_entry&) const = default;
};

// Decoded audio of the files the arrangement uses, by audio file.
struct audio_cache
{
    persist::map<uuid_for<audio_file_tag>, audio_cache_entry> entries;
    bool operator==(const audio_cache&) const = default;
};

// The decoded buffer of `id`; null when it has no entry or its entry is not
// decoded (none, loading, failed, or a recording still growing). Points into
// `cache`.
inline const audio::stereo_buffer* find_audio(const audio_cache& cache, uuid_for<audio_file_tag> id)
{
    const auto* entry = cache.entries.find(id);
    return entry != nullptr ? std::get_if<audio::stereo_buffer>(&entry->data) : nullptr;
}

} // namespace osr::model
