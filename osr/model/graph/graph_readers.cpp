/*
 * Builds the section graph in two stages, the vertices from sections and default bpm, then the
 * edges from the form and those vertices, and derives the statistics from the joined graph.
 */
#include "osr/model/graph/graph_readers.hpp"

namespace osr::model {

store::reader<section_graph> make_graph_reader(store::reader<persist::table<section>> sections,
                                               store::reader<form> form,
                                               store::reader<double> default_bpm)
{
    auto vertices =
        store::with(sections, default_bpm).map([](const persist::table<section>& s, double bpm) {
            return make_graph_sections(s, bpm);
        });
    // Edges depend on the derived vertices, not on the sections themselves, so a section edit that
    // leaves the vertex table equal does not rebuild them.
    auto edges = store::with(form, vertices)
                     .map([](const model::form& f, const persist::table<section_graph_info>& v) {
                         return make_graph_edges(f, v);
                     });
    return store::with(vertices, edges)
        .map([](const persist::table<section_graph_info>& v, const section_graph_edges& e) {
            return section_graph{v, e};
        });
}

store::reader<graph_info> make_graph_stats_reader(store::reader<section_graph> graph)
{
    return graph.map([](const section_graph& g) { return compute_graph_info(g); });
}

} // namespace osr::model
