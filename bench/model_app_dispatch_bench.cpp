// Latency of one dispatched edit through the editor's top-level reducer on a
// piece of 16,000 regions (the document of the document benchmarks), the
// audio-cache reconciliation, the timeline follow-up, playback, keep-in-view
// and the history's recording included. Beside it, on the same piece: the
// history reducer alone, and the arrangement reducer alone.
//
// Counters: p50_us and p99_us of the single dispatches of one run.

#include "osr/model/app/app_queries.hpp"
#include "osr/model/app/app_reducer.hpp"
#include "osr/model/arrangement/reducer.hpp"
#include "osr/model/timeline/timeline_state.hpp"

#include "document_fixture.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using namespace osr;
using namespace osr::model;

// The shared document, with the editor's timeline laid out as on opening.
document_t piece()
{
    auto d = bench::make_document();
    d.editor.timeline =
        initial_timeline(util::random_engine{}, d.arrangement, d.arrangement.timeline.ids);
    return d;
}

// The piece loaded as a host has it: one history entry, the document cached.
melvador_app loaded_app()
{
    static const melvador_app app = [] {
        const std::string path = "/bench/piece.osr";
        const auto doc = piece();
        melvador_app app;
        app.status.viewport_width = 1600;
        app.status.viewport_height = 900;
        app = update(std::move(app), history_action{record_action{loaded_action{path, doc}, {}}})
                  .first;
        app.document_cache.documents = app.document_cache.documents.set(path, doc);
        return app;
    }();
    return app;
}

// The gain of one region, a different one each time.
edit_action one_region_edit(std::size_t i)
{
    // Every lane of the document holds at least two regions.
    const auto s = i % 200;
    const auto t = (i / 200) % 32;
    const auto r = (i / (200 * 32)) % 2;
    return arrangement_action{
        region_tuple_action{bench::id<section>(3, s), bench::id<track>(1, t), r,
                            change_region_gain_action{0.5f + static_cast<float>(i % 7) * 0.05f}}};
}

// Each record lands two seconds after the previous one, so each appends an
// entry; `merge` stamps them 1 ms apart instead, so they merge into one.
history_time stamp(std::size_t i, bool merge)
{
    return history_time{} +
           (merge ? std::chrono::milliseconds{1} : std::chrono::milliseconds{2000}) *
               (static_cast<std::int64_t>(i) + 10);
}

template <class Step> void timed(benchmark::State& state, Step step)
{
    std::vector<double> us;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        step(i++);
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(us.begin(), us.end());
    const auto at = [&](double q) { return us[static_cast<std::size_t>(q * (us.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}

void app_dispatch_one_region_edit(benchmark::State& state)
{
    const bool merge = state.range(0) != 0;
    melvador_app app = loaded_app();
    timed(state, [&](std::size_t i) {
        auto [next, effect] = update(
            std::move(app), history_action{record_action{one_region_edit(i), stamp(i, merge)}});
        app = std::move(next);
        benchmark::DoNotOptimize(effect);
    });
    state.counters["entries"] = static_cast<double>(app.history.entries.size());
}
BENCHMARK(app_dispatch_one_region_edit)
    ->ArgName("merge")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3000)
    ->Unit(benchmark::kMicrosecond);

void history_record_one_region_edit(benchmark::State& state)
{
    history h = loaded_app().history;
    const audio_cache cache;
    timed(state, [&](std::size_t i) {
        auto [next, effect] =
            update(std::move(h), record_action{one_region_edit(i), stamp(i, false)}, cache);
        h = std::move(next);
    });
}
BENCHMARK(history_record_one_region_edit)->Iterations(3000)->Unit(benchmark::kMicrosecond);

void arrangement_one_region_edit(benchmark::State& state)
{
    arrangement a = current_arrangement(loaded_app());
    timed(state, [&](std::size_t i) {
        a = update(std::move(a), std::get<arrangement_action>(one_region_edit(i).value));
    });
}
BENCHMARK(arrangement_one_region_edit)->Iterations(3000)->Unit(benchmark::kMicrosecond);

} // namespace
