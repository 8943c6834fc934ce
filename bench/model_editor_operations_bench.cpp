// The shared editing operations on a large piece (200 sections of 32 tracks
// with 20 regions, every section twice in the timeline), beside the same edit
// on a deep copy of the piece held in std::vector lanes.

#include "osr/model/editor/region_moves.hpp"
#include "osr/model/editor/selection_queries.hpp"
#include "osr/model/editor/time_edits.hpp"

#include "model_editor_fixture.hpp"

#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

namespace {

using namespace osr;
using namespace osr::model;
using namespace osr::model::bench;

// Times region moves and a cut of the whole timeline, sets both beside the same edit on deep
// std::vector copies, and measures the heap that a chain of moves retains. The timed loops start
// each iteration from the same shared constant piece and drop the result, so no edit builds on an
// earlier one. Only the retention benchmark feeds each result into the next step.
constexpr double move_seconds = 0.1; // stays inside each region's item

// Counters: median_us and p99_us of the single moves.
void move_regions_bench(benchmark::State& state, bool snapped)
{
    const auto& a = large_arrangement();
    const auto& e = large_editor();
    // Picks fill whole sections first: 10000 picks take 15 sections of 640 regions and 400 regions
    // of the sixteenth.
    const auto sel = first_picks(static_cast<std::size_t>(state.range(0)));
    std::vector<double> micros;
    for (auto _ : state) {
        std::pair<arrangement, editor> moved; // released after the clock stops
        // This inner clock feeds the counters only. The loop time that the benchmark library
        // reports also includes releasing `moved`.
        micros.push_back(micros_of([&] {
            moved = move_regions(a, e, sel, seconds{1.0}, seconds{1.0 + move_seconds}, 0, 0,
                                 !snapped, false);
        }));
        benchmark::DoNotOptimize(moved);
    }
    report_event_times(state, std::move(micros));
    state.counters["picks"] = static_cast<double>(sel.regions.size());
}

void move_regions_unsnapped(benchmark::State& state)
{
    move_regions_bench(state, false);
}
BENCHMARK(move_regions_unsnapped)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void move_regions_snapped(benchmark::State& state)
{
    move_regions_bench(state, true);
}
BENCHMARK(move_regions_snapped)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void move_regions_vector_copy(benchmark::State& state)
{
    const auto& v = large_vector_arrangement();
    const auto count = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        // At 120 bpm a second holds two beats, so 0.1 s becomes the 0.2 beats that vector_move
        // expects.
        auto moved = vector_move(v, count, move_seconds * 2.0);
        benchmark::DoNotOptimize(moved);
    }
}
BENCHMARK(move_regions_vector_copy)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void cut_time_whole_timeline(benchmark::State& state)
{
    const auto& a = large_arrangement();
    const auto& e = large_editor();
    const auto& items = e.timeline.items;
    track_id_set all;
    for (const auto& t : a.track_order) {
        all = all.insert(t);
    }
    // Spans the start of the first item to the end of the last on every track, so both showings of
    // each section fall inside.
    const time_selection sel{all,
                             time_pos{items[0].section_id, 0, audio::beats_t{0}},
                             time_pos::section_end(items, items.size() - 1),
                             {},
                             0};
    for (auto _ : state) {
        auto cut = cut_time(a, e.timeline, sel);
        benchmark::DoNotOptimize(cut);
    }
}
BENCHMARK(cut_time_whole_timeline)->Unit(benchmark::kMillisecond);

void cut_time_vector_copy(benchmark::State& state)
{
    const auto& v = large_vector_arrangement();
    for (auto _ : state) {
        vector_arrangement copy = v;
        std::vector<region> removed;
        // Walks the 200 stored sections, not the 400 timeline items, so each of the 128000 regions
        // is collected once, before its lane is cleared.
        for (auto& s : copy) {
            for (auto& l : s.lanes) {
                removed.insert(removed.end(), l.begin(), l.end());
                l.clear();
            }
        }
        benchmark::DoNotOptimize(copy);
        benchmark::DoNotOptimize(removed);
    }
}
BENCHMARK(cut_time_vector_copy)->Unit(benchmark::kMillisecond);

// Heap kept alive per one-region move while every earlier (arrangement,
// editor) stays alive, as history entries; each step moves another region.
void retained_per_one_region_move(benchmark::State& state)
{
    using value = std::pair<arrangement, editor>;
    // Lives outside the lambda because the step only receives the latest state, and the count must
    // carry over from step to step.
    std::size_t k = 0;
    const auto step = [&k](const value& from) {
        // Sections advance first, then tracks: k = 205 gives section 5 on track 1. The pairs
        // repeat only after 6400 steps, so the 2000 steps below move different regions.
        const auto i = k % n_sections;
        const auto t = static_cast<std::int64_t>((k / n_sections) % n_tracks);
        ++k;
        // Looks the region up in the state being edited, not in the initial piece, since each step
        // continues from the previous result.
        const auto pick = pick_timeline(from.first, from.second.timeline.items, i, t, 0);
        return move_regions(from.first, from.second, region_selection{pick_table{}.insert(pick)},
                            seconds{1.0}, seconds{1.0 + move_seconds}, t, t, true, false);
    };
    double retained = 0.0;
    for (auto _ : state) {
        retained =
            retained_bytes_per_step<value>({large_arrangement(), large_editor()}, step, 2000);
    }
    state.counters["bytes_retained_per_move"] = retained;
    const auto vector_step = [](const vector_arrangement& from) {
        return vector_move(from, 1, move_seconds * 2.0);
    };
    // Four steps are enough here, because every step copies the whole piece and the history holds
    // all the copies at once.
    state.counters["vector_bytes_retained_per_move"] =
        retained_bytes_per_step<vector_arrangement>(large_vector_arrangement(), vector_step, 4);
}
// One iteration already averages over 2000 moves. The time shown is for that whole run, not for
// one move.
BENCHMARK(retained_per_one_region_move)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
