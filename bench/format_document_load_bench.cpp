// Loading the document of 16,000 regions (document_fixture.hpp), written by
// the library, beside a bare rapidjson DOM parse of the same bytes. Memory: the peak of heap bytes
// a load adds, beside the file size and the model it leaves.

#include "document_fixture.hpp"

#include "osr/format/document_from_record.hpp"
#include "osr/format/json_input.hpp"
#include "osr/format/load_document.hpp"
#include "osr/format/load_document_record.hpp"
#include "osr/format/save_document.hpp"
#include "osr/util/json.hpp"

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace osr;
using namespace osr::model;

const std::string& document_text()
{
    static const std::string text = save_document_content(bench::make_document());
    return text;
}

// The document file in the system's temporary folder, removed at exit.
const std::string* bench_file = nullptr;

const std::string& document_file()
{
    if (bench_file == nullptr) {
        const auto p = std::filesystem::temp_directory_path() /
                       ("osr_load_bench_" + std::to_string(getpid()) + ".osrmelvador");
        std::ofstream(p, std::ios::binary) << document_text();
        bench_file = new std::string(p.string()); // outlives the exit handler
        std::atexit([] { std::remove(bench_file->c_str()); });
    }
    return *bench_file;
}

// What opening a project does: the file read, parsed, read into records,
// lifted and converted into the model with a fresh timeline.
void load_document_16000_regions(benchmark::State& state)
{
    const std::string& path = document_file();
    for (auto _ : state) {
        benchmark::DoNotOptimize(load_document(path, document_location_none{}));
    }
    state.counters["MB"] = static_cast<double>(document_text().size()) / 1e6;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_text().size()));
}

