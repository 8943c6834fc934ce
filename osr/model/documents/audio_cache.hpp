#pragma once

// Decoded audio of the files the shown arrangement names, keyed by audio file
// identifier, with the path each was decoded from and the state of its load.
// It changes only through update(audio_cache, audio_cache_action); decoding
// and collecting run on the worker pool and report back as actions.

#include "osr/audio/buffer.hpp"
#include "osr/model/app/messenger.hpp"
#include "osr/model/arrangement/records.hpp"
#include "osr/persist/box.hpp"
#include "osr/persist/instances.hpp"
#include "osr/persist/map.hpp"
#include "osr/store/context.hpp"
#include "osr/util/workers.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace osr::model {

using audio_file_id = util::uuid_for<audio_file_tag>;

// Ticket of one decode started by the cache's own load effects. Results carry
// it, so that an outdated decode cannot replace a newer one; 0 marks results
// of other producers (the recorder), which are always stored.
using audio_load_ticket = std::uint64_t;

// Both waiting states name the decode the entry waits for.
struct audio_data_none
{
    audio_load_ticket ticket = 0;
    bool operator==(const audio_data_none&) const = default;
};
struct audio_data_loading
{
    audio_load_ticket ticket = 0;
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
    audio_file_path path;
    audio_data data;
    bool operator==(const audio_cache_entry&) const = default;
};

struct audio_cache
{
    persist::map<audio_file_id, audio_cache_entry> entries;
    // Decoded takes the shown document no longer names (an undo, a jump),
    // held while another state of the document may name them again: a take
    // whose file could not be written has no other copy. The reconciliation
    // of update_audio_cache fills it, takes from it, and lets go of it.
    persist::map<audio_file_id, audio_cache_entry> held_takes;
    // The last ticket handed to a decode; tickets are never reused.
    audio_load_ticket last_ticket = 0;
    bool operator==(const audio_cache&) const = default;
};

struct load_audio_from_bundle_content_action
{
    audio_file_id id;
    audio_file_path path;
    persist::box<std::string> content; // the whole bundle
};

struct load_audio_action
{
    audio_file_id id;
    audio_file_path path;
};

struct load_audio_start_action
{
    audio_file_id id;
    audio_file_path path;
    audio_load_ticket ticket = 0;
};

struct load_audio_ok_action
{
    audio_file_id id;
    audio_file_path path;
    audio_data data;
    audio_load_ticket ticket = 0;
};

struct load_audio_error_action
{
    audio_file_id id;
    audio_file_path path;
    std::string error;
    audio_load_ticket ticket = 0;
};

struct forget_audio_action
{
    audio_file_id id;
};

// Source and destination of each file to collect.
using audio_relink_map = persist::map<audio_file_id, std::pair<audio_file_path, audio_file_path>>;

// Copies each source to its destination as one cancellable job; once every
// file is in place, the cache follows them (follow_collected_audio_action). A copy that
// fails or is cancelled removes what the job made and leaves the cache as it
// was.
struct relink_and_collect_audio_action
{
    audio_relink_map files;
};

// Each entry the cache holds at a source path takes its destination, keeping
// its data: the same audio lies there now.
struct follow_collected_audio_action
{
    audio_relink_map files;
};

using audio_cache_action =
    std::variant<load_audio_from_bundle_content_action, load_audio_action, load_audio_start_action,
                 load_audio_ok_action, load_audio_error_action, forget_audio_action,
                 relink_and_collect_audio_action, follow_collected_audio_action>;

using audio_cache_context = store::context<store::actions<audio_cache_action, messenger_action>,
                                           store::deps<util::workers&>>;
using audio_cache_effect = store::effect<store::actions<audio_cache_action, messenger_action>,
                                         store::deps<util::workers&>>;

// Pure. Each load the reducer starts gets a new ticket, kept in the waiting
// entry; a ticketed start or result is applied only while the entry still
// waits for that very ticket, so results of forgotten files and of paths the
// document has moved on from are dropped. The entry keeps its own path then
// (a relink may have changed it while the decode ran). A failure that is
// applied adds the notice "Could not load audio file: {}", its
// secondary_text the reason naming the file (the error's text when it names
// it, else "PATH: " and the text); a dropped one adds nothing.
std::pair<audio_cache, audio_cache_effect> update(audio_cache cache, audio_cache_action action);

// The decoded buffer of `id`, or null for an absent entry or any other state.
// Points into `cache`, valid while it (or a copy sharing its nodes) lives.
const audio::stereo_buffer* find_audio(const audio_cache& cache, audio_file_id id);
const audio::recording_stereo_buffer* find_recording_audio(const audio_cache& cache,
                                                           audio_file_id id);

// Percent of the entries holding a decoded buffer; 0 for an empty cache.
float audio_cache_load_progress(const audio_cache& cache);
// Every entry holds a decoded buffer; true for an empty cache.
bool audio_cache_loaded(const audio_cache& cache);

} // namespace osr::model

// Compiled in audio_cache.cpp.
#define OSR_MODEL_AUDIO_CACHE_NODES(prefix)                                                        \
    OSR_PERSIST_TRIE(                                                                              \
        prefix, OSR_PERSIST_MAP_NODES(osr::model::audio_file_id, osr::model::audio_cache_entry))

OSR_MODEL_AUDIO_CACHE_NODES(extern);
