#pragma once

// The large piece of the editing benchmarks: 200 sections of 32 tracks with 20
// regions each, every section twice in the timeline, and the same piece as
// plain std::vector lanes for the deep-copy baseline.

#include "osr/model/arrangement/arrangement.hpp"
#include "osr/model/editor/editor.hpp"
#include "osr/model/timeline/queries.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace osr::model::bench {

constexpr std::size_t n_sections = 200;
constexpr std::size_t n_tracks = 32;
constexpr std::size_t n_regions = 20;

template <class Tag> util::uuid_for<Tag> id(std::uint64_t kind, std::uint64_t n)
{
    return {(kind << 56) | (n * 0x9e3779b97f4a7c15ull >> 8), n + 1};
}

inline const arrangement& large_arrangement()
{
    static const arrangement a = [] {
        arrangement a;
        a.bpm = 120.0;
        for (std::size_t t = 0; t < n_tracks; ++t) {
            track tr;
            tr.id = id<track>(1, t);
            a.tracks = a.tracks.insert(tr);
            a.track_order = a.track_order.push_back(tr.id);
        }
        const auto audio = id<audio_file_tag>(5, 0);
        a.audio_files = a.audio_files.set(audio, "loop.wav");
        a.audio_file_order = a.audio_file_order.push_back(audio);
        std::uint64_t next_region = 0;
        for (std::size_t s = 0; s < n_sections; ++s) {
            section sec;
            sec.id = id<section>(3, s);
            sec.duration = 16.0;
            for (std::size_t t = 0; t < n_tracks; ++t) {
                lane l;
                for (std::size_t r = 0; r < n_regions; ++r) {
                    region reg;
                    reg.id = id<region>(4, next_region++);
                    reg.audio_id = audio;
                    reg.start_time = static_cast<double>(r) * 0.75; // beats
                    reg.duration_raw = 0.25;                        // half a beat
                    l = l.push_back(reg);
                }
                sec.regions = sec.regions.set(a.track_order[t], l);
            }
            a.sections = a.sections.insert(sec);
            a.section_order = a.section_order.push_back(sec.id);
        }
        a.timeline.ids = a.section_order + a.section_order;
        return a;
    }();
    return a;
}

inline const editor& large_editor()
{
    static const editor e = [] {
        editor e;
        e.timeline = initial_timeline(util::random_engine{}, large_arrangement(),
                                      large_arrangement().timeline.ids);
        return e;
    }();
    return e;
}

// `count` picks, item by item, track by track, lane position by position,
// from the first showing of each section.
inline region_selection first_picks(std::size_t count)
{
    const auto& a = large_arrangement();
    const auto& items = large_editor().timeline.items;
    pick_table picks;
    for (std::size_t i = 0; i < n_sections && picks.size() < count; ++i) {
        for (std::size_t t = 0; t < n_tracks && picks.size() < count; ++t) {
            for (std::size_t r = 0; r < n_regions && picks.size() < count; ++r) {
                picks = picks.insert(pick_timeline(a, items, i, static_cast<std::int64_t>(t), r));
            }
        }
    }
    return region_selection{picks};
}

// The baseline: the same piece in std::vector lanes, copied deeply per edit.
struct vector_section
{
    uuid_for<section> id;
    double duration = 16.0;
    std::vector<std::vector<region>> lanes; // by track position
};

using vector_arrangement = std::vector<vector_section>;

inline const vector_arrangement& large_vector_arrangement()
{
    static const vector_arrangement v = [] {
        const auto& a = large_arrangement();
        vector_arrangement v;
        for (const auto& id : a.section_order) {
            const auto& s = a.sections.at(id);
            vector_section vs{s.id, s.duration, {}};
            for (const auto& t : a.track_order) {
                const auto& l = s.regions.at(t);
                vs.lanes.emplace_back(l.begin(), l.end());
            }
            v.push_back(std::move(vs));
        }
        return v;
    }();
    return v;
}

// Moves `count` regions (the same ones as `first_picks`) by `beats` in a deep
// copy: each leaves its lane and goes back at its sorted place.
inline vector_arrangement vector_move(const vector_arrangement& from, std::size_t count,
                                      double beats)
{
    vector_arrangement v = from;
    std::size_t moved = 0;
    for (std::size_t s = 0; s < v.size() && moved < count; ++s) {
        for (std::size_t t = 0; t < n_tracks && moved < count; ++t) {
            auto& l = v[s].lanes[t];
            const std::size_t k = std::min(n_regions, count - moved);
            std::vector<region> taken(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(k));
            l.erase(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(k));
            for (auto r : taken) {
                r.start_time += beats;
                const auto at = std::lower_bound(
                    l.begin(), l.end(), r.start_time,
                    [](const region& x, double start) { return x.start_time < start; });
                l.insert(at, r);
            }
            moved += k;
        }
    }
    return v;
}

// The time `event` takes, in microseconds.
template <class Event> double micros_of(Event&& event)
{
    const auto t0 = std::chrono::steady_clock::now();
    event();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// The median_us and p99_us counters of single event times.
inline void report_event_times(benchmark::State& state, std::vector<double> micros)
{
    if (micros.empty()) {
        return;
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

inline std::size_t heap_in_use()
{
    return mallinfo2().uordblks;
}

// Heap bytes one step keeps alive while every earlier version stays alive (as
// the undo history keeps them), measured on a fresh thread whose node free
// lists start empty.
template <class Value>
double retained_bytes_per_step(const Value& start, const std::function<Value(const Value&)>& step,
                               std::size_t steps)
{
    double result = 0.0;
    std::thread worker([&] {
        std::vector<Value> history;
        history.reserve(steps + 1);
        history.push_back(start);
        const std::size_t before = heap_in_use();
        for (std::size_t k = 0; k < steps; ++k) {
            history.push_back(step(history.back()));
        }
        const std::size_t after = heap_in_use();
        result = static_cast<double>(after > before ? after - before : 0) / steps;
    });
    worker.join();
    return result;
}

} // namespace osr::model::bench
