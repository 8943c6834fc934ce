// Readers that keep a form's section graph and its statistics current. Each
// step recomputes only when one of its own inputs changed and notifies only
// when its value differs, so an edit that leaves the graph equal (a section's
// regions, a form's name) reaches no statistics.
#pragma once

#include "osr/model/graph/graph_info.hpp"
#include "osr/model/graph/section_graph.hpp"
#include "osr/store/reader.hpp"

namespace osr::model {

store::reader<section_graph> make_graph_reader(store::reader<persist::table<section>> sections,
                                               store::reader<form> form,
                                               store::reader<double> default_bpm);

store::reader<graph_info> make_graph_stats_reader(store::reader<section_graph> graph);

} // namespace osr::model
