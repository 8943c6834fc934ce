/*
 * Holds the display settings of the editing interface as one comparable value, together with the
 * tables that map its two enums to the names used in stored documents. The tables specialise
 * enum_meta outside the model namespace, after the enums they refer to.
 */
#pragma once

#include "osr/model/editor/grid.hpp"
#include "osr/model/timeline/time_pos.hpp"
#include "osr/util/enum_meta.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace osr::model {

enum class follow_mode : std::int32_t { none = 0, head = 1, zoom = 2 };

enum class region_edit_mode : std::int32_t { none = 0, probability = 1, gain = 2 };

// How the editing interface shows the arrangement. Member names are the keys
// of the stored view.
struct view_state
{
    grid grid_division;
    double offset_x = 0.0; // pixels
    double offset_y = 0.0; // pixels
    double pixels_per_s = 320.0;
    double track_height_em = 11.0;
    follow_mode follow = follow_mode::none;
    region_edit_mode edit_mode = region_edit_mode::none;
    std::optional<time_pos> last_snap;
    double waveform_zoom = 1.0;
    // Compares member by member with exact floating-point equality, so the smallest scroll or zoom
    // makes two views differ, and a NaN member makes a view unequal even to itself.
    bool operator==(const view_state&) const = default;
};

} // namespace osr::model

// Stored in documents by these names.
template <> struct osr::util::enum_meta<osr::model::follow_mode>
{
    // A new enumerator needs an entry here and a larger array size.
    static constexpr std::array<std::pair<const char*, osr::model::follow_mode>, 3> items{{
        {"none", osr::model::follow_mode::none},
        {"head", osr::model::follow_mode::head},
        {"zoom", osr::model::follow_mode::zoom},
    }};
};

template <> struct osr::util::enum_meta<osr::model::region_edit_mode>
{
    static constexpr std::array<std::pair<const char*, osr::model::region_edit_mode>, 3> items{{
        {"none", osr::model::region_edit_mode::none},
        {"probability", osr::model::region_edit_mode::probability},
        {"gain", osr::model::region_edit_mode::gain},
    }};
};
