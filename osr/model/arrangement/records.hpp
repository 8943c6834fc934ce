#pragma once

#include "osr/model/arrangement/devices.hpp"
#include "osr/model/arrangement/generator.hpp"
#include "osr/persist/flex_vector.hpp"
#include "osr/persist/instances.hpp"
#include "osr/persist/map.hpp"
#include "osr/persist/set.hpp"
#include "osr/persist/table.hpp"
#include "osr/util/random.hpp"
#include "osr/util/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace osr::model {

using util::uuid_for;

struct signature
{
    std::int32_t beats_per_bar = 4;
    std::int32_t beat_unit = 4;
    bool operator==(const signature&) const = default;
};

struct arrangement_meta
{
    std::string artist_name = "Unknown";
    std::string track_title = "Untitled";
    bool operator==(const arrangement_meta&) const = default;
};

// An absolute or document-relative file path, or "bundle:..." inside a bundle.
using audio_file_path = std::string;

struct audio_file_tag
{
};

// Group numbers in use are 1 to max_region_group; 0 means no group. Numbers
// outside 0..max_region_group (from older files or other tools) count as no
// group, so one stray number cannot make every draw over its lane fail.
inline constexpr std::int32_t min_region_group = 1;
inline constexpr std::int32_t max_region_group = 511;
inline constexpr std::size_t region_group_count = 512; // numbers 0..511

constexpr bool is_valid_region_group(std::int32_t value) noexcept
{
    return value >= 0 && value <= max_region_group;
}

// The group number as the draws and editors must read it.
constexpr std::int32_t sanitize_region_group(std::int32_t value) noexcept
{
    return is_valid_region_group(value) ? value : 0;
}

struct region_group
{
    bool use_pre_v7_semantics = false;
    std::int32_t value = 0;
    bool operator==(const region_group&) const = default;
};

struct region
{
    uuid_for<region> id;
    uuid_for<audio_file_tag> audio_id;
    float probability = 100.0f; // percent
    region_group group;
    double start_time = 0.0;       // beats from the section start
    double duration_raw = 0.0;     // seconds of audio, before the next region cuts it
    double buffer_start = 0.0;     // seconds into the audio file
    double fade_in_duration = 0.0; // seconds
    double fade_out_duration = 0.0;
    uuid_for<region> linked_region_id; // nil: not linked
    float gain = 1.0f;                 // linear
    bool mute = false;
    bool operator==(const region&) const = default;
};

using lane = persist::flex_vector<region>;

// The {0, 1} channel list of every new track; one shared value.
const persist::flex_vector<int>& default_channels();

struct track
{
    uuid_for<track> id;
    std::string name;
    float gain = 1.0f;    // linear
    float panning = 0.0f; // -1 left .. +1 right
    persist::flex_vector<int> audio_outputs = default_channels();
    persist::flex_vector<int> audio_inputs = default_channels();
    bool operator==(const track&) const = default;
};

struct section
{
    uuid_for<section> id;
    std::string name;
    double duration = 16.0; // beats
    persist::map<uuid_for<track>, lane> regions;
    std::optional<double> bpm;                      // locked tempo
    std::optional<osr::model::signature> signature; // locked signature
    bool operator==(const section&) const = default;
};

using transition = std::pair<uuid_for<section>, uuid_for<section>>;

struct form
{
    uuid_for<form> id;
    std::string name;
    persist::map<uuid_for<section>, float> start_probabilities;
    // (from, to) -> percent; a nil `to` is the end of the form.
    persist::map<transition, float> transition_probabilities;
    bool operator==(const form&) const = default;
};

// The user's own section sequence (sections may repeat).
struct timeline
{
    persist::flex_vector<uuid_for<section>> ids;
    bool operator==(const timeline&) const = default;
};

struct arrangement
{
    shared_generator generator; // shared between versions that did not draw
    uuid_for<arrangement> id;
    arrangement_meta meta;
    double bpm = 120.0;
    osr::model::signature signature;
    float master_gain = 1.0f;
    float master_panning = 0.0f;
    persist::map<uuid_for<audio_file_tag>, audio_file_path> audio_files;
    persist::table<section> sections;
    persist::table<track> tracks;
    persist::table<form> forms;
    persist::flex_vector<uuid_for<audio_file_tag>> audio_file_order;
    persist::flex_vector<uuid_for<track>> track_order;
    persist::flex_vector<uuid_for<section>> section_order;
    persist::flex_vector<uuid_for<form>> form_order;
    osr::model::timeline timeline;
    uuid_for<form> current_form;
    device::chain master_chain;

    // Defined in one unit: the implicit members of this large aggregate would be
    // compiled again in every unit that copies, moves or compares it.
    arrangement();
    arrangement(const arrangement&);
    arrangement(arrangement&&) noexcept;
    arrangement& operator=(const arrangement&);
    arrangement& operator=(arrangement&&) noexcept;
    ~arrangement();
    bool operator==(const arrangement&) const;
};

} // namespace osr::model

// The containers of the arrangement, compiled in records.cpp and the
// record_*.cpp units beside it (one unit for all would take too long).
#define OSR_MODEL_RECORD_TABLES(prefix)                                                            \
    OSR_PERSIST_TRIE(prefix, OSR_PERSIST_TABLE_NODES(osr::model::section));                        \
    OSR_PERSIST_TRIE(prefix, OSR_PERSIST_TABLE_NODES(osr::model::track));                          \
    OSR_PERSIST_TRIE(prefix, OSR_PERSIST_TABLE_NODES(osr::model::form))

#define OSR_MODEL_RECORD_MAPS(prefix)                                                              \
    OSR_PERSIST_TRIE(                                                                              \
        prefix, OSR_PERSIST_MAP_NODES(osr::util::uuid_for<osr::model::track>, osr::model::lane));  \
    OSR_PERSIST_TRIE(prefix,                                                                       \
                     OSR_PERSIST_MAP_NODES(osr::util::uuid_for<osr::model::section>, float));      \
    OSR_PERSIST_TRIE(prefix, OSR_PERSIST_MAP_NODES(osr::model::transition, float));                \
    OSR_PERSIST_TRIE(prefix,                                                                       \
                     OSR_PERSIST_MAP_NODES(osr::util::uuid_for<osr::model::audio_file_tag>,        \
                                           osr::model::audio_file_path));                          \
    OSR_PERSIST_TRIE(prefix, OSR_PERSIST_SET_NODES(osr::util::uuid_for<osr::model::track>))

#define OSR_MODEL_RECORD_SEQUENCES(prefix)                                                         \
    OSR_PERSIST_SEQUENCE(prefix, osr::model::region);                                              \
    OSR_PERSIST_SEQUENCE(prefix, int)

#define OSR_MODEL_RECORD_ID_SEQUENCES(prefix)                                                      \
    OSR_PERSIST_SEQUENCE(prefix, osr::util::uuid_for<osr::model::section>);                        \
    OSR_PERSIST_SEQUENCE(prefix, osr::util::uuid_for<osr::model::track>);                          \
    OSR_PERSIST_SEQUENCE(prefix, osr::util::uuid_for<osr::model::form>)

OSR_MODEL_RECORD_TABLES(extern);
OSR_MODEL_RECORD_MAPS(extern);
OSR_MODEL_RECORD_SEQUENCES(extern);
OSR_MODEL_RECORD_ID_SEQUENCES(extern);
