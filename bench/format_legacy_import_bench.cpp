/*
 * Times the import of a large made-up legacy text beside the bare cost of reading its lines and
 * matching them. Both benchmarks share one piece, built on first use, which holds the text and, in
 * the same order, the expression for each line. The gap between the two times is roughly what the
 * importer spends on converting and building.
 */
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "osr/format/v1/detect.hpp"
#include "osr/format/v1/grammar.hpp"
#include "osr/format/v1/load_txt.hpp"

namespace {

constexpr int section_count = 200;
constexpr int track_count = 200;
constexpr int region_lines = 20000;

// A piece of 200 sections, each leading to the next, and 200 tracks of 100
// region lines each; every region plays in one section, two per section and
// track, some of them overlapping. The expression of each line beside it.
struct synthetic_piece
{
    std::string text;
    // Entry i belongs to line i of the text. The pointers lead into the object grammar() returns,
    // which must outlive the piece.
    std::vector<const boost::regex*> expressions;
};

const synthetic_piece& piece()
{
    static const synthetic_piece p = [] {
        const auto& g = osr::format::v1::grammar();
        synthetic_piece s;
        int index = 0;
        // Numbers the line, ends it and records its expression in one step, so text and
        // expressions cannot drift apart. The first call writes "0, sections 200;".
        const auto add = [&](const std::string& body, const boost::regex& e) {
            s.text += std::to_string(index++) + ", " + body + ";\n";
            s.expressions.push_back(&e);
        };
        // A row of 200 numbers, zero but for one. A position of -1 matches no column and gives all
        // zeros.
        const auto numbers = [](int one_at, int value) {
            std::string t;
            for (int i = 0; i < section_count; ++i)
                t += (i ? " " : "") + std::to_string(i == one_at ? value : 0);
            return t;
        };
        add("sections " + std::to_string(section_count), g.sections_line);
        add("tempo 120", g.tempo_line);
        // 202 is also the number of rows that follow: one of zeros, one for each section and the
        // start row.
        add("arraylength " + std::to_string(section_count + 2), g.arraylength_line);
        add(numbers(-1, 0), g.row_line);
        // The remainder wraps the last row round, so section 199 leads back to section 0.
        for (int i = 0; i < section_count; ++i)
            add(numbers((i + 1) % section_count, 1), g.row_line);
        add("St " + numbers(0, 1), g.start_row_line);
        add("exits " + std::to_string(section_count + 1), g.exits_line);
        add("0 4 8 16 24 32 1 2 64 Pot", g.pot_header_line);
        for (int i = 0; i < section_count; ++i)
            add(std::to_string(i + 1) + " 0 0 1 0 0 0 0 0 0", g.pot_row_line);
        const int per_track = region_lines / track_count;
        for (int t = 0; t < track_count; ++t) {
            // 101 for each track: its soundfile line and 100 region lines.
            add("regiondef " + std::to_string(t + 1) + " " + std::to_string(per_track + 1),
                g.regiondef_line);
            add("1 soundfile \"audio/track " + std::to_string(t) + ".wav\" 0 0 0",
                g.soundfile_quoted_line);
            for (int r = 0; r < per_track; ++r) {
                // Regions r and r + 50 share a section, as the row below uses r % 50. Their
                // offsets still differ, because 50 % 7 is 1: r = 3 gets 4500 and r = 53 gets 6000.
                const int offset = (r % 7) * 1500;
                add("1 0 2000 1 0 10 10 \"" + numbers(r % (section_count / 4), 1) +
                        "\" 100 0 0 0 0 0 " + std::to_string(offset) + " 0",
                    g.region_line);
            }
        }
        return s;
    }();
    return p;
}

void legacy_import(benchmark::State& state)
{
    const auto& p = piece();
    for (auto _ : state) {
        std::istringstream in{p.text};
        benchmark::DoNotOptimize(osr::format::v1::load_txt(in, 1));
    }
    state.counters["bytes"] = static_cast<double>(p.text.size());
}
BENCHMARK(legacy_import)->Unit(benchmark::kMillisecond);

// The floor: every line read and matched against its expression, nothing
// converted or built.
void read_and_match_lines(benchmark::State& state)
{
    const auto& p = piece();
    for (auto _ : state) {
        // Made inside the timed loop, as in legacy_import, so both figures include copying the
        // text.
        std::istringstream in{p.text};
        std::string line;
        boost::smatch m;
        std::size_t matched = 0;
        for (const boost::regex* e : p.expressions) {
            osr::format::v1::read_line(in, line);
            matched += boost::regex_match(line, m, *e) ? 1 : 0;
        }
        // A line that fails to match may stop the expression early, and the time would no longer
        // be a floor for the import.
        if (matched != p.expressions.size())
            state.SkipWithError("a line did not match");
        benchmark::DoNotOptimize(matched);
    }
}
BENCHMARK(read_and_match_lines)->Unit(benchmark::kMillisecond);

} // namespace
