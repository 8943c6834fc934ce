#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "osr/format/v1/grammar.hpp"

// The longest lines the importer reads (4,096 bytes), each built to fail as
// late as it can, matched against the grammar; beside them the region line
// as first written, whose nested repeats backtracked through every split of
// such a line until the library gave up.
//
//   taskset -c 2 build/bench/bench/osr_format_legacy_grammar_bench

namespace {

using member = boost::regex osr::format::v1::v1_grammar::*;
using osr::format::v1::v1_grammar;

std::string fill(std::string head, const std::string& unit, const std::string& tail)
{
    while (head.size() + unit.size() + tail.size() <= 4096)
        head += unit;
    return head + tail;
}

const std::string region_head = "10, 0 1 2 3 4 5 6 \"";

void match(benchmark::State& state, const boost::regex& expression, const std::string& line)
{
    int gave_up = 0;
    for (auto _ : state) {
        boost::smatch m;
        try {
            benchmark::DoNotOptimize(boost::regex_match(line, m, expression));
        } catch (const std::runtime_error&) {
            ++gave_up;
        }
    }
    state.counters["gave_up"] = benchmark::Counter(gave_up, benchmark::Counter::kAvgIterations);
    state.counters["line_bytes"] = static_cast<double>(line.size());
}

void grammar_line(benchmark::State& state, member kind, const std::string& line)
{
    match(state, osr::format::v1::grammar().*kind, line);
}

#define LINE(name, kind, text)                                                                    \
    BENCHMARK_CAPTURE(grammar_line, name, &v1_grammar::kind, text)->Unit(benchmark::kMillisecond)

LINE(region_backslash_pairs, region_line, fill(region_head, "a\\", "\" 7 8 9 10 11 12 13 x;"));
LINE(region_quotes_and_fields, region_line, fill(region_head + "\\", "\" 7 8 9 10 11 12 1", "x;"));
LINE(region_quotes, region_line, fill(region_head + "\\", "\"", " 7 8 9 10 11 12 13;"));
LINE(region_long_number, region_line, fill("10, 0 ", "1", "x;"));
LINE(soundfile_quotes, soundfile_quoted_line, fill("9, 0 soundfile \"\\", "\" 1 2", "x;"));
LINE(soundfile_long_number, soundfile_quoted_line, fill("9, 0 soundfile \"\" ", "1", "x;"));
LINE(tempo_long_number, tempo_line, fill("1, tempo ", "1", "x;"));
LINE(row_long_number, row_line, fill("3, ", "1", "x;"));
LINE(row_many_items, row_line, fill("3, ", "1 ", "x;"));
LINE(row_good, row_line, fill("3, ", "1 ", ";"));
LINE(region_plain, region_line, "10, 0 0.0 4.5 1 -1 0.1 0.2 \"1 2 3\" 0 1 2 3 4 5 0.75 -6;");

// The baseline: the region line as first written, on the first line above.
void first_region_line(benchmark::State& state)
{
    const std::string num = "([-+]?(?:(?:\\d*\\.?\\d+)|(?:\\d+\\.?\\d*))(?:[eE][-+]?\\d+)?)";
    const std::string quoted = "\"((?:[^\"\\\\]+|\\\\.+)*)\"";
    const std::string si = "\\s+(-?\\d+)";
    const boost::regex first{"-?\\d+,\\s+\\d+\\s+" + num + "\\s+" + num + si + si + "\\s+" +
                             num + "\\s+" + num + "\\s+" + quoted + si + si + si + si + si +
                             si + "\\s+" + num + si + ";"};
    match(state, first, fill(region_head, "a\\", "\" 7 8 9 10 11 12 13 x;"));
}
BENCHMARK(first_region_line)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
