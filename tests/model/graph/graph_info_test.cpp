/*
 * Checks how sections are gathered into components and how the statistics of a graph come
 * together. The first test runs compact_single_section_components on hand-written strong
 * components and successor sets; the later ones go through compute_graph_info. Memberships are
 * compared as partitions: parts_of turns a numbering into sets of section numbers, so a case
 * states who belongs together, while density, the number of the shared component and the order of
 * numbering have checks of their own.
 */
#include "osr/model/graph/graph_info.hpp"

#include "builders.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace osr::model {
namespace {

using namespace testing;

using partition = std::set<std::set<std::uint64_t>>;

// The sections of every component number, as sets of section numbers.
partition parts_of(const persist::map<section_id, std::size_t>& components, std::size_t count)
{
    // The two checks together make the numbers dense: with count 2, the numbers 0 and 2 fail the
    // first, and 0 alone fails the second. id.w0 is the n that sid was given.
    std::map<std::size_t, std::set<std::uint64_t>> by_number;
    for (const auto& [id, c] : components) {
        EXPECT_LT(c, count);
        by_number[c].insert(id.w0);
    }
    EXPECT_EQ(by_number.size(), count); // dense
    partition p;
    for (const auto& [c, members] : by_number) {
        p.insert(members);
    }
    return p;
}

// The arcs are needed besides the strong components because a section alone in its component is on
// a cycle just when it leads to itself.
struct compaction_case
{
    std::string name;
    std::vector<std::pair<std::uint64_t, std::size_t>> strong; // section, component
    std::vector<arc> arcs;
    std::size_t count;
    bool lone;
    partition groups;
    std::set<std::uint64_t> single; // sections in the shared component
};

TEST(graph_info, compaction_gathers_the_sections_on_no_cycle)
{
    // In "loop among lone ones" section 2 leads to itself and keeps its own component, while 1 and
    // 3 share one, since 1 -> 3 has no way back. In the last case number 5 becomes 0, and section
    // 3 gets the last number, 1.
    const compaction_case cases[] = {
        {"nothing", {}, {}, 0, false, {}, {}},
        {"three lone", {{1, 0}, {2, 1}, {3, 2}}, {}, 1, true, {{1, 2, 3}}, {1, 2, 3}},
        {"a chain", {{3, 0}, {2, 1}, {1, 2}}, {{1, 2}, {2, 3}}, 1, true, {{1, 2, 3}}, {1, 2, 3}},
        {"to itself", {{1, 0}}, {{1, 1}}, 1, false, {{1}}, {}},
        {"a pair and a lone",
         {{1, 0}, {2, 0}, {3, 1}},
         {{1, 2}, {2, 1}},
         2,
         true,
         {{1, 2}, {3}},
         {3}},
        {"two pairs",
         {{1, 1}, {2, 1}, {3, 0}, {4, 0}},
         {{1, 2}, {2, 1}, {3, 4}, {4, 3}},
         2,
         false,
         {{1, 2}, {3, 4}},
         {}},
        {"loop among lone ones",
         {{1, 0}, {2, 1}, {3, 2}},
         {{2, 2}, {1, 3}},
         2,
         true,
         {{2}, {1, 3}},
         {1, 3}},
        // A number at or above the count (not from the search) makes room.
        {"number past the count", {{1, 5}, {2, 5}, {3, 0}}, {}, 2, true, {{1, 2}, {3}}, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The count is 3 even where fewer components occur, as in "to itself" with one, so the
        // result has to be counted anew from the numbers in use.
        components_info strong{c.strong.empty() ? 0u : 3u, {}};
        for (const auto& [n, comp] : c.strong) {
            strong.components = strong.components.set(sid(n), comp);
        }
        section_adjacency successors;
        for (const auto& a : c.arcs) {
            // A section without an entry starts from an empty set, so further arcs from it add up.
            successors = successors.update(
                sid(a.from), [&](const section_set& s) { return s.insert(sid(a.to)); });
        }
        const auto info = compact_single_section_components(strong, successors);
        EXPECT_EQ(info.count, c.count);
        EXPECT_EQ(info.components.size(), c.strong.size());
        EXPECT_EQ(parts_of(info.components, info.count), c.groups);
        EXPECT_EQ(info.single_sections.has_value(), c.lone);
        if (info.single_sections) {
            // The shared component takes the highest number, after those that stand for cycles.
            EXPECT_EQ(*info.single_sections, info.count - 1);
            std::set<std::uint64_t> single;
            for (const auto& [id, comp] : info.components) {
                if (comp == *info.single_sections) {
                    single.insert(id.w0);
                }
            }
            EXPECT_EQ(single, c.single);
        }
    }
}

TEST(graph_info, empty_graph_is_the_default)
{
    const auto info = compute_graph_info(section_graph{});
    EXPECT_EQ(info, graph_info{});
    EXPECT_EQ(info.vertex_count, 0u);
    EXPECT_TRUE(std::holds_alternative<no_entry>(info.shortest_path));
    EXPECT_TRUE(std::holds_alternative<no_entry>(info.longest_path));
    EXPECT_EQ(info.components, components_info{});
    EXPECT_EQ(info.strong_components, compact_components_info{});
}

struct info_case
{
    std::string name;
    std::size_t sections;
    std::vector<arc> arcs;
    partition components;
    partition strong;
    // Just its presence is compared; the members appear in strong as one of the sets.
    std::optional<std::set<std::uint64_t>> single;
};

// The plain components ignore the direction of transitions, the strong ones do not. In the last
// case 1 and 4 lead into the cycle of 2 and 3: that is one component of four, but {2, 3} and {1,
// 4} when strong, although nothing joins 1 and 4 directly.
TEST(graph_info, components_of_graphs)
{
    const info_case cases[] = {
        {"three sections, no transitions", 3, {}, {{1}, {2}, {3}}, {{1, 2, 3}}, {{1, 2, 3}}},
        {"a chain", 3, {{1, 2}, {2, 3}}, {{1, 2, 3}}, {{1, 2, 3}}, {{1, 2, 3}}},
        {"to itself", 1, {{1, 1}}, {{1}}, {{1}}, {}},
        {"a pair and a lone one", 3, {{1, 2}, {2, 1}}, {{1, 2}, {3}}, {{1, 2}, {3}}, {{3}}},
        {"two cycles", 4, {{1, 2}, {2, 1}, {3, 4}, {4, 3}}, {{1, 2}, {3, 4}}, {{1, 2}, {3, 4}}, {}},
        {"a cycle with a tail",
         4,
         {{1, 2}, {2, 3}, {3, 2}, {4, 3}},
         {{1, 2, 3, 4}},
         {{2, 3}, {1, 4}},
         {{1, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        persist::table<section> sections;
        for (std::uint64_t i = 1; i <= c.sections; ++i) {
            sections = sections.insert(make_section(i, 4));
        }
        form f;
        for (const auto& a : c.arcs) {
            f.transition_probabilities =
                f.transition_probabilities.set({sid(a.from), sid(a.to)}, 1.0f);
        }
        const auto g = make_graph(sections, 120, f);
        const auto info = compute_graph_info(g);
        EXPECT_EQ(info.vertex_count, c.sections);
        EXPECT_EQ(info.components.count, c.components.size());
        EXPECT_EQ(parts_of(info.components.components, info.components.count), c.components);
        EXPECT_EQ(info.strong_components.count, c.strong.size());
        EXPECT_EQ(parts_of(info.strong_components.components, info.strong_components.count),
                  c.strong);
        EXPECT_EQ(info.strong_components.single_sections.has_value(), c.single.has_value());
        // Components are numbered as the search over the vertex table meets them.
        std::size_t next = 0;
        // A number met for the first time must be the next free one: 0, 0, 1, 0 passes, while a
        // table that starts with 1 fails.
        std::map<std::size_t, std::size_t> seen;
        for (const auto& v : g.sections) {
            const std::size_t comp = info.components.components.at(v.id);
            if (!seen.count(comp)) {
                EXPECT_EQ(comp, next);
                seen[comp] = next++;
            }
        }
    }
}

TEST(graph_info, playthroughs_in_the_statistics)
{
    const auto g = graph_of({1000, 2000, 500}, {{1, 1.0f}}, {{1, 2}, {2, 3}, {1, 3}});
    const auto info = compute_graph_info(g);
    EXPECT_EQ(info.shortest_path, shortest_path_result(find_shortest_path(g)));
    // Playing 1 then 3 takes 1000 + 500 = 1500 ms, and 1, 2, 3 takes 3500 ms. No arc leads to the
    // end of the form, yet section 3, with no way on, ends a playthrough.
    EXPECT_EQ(std::get<section_graph_path>(info.shortest_path).distance, graph_distance{1500});
    EXPECT_EQ(std::get<section_graph_path>(info.longest_path).distance, graph_distance{3500});
    EXPECT_EQ(info, compute_graph_info(g));
    // With 600 ms for section 3 both distances change, so the statistics must differ.
    EXPECT_NE(info, compute_graph_info(
                        graph_of({1000, 2000, 600}, {{1, 1.0f}}, {{1, 2}, {2, 3}, {1, 3}})));
}

} // namespace
} // namespace osr::model
