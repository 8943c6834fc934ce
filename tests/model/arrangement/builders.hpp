#pragma once

#include "osr/model/arrangement/arrangement.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace osr::model::testing {

inline uuid_for<region> region_id(std::uint64_t n)
{
    return {n, 0x8};
}

// A region of `seconds` raw length at `start` beats.
inline region make_region(double start, double seconds, std::uint64_t id = 0)
{
    region r;
    r.id = region_id(id == 0 ? static_cast<std::uint64_t>(start * 1000 + 1) : id);
    r.start_time = start;
    r.duration_raw = seconds;
    return r;
}

inline lane make_lane(std::initializer_list<region> regions)
{
    return lane(regions.begin(), regions.end());
}

// An arrangement from the default engine with `tracks` tracks and `sections`
// sections (all on the timeline, in order), no regions.
inline arrangement make_arrangement(std::size_t tracks, std::size_t sections)
{
    arrangement a;
    form f;
    f.id = util::random_uuid<form>(a.generator);
    f.name = "form 001";
    a.current_form = f.id;
    a.form_order = a.form_order.push_back(f.id);
    a.forms = a.forms.insert(f);
    for (std::size_t k = 0; k < tracks; ++k) {
        a = update(std::move(a), add_track_action{});
    }
    for (std::size_t k = 0; k < sections; ++k) {
        a = update(std::move(a), add_section_action{});
    }
    a.timeline.ids = a.section_order;
    return a;
}

inline arrangement with_lane(arrangement a, std::size_t section_index, std::size_t track_index,
                             lane regions)
{
    const auto sid = a.section_order.at(section_index);
    const auto tid = a.track_order.at(track_index);
    a.sections = a.sections.update(sid, [&](section s) {
        s.regions = s.regions.set(tid, regions);
        return s;
    });
    return a;
}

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
