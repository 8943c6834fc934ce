/*
 * Flattens a section graph into arrays addressed by vertex number. The constructor of the search
 * graph builds the id lookup, checks the numbers, fills the per-vertex arrays and lays out the
 * successors, from which the neighbours are derived last. Each adjacency is one array of targets
 * plus offsets: the targets of vertex i lie from first[i] up to first[i + 1].
 */
#include "osr/model/graph/section_graph_search.hpp"

#include <bit>
#include <stdexcept>

namespace osr::model::detail {

section_index_cache::section_index_cache(const persist::table<section_graph_info>& sections)
{
    // At least twice as many slots as ids, so a probe for an unknown id always meets an empty slot
    // and ends. 3 sections give 8 slots; none give 2, which keeps the shift at 63, below the word
    // width.
    const std::size_t size = std::bit_ceil(sections.size() * 2 + 2);
    slots_.resize(size);
    mask_ = size - 1;
    // Keeps the top bits of the hash as the slot: 8 slots give a shift of 61, so three bits, 0 to
    // 7.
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
    // n entries with distinct numbers below n must use each number once, so no separate test for
    // gaps is needed.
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
            // Points into the caller's adjacency and is read only within this call. Keys that are
            // not vertices are skipped.
            sets[i] = &set;
            total += set.size();
        }
    }
    lists.first.reserve(g.size() + 1);
    lists.targets.reserve(total);
    for (std::size_t i = 0; i < g.size(); ++i) {
        // Pushed for vertices without a set as well, giving them an empty range: set sizes 2, 0, 1
        // yield offsets 0, 2, 2 and the closing 3.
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

// The neighbours are the successors taken both ways (an invariant of the
// section graph); laid out from the prepared successors, in their order
// rather than the neighbour sets', which only the connected components read
// and their numbers do not depend on.
void take_both_ways(const std::vector<section_id>& ids, const adjacency_lists& successors,
                    adjacency_lists& neighbours)
{
    const std::size_t n = successors.first.size() - 1;
    std::vector<std::size_t> count(n + 1, 0);
    for (std::size_t s = 0; s < n; ++s) {
        for (std::size_t k = successors.first[s]; k < successors.first[s + 1]; ++k) {
            const std::size_t t = successors.targets[k].index;
            // Counts must match the writes of the second pass exactly. A section leading to itself
            // counts twice, and a pair linked in both directions gets two entries at each end;
            // such repeats do not alter connectivity.
            ++count[s];
            if (t != no_vertex) {
                ++count[t];
            }
        }
    }
    neighbours.first.assign(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        neighbours.first[i + 1] = neighbours.first[i] + count[i];
    }
    neighbours.targets.resize(neighbours.first[n]);
    // Next free position per vertex, starting at its offset; the closing offset has no vertex and
    // is left out.
    std::vector<std::size_t> at(neighbours.first.begin(), neighbours.first.end() - 1);
    for (std::size_t s = 0; s < n; ++s) {
        for (std::size_t k = successors.first[s]; k < successors.first[s + 1]; ++k) {
            const vertex_ref& t = successors.targets[k];
            neighbours.targets[at[s]++] = t;
            if (t.index != no_vertex) {
                neighbours.targets[at[t.index]++] = {ids[s], s};
            }
        }
    }
}

} // namespace

search_graph::search_graph(const section_graph& g)
    : graph(g), cache(g.sections), ids(g.sections.size()), durations(g.sections.size()),
      exits(g.sections.size(), 0)
{
    // Has to precede the loop below, which writes to arrays of n elements at these numbers.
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
    take_both_ways(ids, successors, neighbours);
}

} // namespace osr::model::detail
