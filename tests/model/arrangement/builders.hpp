#pragma once

#include "osr/model/arrangement/arrangement.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// Builders of small arrangements; the bodies are in builders.cpp, compiled
// once for every arrangement test.

namespace osr::model::testing {

inline uuid_for<region> region_id(std::uint64_t n)
{
    return {n, 0x8};
}

// A region of `seconds` raw length at `start` beats.
region make_region(double start, double seconds, std::uint64_t id = 0);

lane make_lane(std::initializer_list<region> regions);

// An arrangement from the default engine with `tracks` tracks and `sections`
// sections (all on the timeline, in order), no regions.
arrangement make_arrangement(std::size_t tracks, std::size_t sections);

arrangement with_lane(arrangement a, std::size_t section_index, std::size_t track_index,
                      lane regions);

} // namespace osr::model::testing

namespace osr::model::testing {

// Leaves `v` without a value. `Alt` must be an alternative that is not
// trivially copyable, so that the variant cannot keep its old value.
template <class Alt, class Variant> void make_valueless(Variant& v)
{
    struct thrower
    {
        operator Alt() const { throw 1; }
    };
    try {
        v.template emplace<Alt>(thrower{});
    } catch (int) {
    }
}

} // namespace osr::model::testing
