/*
 * Times the check for the old text format and the computing of a seed from a stream, both on one
 * 100 MiB line of JSON, beside a plain read and a plain sum of the same bytes. The text is built
 * once, on first use, and shared. Streams are set up before the loops, and the detection and seed
 * benchmarks pass theirs in again without rewinding it, so a pass sees the whole text only if the
 * call before put the stream back.
 */
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "osr/format/v1/detect.hpp"

namespace {

constexpr std::size_t document_size = std::size_t{100} << 20;

// One line of JSON, as a current document is: no line end anywhere.
const std::string& json_document()
{
    static const std::string text = [] {
        std::string t = "{\"version\": \"10.0.0\", \"arrangement\": {\"pad\": \"";
        // Padding stops 3 bytes short and the closing characters fill them, so the text is exactly
        // document_size bytes, as the byte counts below assume.
        t.resize(document_size - 3, 'x');
        t += "\"}}";
        return t;
    }();
    return text;
}

void detect_json_document(benchmark::State& state)
{
    std::istringstream in{json_document()};
    for (auto _ : state)
        benchmark::DoNotOptimize(osr::format::v1::looks_like_txt(in));
}
BENCHMARK(detect_json_document)->Unit(benchmark::kMicrosecond);

// The same bytes behind a digit: the whole first line is read and matched.
void detect_json_document_behind_a_digit(benchmark::State& state)
{
    std::istringstream in{"1" + json_document()};
    for (auto _ : state)
        benchmark::DoNotOptimize(osr::format::v1::looks_like_txt(in));
}
BENCHMARK(detect_json_document_behind_a_digit)->Unit(benchmark::kMillisecond);

// Baseline: one read of the same bytes.
void read_json_document_once(benchmark::State& state)
{
    std::istringstream in{json_document()};
    std::vector<char> out(document_size);
    for (auto _ : state) {
        in.read(out.data(), static_cast<std::streamsize>(out.size()));
        benchmark::DoNotOptimize(out.data());
        // The state is cleared first, since a seek on a failed stream does nothing.
        in.clear();
        in.seekg(0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_size));
}
BENCHMARK(read_json_document_once)->Unit(benchmark::kMillisecond);

void seed_of_document(benchmark::State& state)
{
    std::istringstream in{json_document()};
    for (auto _ : state)
        benchmark::DoNotOptimize(osr::format::get_seed_for_stream(in));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_size));
}
BENCHMARK(seed_of_document)->Unit(benchmark::kMillisecond);

// Baseline: a bare loop summing the same 8-byte words in memory.
void sum_of_words(benchmark::State& state)
{
    const std::string& text = json_document();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        // Only whole words are summed; 104,857,600 bytes make 13,107,200 of them with no tail left
        // over.
        for (std::size_t i = 0; i + 8 <= text.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, text.data() + i, sizeof w);
            sum += w;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_size));
}
BENCHMARK(sum_of_words)->Unit(benchmark::kMillisecond);

} // namespace
