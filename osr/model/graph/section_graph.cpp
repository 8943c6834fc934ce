/*
 * Turns a section table and a form into the graph that the searches walk. Vertices come first,
 * with a duration and a number each; edges are then filtered against them, so a transition that
 * names a section outside the table leaves no edge. The tables, maps and sets are persistent
 * values: an insert or update returns the changed value, which has to be assigned back or the
 * change is lost.
 */
#include "osr/model/graph/section_graph.hpp"

#include <cmath>
#include <limits>

namespace osr::model {

std::int64_t section_duration_ms(double beats, double bpm)
{
    // The steps and their order are part of the result: 3 beats at 100 bpm
    // last 1799 ms, not 1800.
    const double ms = beats / bpm * 60.0 * 1000.0;
    // 0 beats at 0 bpm gives NaN, which fails both range tests below and would reach a cast that
    // is undefined for it.
    if (std::isnan(ms)) {
        return 0;
    }
    // 2^63 is exact as a double, the largest 64-bit integer is not. The upper test therefore
    // includes equality, while the lower one lets -2^63 through because it still fits.
    constexpr double two_63 = 9223372036854775808.0;
    if (ms >= two_63) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (ms < -two_63) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(ms);
}

persist::table<section_graph_info> make_graph_sections(const persist::table<section>& sections,
                                                       double default_bpm)
{
    persist::table<section_graph_info> vertices;
    std::size_t index = 0;
    for (const auto& s : sections) {
        const double bpm = s.bpm ? *s.bpm : default_bpm;
        vertices = vertices.insert({s.id, section_duration_ms(s.duration, bpm), index++});
    }
    return vertices;
}

namespace {

section_adjacency add_to(const section_adjacency& adjacency, const section_id& key,
                         const section_id& member)
{
    return adjacency.update(key, [&](const section_set& set) { return set.insert(member); });
}

} // namespace

section_graph_edges make_graph_edges(const form& form,
                                     const persist::table<section_graph_info>& vertices)
{
    section_graph_edges edges;
    edges.start_probabilities = form.start_probabilities;
    for (const auto& [key, probability] : form.transition_probabilities) {
        const auto& [source, target] = key;
        // `<= 0` lets a probability that is not a number make an edge.
        if (source.is_nil() || probability <= 0.0f || !vertices.find(source)) {
            continue;
        }
        // A nil target means the playthrough may end here. The source can have successors as well
        // and is then both an exit and an inner section.
        if (target.is_nil()) {
            edges.exits = edges.exits.insert(source);
            continue;
        }
        if (!vertices.find(target)) {
            continue;
        }
        edges.successors = add_to(edges.successors, source, target);
        edges.neighbours = add_to(edges.neighbours, source, target);
        edges.neighbours = add_to(edges.neighbours, target, source);
    }
    // Dead ends become exits too, which can be told only once all successors are in. With A to B
    // as the sole transition, B is an exit and A is not.
    for (const auto& v : vertices) {
        if (!edges.successors.find(v.id)) {
            edges.exits = edges.exits.insert(v.id);
        }
    }
    return edges;
}

section_graph make_graph(persist::table<section> sections, double default_bpm, const form& form)
{
    auto vertices = make_graph_sections(sections, default_bpm);
    auto edges = make_graph_edges(form, vertices);
    return {std::move(vertices), std::move(edges)};
}

} // namespace osr::model
