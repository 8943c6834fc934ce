#pragma once

// Small arrangements built in the tests, with identifiers chosen by number so
// that every case states exactly what it holds.

#include "osr/model/arrangement/records.hpp"
#include "osr/model/timeline/timeline_state.hpp"

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace osr::model::testing {

template <class Tag> uuid_for<Tag> id(std::uint64_t n)
{
    return {n, n * 7919u + 1};
}

inline uuid_for<section> sid(std::uint64_t n)
{
    return id<section>(n);
}
inline uuid_for<track> tid(std::uint64_t n)
{
    return id<track>(n);
}
inline uuid_for<region> rid(std::uint64_t n)
{
    return id<region>(n);
}
inline uuid_for<form> fid(std::uint64_t n)
{
    return id<form>(n);
}

inline region make_region(std::uint64_t n, double start_beats, double seconds_raw,
                          float probability = 100.0f)
{
    region r;
    r.id = rid(n);
    r.audio_id = id<audio_file_tag>(n);
    r.start_time = start_beats;
    r.duration_raw = seconds_raw;
    r.probability = probability;
    return r;
}

inline region grouped(region r, std::int32_t group, bool pre_v7 = false)
{
    r.group = {pre_v7, group};
    return r;
}

inline region linked_to(region r, std::uint64_t target)
{
    r.linked_region_id = rid(target);
    return r;
}

inline lane make_lane(std::initializer_list<region> regions)
{
    lane l;
    for (const auto& r : regions) {
        l = l.push_back(r);
    }
    return l;
}

// An arrangement at 120 bpm in 4/4 with tracks 1 and 2 and form 1 current.
struct arrangement_builder
{
    arrangement a;

    arrangement_builder()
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

    arrangement_builder& add_section(std::uint64_t n, double beats,
                                     std::vector<std::pair<std::uint64_t, lane>> lanes = {},
                                     std::optional<double> bpm = std::nullopt)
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
        a.section_order = a.section_order.push_back(s.id);
        return *this;
    }

    arrangement_builder& add_form(std::uint64_t n)
    {
        form f;
        f.id = fid(n);
        f.name = "form " + std::to_string(n);
        a.forms = a.forms.insert(f);
        a.form_order = a.form_order.push_back(f.id);
        return *this;
    }

    arrangement_builder& start(std::uint64_t section_n, float p, std::uint64_t form_n = 1)
    {
        a.forms = a.forms.update(fid(form_n), [&](form f) {
            f.start_probabilities = f.start_probabilities.set(sid(section_n), p);
            return f;
        });
        return *this;
    }

    // `to` 0 is the end of the form.
    arrangement_builder& transition(std::uint64_t from, std::uint64_t to, float p,
                                    std::uint64_t form_n = 1)
    {
        a.forms = a.forms.update(fid(form_n), [&](form f) {
            f.transition_probabilities = f.transition_probabilities.set(
                {sid(from), to == 0 ? uuid_for<section>{} : sid(to)}, p);
            return f;
        });
        return *this;
    }

    arrangement_builder& timeline(std::initializer_list<std::uint64_t> sections)
    {
        a.timeline.ids = {};
        for (auto n : sections) {
            a.timeline.ids = a.timeline.ids.push_back(sid(n));
        }
        return *this;
    }

    operator const arrangement&() const { return a; }
};

inline persist::flex_vector<uuid_for<section>> ids_of(std::initializer_list<std::uint64_t> ns)
{
    persist::flex_vector<uuid_for<section>> v;
    for (auto n : ns) {
        v = v.push_back(sid(n));
    }
    return v;
}

// Number of outputs that took `before` to `after`; -1 when not within `limit`.
inline long outputs_between(util::random_engine before, const util::random_engine& after,
                            long limit = 100000)
{
    for (long n = 0; n <= limit; ++n) {
        if (before == after) {
            return n;
        }
        before();
    }
    return -1;
}

// The draws as stated, computed from the standard generator so that they are
// checked independently of the library's own primitives.
struct reference_draws
{
    std::mt19937 mt;
    explicit reference_draws(std::uint32_t seed = 5489u) : mt(seed) {}

    float unit()
    {
        float u = static_cast<float>(mt()) / 4294967296.0f;
        return u >= 1.0f ? 0.99999994f : u;
    }
    float uniform(float b) { return unit() * b + 0.0f; }
};

} // namespace osr::model::testing
