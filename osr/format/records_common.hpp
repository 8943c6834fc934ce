#pragma once

// Value types shared by the document records of several format versions.
// Each record's members are named after their JSON keys and declared in
// writing order; the defaults are those a reader starts from.

#include "osr/persist/flex_vector.hpp"
#include "osr/persist/map.hpp"
#include "osr/persist/set.hpp"
#include "osr/util/enum_meta.hpp"
#include "osr/util/random.hpp"
#include "osr/util/uuid.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace osr::format {

using util::uuid_for;

// Seconds, stored as {"count": seconds}.
using seconds_t = std::chrono::duration<double>;

// Keeps the key of a member that older versions filled; written as {} and
// stepped over on reading.
struct placeholder
{
    bool operator==(const placeholder&) const = default;
};

namespace v2 {
struct section_tag
{
};
struct region_tag
{
};
} // namespace v2

namespace v3 {
struct track_tag
{
};
struct audio_file_tag
{
};
enum class follow_mode : std::int32_t { none = 0, head = 1, zoom = 2 };
} // namespace v3

namespace v6 {
struct form_tag
{
};
} // namespace v6

namespace v7 {
enum class region_edit_mode : std::int32_t { none = 0, probability = 1, gain = 2 };
} // namespace v7

using section_id = uuid_for<v2::section_tag>;
using region_id = uuid_for<v2::region_tag>;
using track_id = uuid_for<v3::track_tag>;
using audio_file_id = uuid_for<v3::audio_file_tag>;
using form_id = uuid_for<v6::form_tag>;

using track_id_set = persist::set<track_id>;
using section_id_list = persist::flex_vector<section_id>;

struct arrangement_meta
{
    std::string artist_name = "Unknown";
    std::string track_title = "Untitled";
    bool operator==(const arrangement_meta&) const = default;
};

struct signature_record
{
    std::int32_t beats_per_bar = 4;
    std::int32_t beat_unit = 4;
    bool operator==(const signature_record&) const = default;
};

// Audio file id to the file's path.
using audio_file_map = persist::map<audio_file_id, std::string>;
// Section id to a weight.
using probability_map = persist::map<section_id, float>;
// (from, to) section ids to a weight; a nil `to` ends the form.
using transition_map = persist::map<std::pair<section_id, section_id>, float>;

// The arrangement's own sequence of sections.
struct timeline_record
{
    section_id_list ids;
    bool operator==(const timeline_record&) const = default;
};

// Parameter values of one master device, keyed by parameter name.
struct device_record
{
    persist::map<std::string, double> values;
    bool operator==(const device_record&) const = default;
};

struct master_chain_record
{
    device_record equaliser;
    device_record limiter;
    bool operator==(const master_chain_record&) const = default;
};

// The editor timeline from version 5 on: only the generator is stored, the
// timeline is drawn afresh from it on loading.
struct editor_timeline_record
{
    util::random_engine generator;
    placeholder ids;
    placeholder items;
    placeholder curr;
    placeholder next;
    placeholder done;
    placeholder form;
    placeholder gesture;
    bool operator==(const editor_timeline_record&) const = default;
};

// The snap grid from version 7 on.
struct grid_division_record
{
    std::int32_t div = 4;
    std::pair<std::int32_t, std::int32_t> tuplet{0, 0};
    bool operator==(const grid_division_record&) const = default;
};

// A position from version 8 on: a timeline item and beats into it.
struct time_pos_record
{
    placeholder section_id;
    std::uint64_t index = 0;
    double beats = 0.0;
    bool operator==(const time_pos_record&) const = default;
};

} // namespace osr::format

template <> struct osr::util::enum_meta<osr::format::v3::follow_mode>
{
    using E = osr::format::v3::follow_mode;
    static constexpr std::array<std::pair<const char*, E>, 3> items{{
        {"none", E::none},
        {"head", E::head},
        {"zoom", E::zoom},
    }};
};

template <> struct osr::util::enum_meta<osr::format::v7::region_edit_mode>
{
    using E = osr::format::v7::region_edit_mode;
    static constexpr std::array<std::pair<const char*, E>, 3> items{{
        {"none", E::none},
        {"probability", E::probability},
        {"gain", E::gain},
    }};
};

namespace osr::format {

// The channel list 0, 1 of a track record that names none; one shared value.
const persist::flex_vector<int>& default_channels();

} // namespace osr::format
