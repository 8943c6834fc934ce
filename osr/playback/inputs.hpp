#pragma once

// Model values the players read that belong to layers not built yet: the
// decoded-audio cache, its actions and the recording settings. Kept to what
// playback touches, in this namespace so that the owners' own types can
// replace them without a clash.

#include <string>
#include <variant>

#include "osr/audio/buffer.hpp"
#include "osr/model/arrangement/records.hpp"
#include "osr/persist/map.hpp"

namespace osr::playback {

struct audio_data_none
{
    bool operator==(const audio_data_none&) const = default;
};
struct audio_data_loading
{
    bool operator==(const audio_data_loading&) const = default;
};
struct audio_data_error
{
    std::string message;
    bool operator==(const audio_data_error&) const = default;
};

using audio_data = std::variant<audio_data_none, audio_data_loading, audio_data_error,
                                audio::stereo_buffer, audio::recording_stereo_buffer>;

struct audio_cache_entry
{
    model::audio_file_path path;
    audio_data data;
    bool operator==(const audio_cache_entry&) const = default;
};

using audio_cache = persist::map<util::uuid_for<model::audio_file_tag>, audio_cache_entry>;

// The decoded buffer of `id`, or null while it is missing, loading, failed or
// still recording.
inline const audio::stereo_buffer* decoded_audio(const audio_cache& cache,
                                                 util::uuid_for<model::audio_file_tag> id)
{
    const auto* entry = cache.find(id);
    return entry ? std::get_if<audio::stereo_buffer>(&entry->data) : nullptr;
}

struct load_audio_from_bundle_content_action
{
};
struct load_audio_action
{
    util::uuid_for<model::audio_file_tag> id;
    model::audio_file_path path;
};
struct load_audio_start_action
{
    util::uuid_for<model::audio_file_tag> id;
};
struct load_audio_ok_action
{
    util::uuid_for<model::audio_file_tag> id;
    audio::stereo_buffer buffer;
};
struct load_audio_error_action
{
    util::uuid_for<model::audio_file_tag> id;
    std::string message;
};
struct forget_audio_action
{
    util::uuid_for<model::audio_file_tag> id;
};
struct relink_and_collect_audio_action
{
};

using audio_cache_action =
    std::variant<load_audio_from_bundle_content_action, load_audio_action, load_audio_start_action,
                 load_audio_ok_action, load_audio_error_action, forget_audio_action,
                 relink_and_collect_audio_action>;

struct recording_settings
{
    double user_latency_millis = 0.0;
    bool input_monitoring_enabled = true;
    bool operator==(const recording_settings&) const = default;
};

} // namespace osr::playback
