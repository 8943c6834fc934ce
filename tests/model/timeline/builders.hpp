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

region make_region(std::uint64_t n, double start_beats, double seconds_raw,
                   float probability = 100.0f);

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

lane make_lane(std::initializer_list<region> regions);

// An arrangement at 120 bpm in 4/4 with tracks 1 and 2 and form 1 current.
// The bodies are in builders.cpp, compiled once for every timeline test.
struct arrangement_builder
{
    arrangement a;

    arrangement_builder();

    arrangement_builder& add_section(std::uint64_t n, double beats,
                                     std::vector<std::pair<std::uint64_t, lane>> lanes = {},
                                     std::optional<double> bpm = std::nullopt);
    arrangement_builder& add_form(std::uint64_t n);
    arrangement_builder& start(std::uint64_t section_n, float p, std::uint64_t form_n = 1);
    // `to` 0 is the end of the form.
    arrangement_builder& transition(std::uint64_t from, std::uint64_t to, float p,
                                    std::uint64_t form_n = 1);
    arrangement_builder& timeline(std::initializer_list<std::uint64_t> sections);

    operator const arrangement&() const { return a; }
};

persist::flex_vector<uuid_for<section>> ids_of(std::initializer_list<std::uint64_t> ns);

// The draws of the randomised tests.
struct random_picks
{
    std::mt19937 rng;

    explicit random_picks(std::uint32_t seed) : rng(seed) {}

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    bool chance(int percent) { return pick(100) < percent; }
    double real(double lo, double hi)
    {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    }
};

// Number of outputs that took `before` to `after`; -1 when not within `limit`.
long outputs_between(util::random_engine before, const util::random_engine& after,
                     long limit = 100000);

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
