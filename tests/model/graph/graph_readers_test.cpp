/*
 * Checks that a graph and its statistics follow their inputs as derived values. The fixture chains
 * them: sections, form and tempo feed the graph reader, whose value feeds the statistics reader,
 * and two counters record the notifications. A set on an input updates both before it returns, and
 * a result equal to the old one notifies nobody.
 */
#include "osr/model/graph/graph_readers.hpp"
#include "osr/store/state.hpp"

#include "builders.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace osr::model {
namespace {

using namespace testing;

struct readers : ::testing::Test
{
    store::state<persist::table<section>, store::automatic_tag> sections{
        make_sections({make_section(1, 4), make_section(2, 8), make_section(3, 2)})};
    store::state<form, store::automatic_tag> form_state{
        make_form({{1, 1.0f}}, {{1, 2}, {2, 3}, {3, 0}})};
    store::state<double, store::automatic_tag> bpm{120.0};

    store::reader<section_graph> graph = make_graph_reader(sections, form_state, bpm);
    store::reader<graph_info> stats = make_graph_stats_reader(graph);

    // Members are initialised in order of declaration, so the counters stand before the watchers
    // that increment them.
    int graph_notes = 0;
    int stats_notes = 0;
    store::connection on_graph = graph.watch([this] { ++graph_notes; });
    store::connection on_stats = stats.watch([this] { ++stats_notes; });

    graph_distance shortest() const
    {
        return std::get<section_graph_path>(stats.get().shortest_path).distance;
    }
};

TEST_F(readers, values_follow_the_inputs)
{
    EXPECT_EQ(graph.get(), make_graph(sections.get(), 120.0, form_state.get()));
    EXPECT_EQ(stats.get(), compute_graph_info(graph.get()));
    // 14 beats at 120 beats per minute, 500 ms each, make 7000 ms; at 60 they take twice as long.
    EXPECT_EQ(shortest(), graph_distance{7000});

    bpm.set(60.0);
    EXPECT_EQ(shortest(), graph_distance{14000});
    EXPECT_EQ(graph_notes, 1);
    EXPECT_EQ(stats_notes, 1);

    // A shorter way out changes the edges only.
    auto f = form_state.get();
    f.transition_probabilities = f.transition_probabilities.set({sid(1), sid(3)}, 1.0f);
    form_state.set(f);
    // Going from 1 straight to 3 skips section 2: 4 + 2 beats at 1000 ms.
    EXPECT_EQ(shortest(), graph_distance{6000});
    EXPECT_EQ(graph_notes, 2);
    EXPECT_EQ(stats_notes, 2);
}

TEST_F(readers, an_edit_that_keeps_the_graph_notifies_nobody)
{
    // New regions in a section: its length and tempo stay.
    auto s = sections.get().at(sid(2));
    s.regions = s.regions.set(util::uuid_for<track>{5, 5}, lane{});
    s.name = "verse";
    sections.set(sections.get().insert(s));
    // A form renamed.
    auto f = form_state.get();
    f.name = "other";
    form_state.set(f);
    EXPECT_EQ(graph_notes, 0);
    EXPECT_EQ(stats_notes, 0);

    // A graph change that leaves the statistics equal reaches only the graph.
    f.start_probabilities = f.start_probabilities.set(sid(1), 0.5f);
    form_state.set(f);
    EXPECT_EQ(graph_notes, 1);
    EXPECT_EQ(stats_notes, 0);
}

TEST_F(readers, errors_leave_through_the_update)
{
    auto negative = sections.get();
    negative = negative.insert(make_section(2, -8));
    EXPECT_THROW(sections.set(negative), std::invalid_argument);
    // Built on a graph that already fails, the reader constructor throws.
    store::state<persist::table<section>, store::automatic_tag> bad{negative};
    // Making the graph reader does not throw by itself; the error appears once the statistics need
    // its value.
    const auto bad_graph = make_graph_reader(bad, form_state, bpm);
    EXPECT_THROW(make_graph_stats_reader(bad_graph), std::invalid_argument);
}

} // namespace
} // namespace osr::model
