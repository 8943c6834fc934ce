// The undo history on a 16,000-region piece: 10,000 single-region edits
// recorded one after another, each its own entry (two seconds apart, so none
// merge). Reports the heap bytes each entry keeps alive beside the bytes of
// one whole unshared copy of the arrangement, and the time of one history
// update, recording and undo, as the store runs it: the previous history is
// still alive while the update runs, so nothing is changed in place. Beside
// it: the same edits kept as bare arrangement versions.

#include "osr/model/app/history.hpp"
#include "osr/model/arrangement/reducer.hpp"

#include "document_fixture.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using namespace osr;
using namespace osr::model;

constexpr std::size_t edits = 10'000;
const history_time t0{std::chrono::seconds{1'700'000'000}};

std::size_t heap_in_use()
{
    return mallinfo2().uordblks;
}

const arrangement& piece()
{
    static const arrangement a = bench::make_arrangement();
    return a;
}

// One region's gain, a different region each time.
recordable_action region_edit(const arrangement& a, std::size_t k)
{
    const auto section = a.section_order[(k * 7) % a.section_order.size()];
    const auto track = a.track_order[(k * 5) % a.track_order.size()];
    return edit_action{arrangement_action{region_tuple_action{
        section, track, k % 2, change_region_gain_action{0.5f + static_cast<float>(k % 7)}}}};
}

history loaded()
{
    document_t document;
    document.arrangement = piece();
    auto [h, e] =
        update(history{}, record_action{loaded_action{"/piece.osr", document}, t0}, audio_cache{});
    return h;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

struct run_result
{
    double bytes_per_entry = 0;
    double arrangement_bytes = 0;
    double copy_bytes = 0;
    std::vector<double> record_us;
};

// On a fresh thread, whose node free lists start empty, so blocks cached by
// earlier runs cannot hide new allocations.
run_result record_edits()
{
    run_result r;
    std::thread worker([&] {
        const std::size_t before_copy = heap_in_use();
        {
            const arrangement copy = bench::make_arrangement();
            r.copy_bytes = static_cast<double>(heap_in_use() - before_copy);
            benchmark::DoNotOptimize(copy);
        }
        const audio_cache cache;
        history h = loaded();
        std::vector<history_action> actions;
        actions.reserve(edits);
        for (std::size_t k = 0; k < edits; ++k)
            actions.push_back(
                record_action{region_edit(piece(), k), t0 + std::chrono::seconds{2 * (k + 1)}});
        r.record_us.reserve(edits);
        const std::size_t before = heap_in_use();
        for (std::size_t k = 0; k < edits; ++k) {
            const auto start = std::chrono::steady_clock::now();
            auto next = update(h, std::move(actions[k]), cache).first;
            const auto end = std::chrono::steady_clock::now();
            r.record_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
            h = std::move(next);
        }
        const std::size_t after = heap_in_use();
        r.bytes_per_entry = static_cast<double>(after > before ? after - before : 0) / edits;
        benchmark::DoNotOptimize(h);
    });
    worker.join();

    // The baseline: the same edits kept as bare arrangement versions, what the
    // arrangement's own sharing leaves to each version.
    std::thread bare([&] {
        std::vector<arrangement> versions;
        versions.reserve(edits + 1);
        versions.push_back(piece());
        std::vector<arrangement_action> actions;
        actions.reserve(edits);
        for (std::size_t k = 0; k < edits; ++k)
            actions.push_back(std::get<arrangement_action>(
                std::get<edit_action>(region_edit(piece(), k).value).value));
        const std::size_t before = heap_in_use();
        for (std::size_t k = 0; k < edits; ++k)
            versions.push_back(update(versions.back(), actions[k]));
        const std::size_t after = heap_in_use();
        r.arrangement_bytes = static_cast<double>(after > before ? after - before : 0) / edits;
    });
    bare.join();
    return r;
}

void record_region_edits(benchmark::State& state)
{
    run_result r;
    for (auto _ : state)
        r = record_edits();
    state.counters["bytes_per_entry"] = r.bytes_per_entry;
    // Heap bytes plus the value itself, which the history keeps inside its entry.
    state.counters["bare_version_bytes"] =
        r.arrangement_bytes + static_cast<double>(sizeof(arrangement));
    state.counters["document_copy_bytes"] = r.copy_bytes;
    state.counters["entry_vs_copy_pct"] = 100.0 * r.bytes_per_entry / r.copy_bytes;
    state.counters["record_us_p50"] = percentile(r.record_us, 0.50);
    state.counters["record_us_p99"] = percentile(r.record_us, 0.99);
    state.counters["record_us_max"] = percentile(r.record_us, 1.0);
}
BENCHMARK(record_region_edits)->Iterations(1)->Unit(benchmark::kMillisecond);

// Undo and redo in turn on a history of 10,000 entries, as the store runs them.
void undo_redo(benchmark::State& state)
{
    const audio_cache cache;
    history h = loaded();
    for (std::size_t k = 0; k < edits; ++k)
        h = update(std::move(h),
                   record_action{region_edit(piece(), k), t0 + std::chrono::seconds{2 * (k + 1)}},
                   cache)
                .first;
    std::vector<double> us;
    bool back = true;
    for (auto _ : state) {
        const history_action action =
            back ? history_action{undo_action{}} : history_action{redo_action{}};
        const auto start = std::chrono::steady_clock::now();
        auto next = update(h, action, cache).first;
        const auto end = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        h = std::move(next);
        back = !back;
    }
    state.counters["us_p50"] = percentile(us, 0.50);
    state.counters["us_p99"] = percentile(us, 0.99);
}
BENCHMARK(undo_redo)->Unit(benchmark::kMicrosecond);

} // namespace
