// Section edits on the large piece of the editing benchmarks (200 sections of
// 32 tracks with 20 regions, every section twice in the timeline): a join of
// 100 items and a duplication of 100 positions, each beside copying the same
// lanes into std::vectors; and one region move through update(edit_action),
// with its median, 99th percentile and the heap each history entry keeps,
// beside the heap the bare move_regions keeps.

#include "osr/model/editor/duplicate_sections.hpp"
#include "osr/model/editor/edit_action.hpp"
#include "osr/model/editor/edit_sections.hpp"
#include "osr/model/editor/region_moves.hpp"

#include "model_editor_fixture.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using namespace osr;
using namespace osr::model;
using namespace osr::model::bench;

constexpr std::size_t n_items = 100;

// A time selection over all tracks from the start of item 0 to the end of
// item `last`.
editor editor_over_items(std::size_t last)
{
    const auto& a = large_arrangement();
    auto e = large_editor();
    const auto& items = e.timeline.items;
    track_id_set all;
    for (const auto& t : a.track_order) {
        all = all.insert(t);
    }
    e.selection = time_selection{all,
                                 time_pos{items[0].section_id, 0, audio::beats_t{0}},
                                 time_pos::section_end(items, last),
                                 {},
                                 0};
    return e;
}

// The baseline: the lanes of the first `count` timeline positions copied into
// std::vectors, one vector per track.
std::vector<std::vector<region>> vector_lanes(std::size_t count)
{
    const auto& v = large_vector_arrangement();
    std::vector<std::vector<region>> lanes(n_tracks);
    for (std::size_t s = 0; s < count; ++s) {
        for (std::size_t t = 0; t < n_tracks; ++t) {
            const auto& l = v[s % v.size()].lanes[t];
            lanes[t].insert(lanes[t].end(), l.begin(), l.end());
        }
    }
    return lanes;
}

void join_100_items(benchmark::State& state)
{
    const auto& a = large_arrangement();
    const auto e = editor_over_items(n_items - 1);
    for (auto _ : state) {
        auto joined = join_sections(a, e);
        benchmark::DoNotOptimize(joined);
    }
}
BENCHMARK(join_100_items)->Unit(benchmark::kMillisecond);

void duplicate_100_positions(benchmark::State& state)
{
    const auto& a = large_arrangement();
    const auto& e = large_editor();
    persist::flex_vector<std::size_t> positions;
    for (std::size_t i = 0; i < n_items; ++i) {
        positions = positions.push_back(i);
    }
    for (auto _ : state) {
        auto copies = duplicate_sections(a, e.timeline, positions, false);
        benchmark::DoNotOptimize(copies);
    }
}
BENCHMARK(duplicate_100_positions)->Unit(benchmark::kMillisecond);

void lanes_of_100_into_vectors(benchmark::State& state)
{
    for (auto _ : state) {
        auto lanes = vector_lanes(n_items);
        benchmark::DoNotOptimize(lanes);
    }
}
BENCHMARK(lanes_of_100_into_vectors)->Unit(benchmark::kMillisecond);

// The drag of one region: a different one for each `k`.
move_selection_action one_region_drag(const arrangement& a, const editor& e, std::size_t k)
{
    const auto i = k % n_sections;
    const auto t = static_cast<std::int64_t>((k / n_sections) % n_tracks);
    const auto pick = pick_timeline(a, e.timeline.items, i, t, 0);
    return move_selection_action{
        seconds{1.0}, seconds{1.1}, t, t, true, false, region_selection{pick_table{}.insert(pick)}};
}

edit_action one_region_move(const arrangement& a, const editor& e, std::size_t k)
{
    return edit_selection_action{one_region_drag(a, e, k)};
}

void edit_action_one_region_move(benchmark::State& state)
{
    const auto& a = large_arrangement();
    const auto& e = large_editor();
    const audio_cache cache;
    const auto action = one_region_move(a, e, 0);
    std::vector<double> micros;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto moved = update(a, e, action, cache, clipboard_time{});
        benchmark::DoNotOptimize(moved);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];

    // Heap kept alive per entry while every earlier one stays alive, as the
    // undo history keeps them; each step moves another region.
    using value = std::pair<arrangement, editor>;
    std::size_t k = 0;
    const auto step = [&k, &cache](const value& from) {
        return update(from.first, from.second, one_region_move(from.first, from.second, k++), cache,
                      clipboard_time{});
    };
    state.counters["bytes_retained_per_entry"] = retained_bytes_per_step<value>({a, e}, step, 1000);
    // Beside it, the same moves by move_regions alone, without the editor
    // brought in line.
    std::size_t m = 0;
    const auto bare = [&m](const value& from) {
        const auto move = one_region_drag(from.first, from.second, m++);
        return move_regions(from.first, from.second, std::get<region_selection>(move.selection),
                            move.from_time, move.to_time, move.from_track, move.to_track,
                            move.no_snap, move.copy);
    };
    state.counters["move_regions_bytes_retained_per_entry"] =
        retained_bytes_per_step<value>({a, e}, bare, 1000);
}
BENCHMARK(edit_action_one_region_move)->Unit(benchmark::kMicrosecond);

} // namespace
