#include "osr/model/graph/section_graph_search.hpp"

#include <bit>
#include <stdexcept>

namespace osr::model::detail {

section_index_cache::section_index_cache(const persist::table<section_graph_info>& sections)
{
    const std::size_t size = std::bit_ceil(sections.size() * 2 + 2);
    slots_.resize(size);
    mask_ = size - 1;
    shift_ = static_cast<unsigned>(64 - std::countr_zero(size));
    for (const auto& v : sections) {
        std::size_t i = slot_of(v.id.w0);
        while (slots_[i].index != no_vertex) {
            i = (i + 1) & mask_;
        }
        slots_[i] = {v.id.w0, v.id.w1, v.index};
    }
}

void check_vertex_numbers(const persist::table<section_graph_info>& sections)
{
    std::vector<bool> seen(sections.size());
    for (const auto& v : sections) {
        if (v.index >= seen.size() || seen[v.index]) {
            throw std::invalid_argument("vertex numbers are not 0 to n - 1");
        }
        seen[v.index] = true;
    }
}

void throw_not_a_vertex()
{
    throw std::out_of_range("key not found");
}

namespace {

void lay_out(const search_graph& g, const section_adjacency& adjacency, adjacency_lists& lists)
{
    std::vector<const section_set*> sets(g.size(), nullptr);
    std::size_t total = 0;
    for (const auto& [id, set] : adjacency) {
        const std::size_t i = g.cache.find(id);
        if (i != no_vertex) {
            sets[i] = &set;
            total += set.size();
        }
    }
    lists.first.reserve(g.size() + 1);
    lists.targets.reserve(total);
    for (std::size_t i = 0; i < g.size(); ++i) {
        lists.first.push_back(lists.targets.size());
        if (sets[i]) {
            for (const auto& t : *sets[i]) {
                // A target that is not a vertex throws when a search reaches it.
                lists.targets.push_back({t, g.cache.find(t)});
            }
        }
    }
    lists.first.push_back(lists.targets.size());
}

} // namespace

search_graph::search_graph(const section_graph& g)
    : graph(g), cache(g.sections), ids(g.sections.size()), durations(g.sections.size()),
      exits(g.sections.size(), 0)
{
    check_vertex_numbers(g.sections);
    table_order.reserve(ids.size());
    for (const auto& v : g.sections) {
        ids[v.index] = v.id;
        durations[v.index] = v.duration_ms;
        table_order.push_back({v.id, v.index});
    }
    for (const auto& e : g.edges.exits) {
        const std::size_t i = cache.find(e);
        if (i != no_vertex) {
            exits[i] = 1;
        }
    }
    lay_out(*this, g.edges.successors, successors);
    lay_out(*this, g.edges.neighbours, neighbours);
}

} // namespace osr::model::detail
