#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "osr/format/v1/grammar.hpp"

namespace {

// A region line whose quoted field holds `pairs` "a\" pairs and which fails
// after it: the nested repeats of the quoted field backtrack until the
// library gives up.
std::string backtracking_region_line(int pairs)
{
    std::string line = "10, 0 1 2 3 4 5 6 \"";
    for (int i = 0; i < pairs; ++i)
        line += "a\\";
    return line + "\" 7 8 9 10 11 12 13 x;";
}

void match_region_line(benchmark::State& state, const std::string& line)
{
    const auto& g = osr::format::v1::grammar();
    int gave_up = 0;
    for (auto _ : state) {
        boost::smatch m;
        try {
            benchmark::DoNotOptimize(boost::regex_match(line, m, g.region_line));
        } catch (const std::runtime_error&) {
            ++gave_up;
        }
    }
    state.counters["gave_up"] = benchmark::Counter(gave_up, benchmark::Counter::kAvgIterations);
    state.counters["line_bytes"] = static_cast<double>(line.size());
}

void region_line_backtracking(benchmark::State& state)
{
    match_region_line(state, backtracking_region_line(static_cast<int>(state.range(0))));
}
BENCHMARK(region_line_backtracking)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond);

void region_line_plain(benchmark::State& state)
{
    match_region_line(state, "10, 0 0.0 4.5 1 -1 0.1 0.2 \"1 2 3\" 0 1 2 3 4 5 0.75 -6;");
}
BENCHMARK(region_line_plain)->Unit(benchmark::kMicrosecond);

} // namespace
