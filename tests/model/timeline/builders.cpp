/*
 * Builds the small arrangements that the timeline tests run on, with identifiers derived from
 * plain numbers. The containers are persistent: set, insert and push_back return a new value,
 * which has to be assigned back or the change is lost. The builder's methods edit one arrangement
 * in place and return the builder, so calls can be chained.
 */
#include "builders.hpp"

namespace osr::model::testing {

region make_region(std::uint64_t n, double start_beats, double seconds_raw, float probability)
{
    region r;
    r.id = rid(n);
    // The audio file shares the region's number, so regions with different numbers also refer to
    // different files.
    r.audio_id = id<audio_file_tag>(n);
    r.start_time = start_beats;
    r.duration_raw = seconds_raw;
    r.probability = probability;
    return r;
}

lane make_lane(std::initializer_list<region> regions)
{
    lane l;
    for (const auto& r : regions) {
        l = l.push_back(r);
    }
    return l;
}

arrangement_builder::arrangement_builder()
{
    a.bpm = 120.0;
    for (std::uint64_t t : {1, 2}) {
        track tr;
        tr.id = tid(t);
        tr.name = "track " + std::to_string(t);
        a.tracks = a.tracks.insert(tr);
        a.track_order = a.track_order.push_back(tr.id);
    }
    form f;
    f.id = fid(1);
    f.name = "form 001";
    a.forms = a.forms.insert(f);
    a.form_order = a.form_order.push_back(f.id);
    a.current_form = f.id;
}

arrangement_builder&
arrangement_builder::add_section(std::uint64_t n, double beats,
                                 std::vector<std::pair<std::uint64_t, lane>> lanes,
                                 std::optional<double> bpm)
{
    section s;
    s.id = sid(n);
    s.name = "section " + std::to_string(n);
    s.duration = beats;
    s.bpm = bpm;
    for (auto& [t, l] : lanes) {
        s.regions = s.regions.set(tid(t), l);
    }
    a.sections = a.sections.insert(s);
    // Added without a check, so using the same n twice would list the section twice.
    a.section_order = a.section_order.push_back(s.id);
    return *this;
}

arrangement_builder& arrangement_builder::add_form(std::uint64_t n)
{
    form f;
    f.id = fid(n);
    f.name = "form " + std::to_string(n);
    a.forms = a.forms.insert(f);
    a.form_order = a.form_order.push_back(f.id);
    return *this;
}

arrangement_builder& arrangement_builder::start(std::uint64_t section_n, float p,
                                                std::uint64_t form_n)
{
    // The section number is not looked up, so a test can name a section that the arrangement does
    // not hold.
    a.forms = a.forms.update(fid(form_n), [&](form f) {
        f.start_probabilities = f.start_probabilities.set(sid(section_n), p);
        return f;
    });
    return *this;
}

arrangement_builder& arrangement_builder::transition(std::uint64_t from, std::uint64_t to, float p,
                                                     std::uint64_t form_n)
{
    a.forms = a.forms.update(fid(form_n), [&](form f) {
        f.transition_probabilities =
            f.transition_probabilities.set({sid(from), to == 0 ? uuid_for<section>{} : sid(to)}, p);
        return f;
    });
    return *this;
}

arrangement_builder& arrangement_builder::timeline(std::initializer_list<std::uint64_t> sections)
{
    // Cleared first, so a second call replaces the placed sections instead of adding to them.
    a.timeline.ids = {};
    for (auto n : sections) {
        a.timeline.ids = a.timeline.ids.push_back(sid(n));
    }
    return *this;
}

persist::flex_vector<uuid_for<section>> ids_of(std::initializer_list<std::uint64_t> ns)
{
    persist::flex_vector<uuid_for<section>> v;
    for (auto n : ns) {
        v = v.push_back(sid(n));
    }
    return v;
}

long outputs_between(util::random_engine before, const util::random_engine& after, long limit)
{
    // Compares before drawing, so equal engines give 0. The limit is included: with 2, the states
    // after 0, 1 and 2 outputs are tried.
    for (long n = 0; n <= limit; ++n) {
        if (before == after) {
            return n;
        }
        before();
    }
    return -1;
}

} // namespace osr::model::testing
