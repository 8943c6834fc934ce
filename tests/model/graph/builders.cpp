/*
 * Builds small tables, forms and graphs from brace lists, with sections named by number. The
 * containers are immutable, so an insert or set hands back a new value that has to be assigned.
 * graph_of joins the pieces: vertices_of numbers the vertices, make_form holds the transitions,
 * and make_graph_edges combines the two.
 */
#include "builders.hpp"

namespace osr::model::testing {

section make_section(std::uint64_t n, double beats, std::optional<double> bpm)
{
    section s;
    s.id = sid(n);
    s.duration = beats;
    s.bpm = bpm;
    return s;
}

persist::table<section> make_sections(std::initializer_list<section> list)
{
    persist::table<section> t;
    for (const auto& s : list) {
        t = t.insert(s);
    }
    return t;
}

form make_form(std::initializer_list<std::pair<std::uint64_t, float>> starts,
               std::initializer_list<arc> arcs)
{
    form f;
    for (const auto& [n, p] : starts) {
        f.start_probabilities = f.start_probabilities.set(sid(n), p);
    }
    for (const auto& a : arcs) {
        // sid(0) would be {0, 1}, which is not the nil section, so 0 becomes a default section_id
        // here.
        const section_id from = a.from == 0 ? section_id{} : sid(a.from);
        const section_id to = a.to == 0 ? section_id{} : sid(a.to);
        f.transition_probabilities = f.transition_probabilities.set({from, to}, a.probability);
    }
    return f;
}

persist::table<section_graph_info> vertices_of(std::initializer_list<std::int64_t> durations)
{
    // A vertex's index is its rank in the table's own iteration order, unknown until the ids are
    // in, so a first table with index 0 throughout is walked to number the second.
    persist::table<section_graph_info> unnumbered;
    std::uint64_t n = 1;
    for (const auto d : durations) {
        unnumbered = unnumbered.insert({sid(n++), d, 0});
    }
    persist::table<section_graph_info> vertices;
    std::size_t index = 0;
    for (auto v : unnumbered) {
        v.index = index++;
        vertices = vertices.insert(v);
    }
    return vertices;
}

section_graph graph_of(std::initializer_list<std::int64_t> durations,
                       std::initializer_list<std::pair<std::uint64_t, float>> starts,
                       std::initializer_list<arc> arcs)
{
    auto vertices = vertices_of(durations);
    auto edges = make_graph_edges(make_form(starts, arcs), vertices);
    return {vertices, edges};
}

section_set ids(std::initializer_list<std::uint64_t> numbers)
{
    section_set s;
    for (const auto n : numbers) {
        s = s.insert(sid(n));
    }
    return s;
}

} // namespace osr::model::testing
