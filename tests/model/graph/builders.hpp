#pragma once

// Small section graphs built in the tests, with identifiers chosen by number
// so that every case states exactly what it holds. The bodies are in
// builders.cpp, compiled once for every graph test.

#include "osr/model/arrangement/records.hpp"
#include "osr/model/graph/section_graph.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace osr::model::testing {

inline section_id sid(std::uint64_t n)
{
    return {n, n * 7919u + 1};
}

section make_section(std::uint64_t n, double beats, std::optional<double> bpm = {});

persist::table<section> make_sections(std::initializer_list<section> list);

struct arc
{
    std::uint64_t from; // 0: the nil section
    std::uint64_t to;   // 0: the end of the form
    float probability = 1.0f;
};

form make_form(std::initializer_list<std::pair<std::uint64_t, float>> starts,
               std::initializer_list<arc> arcs);

// Vertices 1..n, vertex i lasting durations[i - 1] ms, numbered in the
// table's order as make_graph_sections numbers them.
persist::table<section_graph_info> vertices_of(std::initializer_list<std::int64_t> durations);

section_graph graph_of(std::initializer_list<std::int64_t> durations,
                       std::initializer_list<std::pair<std::uint64_t, float>> starts,
                       std::initializer_list<arc> arcs);

section_set ids(std::initializer_list<std::uint64_t> numbers);

} // namespace osr::model::testing
