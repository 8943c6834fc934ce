// Overlapping regions moved onto lanes: the lane search against first fit
// by trying every lane in turn, which it replaced, on the same regions; and
// the whole import and load of a legacy text that makes them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "osr/format/load_document.hpp"
#include "osr/format/v1/load_txt.hpp"
#include "tests/format/v1/first_fit_lanes.hpp"

namespace {

using namespace osr;
using namespace osr::format;
using v1::extra_lane_table;
using v1::region_lists;

struct lanes_input
{
    std::vector<region_lists> sections;
    std::vector<v3::track> tracks;
};

// One section, one track, n regions half a second apart. Long regions all
// overlap each other (a lane each, as in the slow import); regions of a few
// seconds let lanes free again (a few lanes, each found among the first).
lanes_input regions(std::size_t n, bool all_overlap)
{
    lanes_input in;
    v3::track track;
    track.id = {1, 1};
    in.tracks.push_back(track);
    region_lists lists;
    auto& list = lists[track.id];
    std::mt19937_64 random{7};
    for (std::size_t i = 0; i < n; ++i) {
        v3::region r;
        r.id = {i + 1, 2};
        r.start_time = seconds_t{static_cast<double>(i) * 0.5};
        r.duration = seconds_t{all_overlap ? 1.0e6 : 0.5 + static_cast<double>(random() % 8)};
        list.push_back(r);
    }
    in.sections.push_back(std::move(lists));
    return in;
}

template <class Split> void run(benchmark::State& state, bool all_overlap, Split split)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const lanes_input in = regions(n, all_overlap);
    std::vector<region_lists> sections;
    extra_lane_table extra;
    util::random_engine ids;
    for (auto _ : state) {
        // The copy, and freeing the last run's lanes, are not timed.
        state.PauseTiming();
        sections = in.sections;
        extra.clear();
        ids = util::random_engine{1u};
        state.ResumeTiming();
        split(sections, in.tracks, extra, ids);
        benchmark::DoNotOptimize(sections);
    }
    state.counters["lanes"] = static_cast<double>(extra[in.tracks[0].id].size());
}

void lanes_all_overlapping(benchmark::State& state)
{
    run(state, true, v1::split_lanes);
}
void lanes_all_overlapping_every_lane_tried(benchmark::State& state)
{
    run(state, true, test::first_fit_lanes::split_lanes);
}
void lanes_some_overlapping(benchmark::State& state)
{
    run(state, false, v1::split_lanes);
}
void lanes_some_overlapping_every_lane_tried(benchmark::State& state)
{
    run(state, false, test::first_fit_lanes::split_lanes);
}

BENCHMARK(lanes_all_overlapping)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(lanes_all_overlapping_every_lane_tried)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(lanes_some_overlapping)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(lanes_some_overlapping_every_lane_tried)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

// A legacy text of one section whose one region repeats n times, half a
// second apart, each repeat kept whole: n - 1 lanes. 64 bars at 1 beat a
// minute hold 30,720 repeats; 100,000 need a tempo of 0.25.
std::string overlapping_text(std::size_t n)
{
    const char* tempo = n <= 30000 ? "1" : "0.25";
    return std::string{"0, sections 1;\n1, tempo "} + tempo +
           ";\n2, arraylength 3;\n3, 1;\n4, 1;\n5, St 1;\n6, exits 2;\n"
           "7, 0 4 8 16 24 32 1 2 64 Pot;\n8, 1 0 0 0 0 0 0 0 1 0;\n"
           "9, regiondef 1 2;\n10, 1 soundfile a.wav 500 0 0;\n"
           "11, 1 0 999999999 " +
           std::to_string(n) + " 0 0 0 \"1\" 100 0 0 0 1 1 0 0;\n";
}

void import_overlapping(benchmark::State& state)
{
    const std::string text = overlapping_text(static_cast<std::size_t>(state.range(0)));
    std::size_t tracks = 0;
    for (auto _ : state) {
        std::istringstream in{text};
        const auto a = v1::load_txt(in, 1);
        tracks = a.track_order.size();
        benchmark::DoNotOptimize(a);
    }
    state.counters["tracks"] = static_cast<double>(tracks);
}
BENCHMARK(import_overlapping)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// As a user opens it: the file read, imported, upgraded and made the model.
void open_overlapping(benchmark::State& state)
{
    const auto path = std::filesystem::temp_directory_path() /
                      ("osr_lanes_bench_" + std::to_string(::getpid()) + ".txt");
    {
        std::ofstream out{path, std::ios::binary};
        out << overlapping_text(static_cast<std::size_t>(state.range(0)));
    }
    std::size_t tracks = 0;
    for (auto _ : state) {
        const auto doc = model::load_document(path.string(), model::document_location_none{});
        tracks = doc.arrangement.tracks.size();
        benchmark::DoNotOptimize(doc);
    }
    std::filesystem::remove(path);
    state.counters["tracks"] = static_cast<double>(tracks);
}
BENCHMARK(open_overlapping)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
