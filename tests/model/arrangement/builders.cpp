/*
 * Builds arrangements, lanes and regions for tests by taking values, changing a copy and returning
 * it, so a caller must keep the result.
 */
#include "builders.hpp"

namespace osr::model::testing {

region make_region(double start, double seconds, std::uint64_t id)
{
    region r;
    // An id of 0 asks for one derived from the start: 2.5 gives 2501, and the added 1 keeps start
    // 0 from giving id 0. Equal starts give equal ids.
    r.id = region_id(id == 0 ? static_cast<std::uint64_t>(start * 1000 + 1) : id);
    r.start_time = start;
    r.duration_raw = seconds;
    return r;
}

lane make_lane(std::initializer_list<region> regions)
{
    return lane(regions.begin(), regions.end());
}

arrangement make_arrangement(std::size_t tracks, std::size_t sections)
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
    // Must follow the section loop, since it copies the order as it stands then.
    a.timeline.ids = a.section_order;
    return a;
}

arrangement with_lane(arrangement a, std::size_t section_index, std::size_t track_index,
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