// Reading the file whole, as the load does.
void read_file_whole(benchmark::State& state)
{
    for (auto _ : state) {
        std::ifstream in(document_file(), std::ios::binary);
        std::string text;
        text.resize(document_text().size());
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(read_file_whole)->Unit(benchmark::kMillisecond);

// The same text already in memory (a bundle's entry).
void load_from_memory(benchmark::State& state)
{
    const std::string& text = document_text();
    for (auto _ : state) {
        state.PauseTiming();
        std::istringstream in(text);
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            document_from_record(format::load_document_record(in), document_location_none{}));
    }
}

void bare_rapidjson_dom_parse(benchmark::State& state)
{
    const std::string& text = document_text();
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseNanAndInfFlag>(text.data(),
                                                                                       text.size());
        benchmark::DoNotOptimize(doc.IsObject());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Where the time goes: the parse alone, from a stream and from memory.
void parse_from_file(benchmark::State& state)
{
    for (auto _ : state) {
        std::ifstream in(document_file(), std::ios::binary);
        format::json_document doc;
        format::parse_json(in, doc);
        benchmark::DoNotOptimize(doc.IsObject());
    }
}

void parse_from_memory(benchmark::State& state)
{
    const std::string& text = document_text();
    for (auto _ : state) {
        format::json_document doc;
        format::parse_json(text, doc);
        benchmark::DoNotOptimize(doc.IsObject());
    }
}

// The parse as it was before numbers were converted from their text:
// rapidjson's full-precision conversion, through the same depth count. The
// baseline of parse_from_memory.
struct counting_handler
{
    format::json_document& doc;
    std::size_t depth = 0;

    bool Null() { return doc.Null(); }
    bool Bool(bool b) { return doc.Bool(b); }
    bool Int(int i) { return doc.Int(i); }
    bool Uint(unsigned i) { return doc.Uint(i); }
    bool Int64(std::int64_t i) { return doc.Int64(i); }
    bool Uint64(std::uint64_t i) { return doc.Uint64(i); }
    bool Double(double d) { return doc.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool c) { return doc.RawNumber(s, n, c); }
    bool String(const char* s, rapidjson::SizeType n, bool c) { return doc.String(s, n, c); }
    bool Key(const char* s, rapidjson::SizeType n, bool c) { return doc.Key(s, n, c); }
    bool StartObject() { return ++depth <= format::max_document_depth && doc.StartObject(); }
    bool EndObject(rapidjson::SizeType n) { return --depth, doc.EndObject(n); }
    bool StartArray() { return ++depth <= format::max_document_depth && doc.StartArray(); }
    bool EndArray(rapidjson::SizeType n) { return --depth, doc.EndArray(n); }
};

void parse_from_memory_full_precision_conversion(benchmark::State& state)
{
    const std::string& text = document_text();
    for (auto _ : state) {
        format::json_document doc;
        counting_handler handler{doc};
        auto generate = [&](format::json_document&) {
            rapidjson::MemoryStream in(text.data(), text.size());
            rapidjson::Reader reader;
            constexpr unsigned flags =
                rapidjson::kParseFullPrecisionFlag | rapidjson::kParseNanAndInfFlag;
            return !reader.Parse<flags>(in, handler).IsError();
        };
        doc.Populate(generate);
        benchmark::DoNotOptimize(doc.IsObject());
    }
}

void read_record_only(benchmark::State& state)
{
    const std::string& text = document_text();
    for (auto _ : state) {
        state.PauseTiming();
        std::istringstream in(text);
        state.ResumeTiming();
        benchmark::DoNotOptimize(format::load_document_record(in));
    }
}

// Bytes live on the heap, and their high-water mark, counted by the
// allocation functions below.
std::atomic<long long> heap_live{0};
std::atomic<long long> heap_peak{0};

void heap_add(long long n)
{
    const long long now = heap_live.fetch_add(n, std::memory_order_relaxed) + n;
    long long peak = heap_peak.load(std::memory_order_relaxed);
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

// The peak a load adds above what was live before it, and what the model
// keeps afterwards.
void load_memory(benchmark::State& state)
{
    const std::string& path = document_file();
    double peak_mb = 0;
    double model_mb = 0;
    for (auto _ : state) {
        const long long before = heap_live.load();
        heap_peak.store(before);
        {
            const document_t doc = load_document(path, document_location_none{});
            peak_mb = static_cast<double>(heap_peak.load() - before) / (1 << 20);
            model_mb = static_cast<double>(heap_live.load() - before) / (1 << 20);
            benchmark::DoNotOptimize(doc.arrangement.sections.size());
        }
    }
    const double file_mb = static_cast<double>(document_text().size()) / (1 << 20);
    state.counters["file_MiB"] = file_mb;
    state.counters["peak_MiB"] = peak_mb;
    state.counters["model_MiB"] = model_mb;
    state.counters["peak_over_3file_plus_model"] = peak_mb / (3 * file_mb + model_mb);
}

// Under a loaded machine the fastest run says most about the code.
double minimum(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

} // namespace

BENCHMARK(load_document_16000_regions)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", minimum);
BENCHMARK(bare_rapidjson_dom_parse)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", minimum);
BENCHMARK(load_from_memory)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", minimum);
BENCHMARK(parse_from_file)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", minimum);
BENCHMARK(parse_from_memory)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", minimum);
BENCHMARK(parse_from_memory_full_precision_conversion)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", minimum);
BENCHMARK(read_record_only)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", minimum);
BENCHMARK(load_memory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Every heap allocation of the process goes through these, so the memory
// benchmark sees rapidjson's pools and the persistent containers alike.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n)
{
    void* p = __libc_malloc(n);
    if (p != nullptr) {
        heap_add(static_cast<long long>(malloc_usable_size(p)));
    }
    return p;
}
void* calloc(std::size_t n, std::size_t size)
{
    void* p = __libc_calloc(n, size);
    if (p != nullptr) {
        heap_add(static_cast<long long>(malloc_usable_size(p)));
    }
    return p;
}
void* realloc(void* old, std::size_t n)
{
    const auto old_size = old != nullptr ? static_cast<long long>(malloc_usable_size(old)) : 0;
    void* p = __libc_realloc(old, n);
    if (p != nullptr) {
        heap_add(static_cast<long long>(malloc_usable_size(p)) - old_size);
    } else if (n == 0) {
        heap_add(-old_size);
    }
    return p;
}
void free(void* p)
{
    if (p != nullptr) {
        heap_add(-static_cast<long long>(malloc_usable_size(p)));
    }
    __libc_free(p);
}
}
