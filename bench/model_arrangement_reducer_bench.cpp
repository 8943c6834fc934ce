// One arrangement reducer step on a large piece: 200 sections of 32 tracks with
// 20 regions each. Besides the time, each benchmark reports the heap bytes a
// step keeps alive while every earlier version stays alive too (as the undo
// history keeps them): what structural sharing leaves to copy.

#include "osr/model/arrangement/arrangement.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <malloc.h>

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace osr;
using namespace osr::model;

constexpr std::size_t n_sections = 200;
constexpr std::size_t n_tracks = 32;
constexpr std::size_t n_regions = 20;

const arrangement& large_arrangement()
{
    static const arrangement a = [] {
        auto a = initial_arrangement(util::random_engine{});
        for (std::size_t t = a.track_order.size(); t < n_tracks; ++t) {
            a = update(std::move(a), add_track_action{});
        }
        for (std::size_t s = a.section_order.size(); s < n_sections; ++s) {
            a = update(std::move(a), add_section_action{});
        }
        a = get_or_add_audio(std::move(a), "loop.wav").first;
        const auto audio = a.audio_file_order[0];
        auto sections = a.sections;
        for (const auto& s : a.sections) {
            auto changed = s;
            for (const auto& t : a.track_order) {
                lane l;
                for (std::size_t r = 0; r < n_regions; ++r) {
                    region reg;
                    reg.id = util::random_uuid<region>(a.generator);
                    reg.audio_id = audio;
                    reg.start_time = static_cast<double>(r) * 0.75;
                    reg.duration_raw = 0.5;
                    l = l.push_back(reg);
                }
                changed.regions = changed.regions.set(t, l);
            }
            sections = sections.insert(changed);
        }
        a.sections = sections;
        a.timeline.ids = a.section_order;
        return a;
    }();
    return a;
}

std::size_t heap_in_use()
{
    return mallinfo2().uordblks;
}

using action_maker = std::function<arrangement_action(std::size_t)>;

// Heap bytes one step keeps alive while all earlier versions stay alive.
// Measured on a fresh thread, whose node free lists start empty, so blocks
// cached by earlier runs cannot hide new allocations.
double retained_bytes_per_step(const action_maker& make)
{
    constexpr std::size_t steps = 2000;
    double result = 0.0;
    std::thread worker([&] {
        std::vector<arrangement> history;
        history.reserve(steps + 1);
        history.push_back(large_arrangement());
        std::vector<arrangement_action> actions;
        actions.reserve(steps);
        for (std::size_t k = 0; k < steps; ++k) {
            actions.push_back(make(k));
        }
        const std::size_t before = heap_in_use();
        for (std::size_t k = 0; k < steps; ++k) {
            history.push_back(update(history.back(), actions[k]));
        }
        const std::size_t after = heap_in_use();
        result = static_cast<double>(after > before ? after - before : 0) / steps;
    });
    worker.join();
    return result;
}

// Each step applies `make(step)` to the result of the previous one; the last
// versions stay alive like entries of an undo history, older ones are freed.
void run_steps(benchmark::State& state, const action_maker& make, bool chain = true)
{
    const double retained = retained_bytes_per_step(make);
    constexpr std::size_t kept = 256;
    std::vector<arrangement> history(kept, large_arrangement());
    std::size_t step = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto action = make(step);
        state.ResumeTiming();
        const auto& from = chain ? history[step % kept] : large_arrangement();
        history[(step + 1) % kept] = update(from, std::move(action));
        ++step;
    }
    state.counters["bytes_retained_per_step"] = retained;
    state.counters["value_bytes"] = static_cast<double>(sizeof(arrangement));
}

void region_gain(benchmark::State& state)
{
    const auto& a = large_arrangement();
    run_steps(state, [&](std::size_t k) -> arrangement_action {
        return region_tuple_action{a.section_order[(k * 7) % n_sections],
                                   a.track_order[(k * 5) % n_tracks], k % n_regions,
                                   change_region_gain_action{0.5f + static_cast<float>(k % 7)}};
    });
}
BENCHMARK(region_gain);

void track_rename(benchmark::State& state)
{
    const auto& a = large_arrangement();
    run_steps(state, [&](std::size_t k) -> arrangement_action {
        return track_pair_action{a.track_order[k % n_tracks],
                                 change_name_action{fmt::format("t{}", k)}};
    });
}
BENCHMARK(track_rename);

void section_duration(benchmark::State& state)
{
    const auto& a = large_arrangement();
    run_steps(state, [&](std::size_t k) -> arrangement_action {
        return section_pair_action{
            a.section_order[k % n_sections],
            change_section_duration_action{8.0 + static_cast<double>(k % 9)}};
    });
}
BENCHMARK(section_duration);

void master_gain(benchmark::State& state)
{
    run_steps(state, [](std::size_t k) -> arrangement_action {
        return change_master_gain_action{static_cast<float>(k % 5)};
    });
}
BENCHMARK(master_gain);

void timeline_add(benchmark::State& state)
{
    const auto& a = large_arrangement();
    run_steps(state, [&](std::size_t k) -> arrangement_action {
        return add_timeline_item_action{k % n_sections, a.section_order[k % n_sections]};
    });
}
BENCHMARK(timeline_add);

// Names the new section by scanning every section name, and changes
// section_order, so the timeline is checked against the table. Every step
// starts from the 200-section piece, so the scan does not grow.
void add_section(benchmark::State& state)
{
    run_steps(
        state, [](std::size_t) -> arrangement_action { return add_section_action{}; }, false);
}
BENCHMARK(add_section);

void describe_region_change(benchmark::State& state)
{
    const auto& a = large_arrangement();
    const arrangement_action action = region_tuple_action{a.section_order[3], a.track_order[4], 5,
                                                          change_region_gain_action{0.5f}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(describe(action, a));
    }
}
BENCHMARK(describe_region_change);

} // namespace
