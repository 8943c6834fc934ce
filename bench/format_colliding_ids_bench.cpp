// Loading a document whose track ids all share their first word (the hash
// of an identifier), beside one of as many tracks with random ids. Each
// track has a region in the one section, so the ids key the track table,
// the section's lanes and the timeline's draws.
//
//   taskset -c 2 build/bench/bench/osr_format_colliding_ids_bench

#include "osr/format/document.hpp"
#include "osr/format/document_from_record.hpp"
#include "osr/format/load_document_record.hpp"
#include "osr/format/save_document.hpp"
#include "tests/support/colliding_ids.hpp"

#include <benchmark/benchmark.h>

#include <map>
#include <sstream>
#include <string>

namespace {

using namespace osr;
using namespace osr::model;

std::string document_text(std::size_t tracks, bool colliding)
{
    return save_document_content(test::piece_of_tracks(tracks, colliding));
}

void load(benchmark::State& state, bool colliding)
{
    static std::map<std::pair<std::size_t, bool>, std::string> texts;
    const auto tracks = static_cast<std::size_t>(state.range(0));
    auto& text = texts[{tracks, colliding}];
    if (text.empty())
        text = document_text(tracks, colliding);
    for (auto _ : state) {
        std::istringstream in(text);
        benchmark::DoNotOptimize(
            document_from_record(format::load_document_record(in), document_location_none{}));
    }
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

void load_random_track_ids(benchmark::State& state)
{
    load(state, false);
}
void load_colliding_track_ids(benchmark::State& state)
{
    load(state, true);
}
BENCHMARK(load_random_track_ids)->Arg(4'000)->Arg(20'000)->Unit(benchmark::kMillisecond);
BENCHMARK(load_colliding_track_ids)->Arg(4'000)->Arg(20'000)->Unit(benchmark::kMillisecond);

} // namespace
