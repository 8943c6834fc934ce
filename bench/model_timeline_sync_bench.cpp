// The editor's timeline brought in step after a one-region edit on the
// 16,000-region piece (200 sections, the timeline over all of them): the
// items rebuilt from the arrangement, beside the items made from the previous
// ones, and the whole timeline state's sync as every record and undo runs it.

#include "osr/model/timeline/items_update.hpp"
#include "osr/model/timeline/timeline_actions.hpp"

#include "document_fixture.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace osr;
using namespace osr::model;

struct piece
{
    arrangement before = bench::make_arrangement();
    arrangement after = edited(before);
    timeline_state state = initial_timeline(util::random_engine{}, before);

    // One region's gain in a section halfway along.
    static arrangement edited(arrangement a)
    {
        const auto section_id = a.section_order[a.section_order.size() / 2];
        const auto track_id = a.track_order[3];
        a.sections = a.sections.update(section_id, [&](section s) {
            s.regions = s.regions.update(track_id, [](lane l) {
                return l.update(0, [](region r) {
                    r.gain = 0.25f;
                    return r;
                });
            });
            return s;
        });
        return a;
    }
};

const piece& the_piece()
{
    static const piece p;
    return p;
}

void items_rebuilt(benchmark::State& state)
{
    const auto& p = the_piece();
    for (auto _ : state)
        benchmark::DoNotOptimize(make_timeline_items(p.after, p.after.timeline.ids));
}
BENCHMARK(items_rebuilt)->Unit(benchmark::kMicrosecond);

void items_from_previous(benchmark::State& state)
{
    const auto& p = the_piece();
    for (auto _ : state)
        benchmark::DoNotOptimize(make_timeline_items(p.after, p.after.timeline.ids, p.state.items));
}
BENCHMARK(items_from_previous)->Unit(benchmark::kMicrosecond);

// Items and both choice lists, as an edit's and an undo's sync run it.
void timeline_state_sync(benchmark::State& state)
{
    const auto& p = the_piece();
    for (auto _ : state)
        benchmark::DoNotOptimize(sync_timeline_state(p.before, p.after, p.state));
}
BENCHMARK(timeline_state_sync)->Unit(benchmark::kMicrosecond);

} // namespace
