// The section graph of one form: every section of the table is a vertex,
// every transition of positive probability between two of them an edge, and
// the sections after which a playthrough may end are its exits.
#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/persist/flex_vector.hpp"
#include "osr/persist/map.hpp"
#include "osr/persist/set.hpp"
#include "osr/persist/table.hpp"

#include <cstddef>
#include <cstdint>

namespace osr::model {

using section_id = uuid_for<section>;
using section_set = persist::set<section_id>;
using section_adjacency = persist::map<section_id, section_set>;

struct section_graph_info
{
    section_id id;
    std::int64_t duration_ms = 0;
    std::size_t index = 0; // dense vertex number, 0 to n - 1
    bool operator==(const section_graph_info&) const = default;
};

struct section_graph_edges
{
    section_adjacency successors; // only sections with an edge out
    section_adjacency neighbours; // both directions; only sections touched by an edge
    section_set exits;
    persist::map<section_id, float> start_probabilities; // the form's, unfiltered
    bool operator==(const section_graph_edges&) const = default;
};

struct section_graph
{
    persist::table<section_graph_info> sections;
    section_graph_edges edges;
    bool operator==(const section_graph&) const = default;
};

// The same graph with the edges taken both ways.
struct section_graph_undirected
{
    section_graph graph;
    bool operator==(const section_graph_undirected&) const = default;
};

// A graph with the order in which a display lists its sections.
struct section_graph_ordered
{
    section_graph graph;
    persist::flex_vector<section_id> order;
    bool operator==(const section_graph_ordered&) const = default;
};

struct components_info
{
    std::size_t count = 0;
    persist::map<section_id, std::size_t> components; // every number below count
    bool operator==(const components_info&) const = default;
};

// Whole milliseconds of `beats` at `bpm`, truncated toward zero. A quotient
// that is not a number gives 0; one beyond the 64-bit range (a bpm of 0, an
// infinite length) saturates.
std::int64_t section_duration_ms(double beats, double bpm);

// Sections without their own tempo play at `default_bpm`.
persist::table<section_graph_info> make_graph_sections(const persist::table<section>& sections,
                                                       double default_bpm);

section_graph_edges make_graph_edges(const form& form,
                                     const persist::table<section_graph_info>& vertices);

section_graph make_graph(persist::table<section> sections, double default_bpm, const form& form);

} // namespace osr::model
