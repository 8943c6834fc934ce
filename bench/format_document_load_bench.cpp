// Loading a document of 16,000 regions (200 sections of 32 tracks, two or
// three regions per lane) beside a bare rapidjson DOM parse of the same
// bytes. Memory: the peak of heap bytes a load adds, beside the file size and
// the model it leaves.

#include "osr/format/document_from_record.hpp"
#include "osr/format/json_input.hpp"
#include "osr/format/load_document.hpp"
#include "osr/format/load_document_record.hpp"
#include "osr/util/json.hpp"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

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

template <class Tag> util::uuid_for<Tag> id(std::uint64_t kind, std::uint64_t n)
{
    return {(kind << 56) | (n * 0x9e3779b97f4a7c15ull >> 8) | 0x0004000000000000ull,
            ((n + 1) << 4) | 8};
}

arrangement make_arrangement()
{
    arrangement a;
    for (int t = 0; t < 32; ++t) {
        track tr;
        tr.id = id<track>(1, static_cast<std::uint64_t>(t));
        tr.name = "track " + std::to_string(t);
        a.tracks = a.tracks.insert(tr);
        a.track_order = a.track_order.push_back(tr.id);
    }
    const auto file = id<audio_file_tag>(5, 0);
    a.audio_files = a.audio_files.set(file, "audio/take.wav");
    a.audio_file_order = a.audio_file_order.push_back(file);
    form f;
    f.id = id<form>(2, 0);
    f.name = "form";
    std::uint64_t next_region = 0;
    for (int s = 0; s < 200; ++s) {
        section sec;
        sec.id = id<section>(3, static_cast<std::uint64_t>(s));
        sec.name = "section " + std::to_string(s);
        for (int t = 0; t < 32; ++t) {
            lane l;
            for (int r = 0; r < (t % 2 == 0 ? 3 : 2); ++r) {
                region reg;
                reg.id = id<region>(4, next_region++);
                reg.audio_id = file;
                reg.start_time = r * 4.0;
                reg.duration_raw = 1.5;
                reg.buffer_start = 0.25 * r;
                reg.fade_out_duration = 0.01;
                reg.probability = static_cast<float>((r * 37) % 101);
                reg.group.value = r == 1 ? 1 + s % 8 : 0;
                l = l.push_back(reg);
            }
            sec.regions = sec.regions.set(a.track_order[static_cast<std::size_t>(t)], l);
        }
        f.start_probabilities = f.start_probabilities.set(sec.id, 1.0f);
        if (s > 0) {
            f.transition_probabilities = f.transition_probabilities.set(
                {id<section>(3, static_cast<std::uint64_t>(s - 1)), sec.id}, 100.0f);
        }
        a.sections = a.sections.insert(sec);
        a.section_order = a.section_order.push_back(sec.id);
        a.timeline.ids = a.timeline.ids.push_back(sec.id);
    }
    a.forms = a.forms.insert(f);
    a.form_order = a.form_order.push_back(f.id);
    a.current_form = f.id;
    return a;
}

// The arrangement in the current layout, with the default editor.
std::string write_document(const arrangement& a)
{
    rapidjson::StringBuffer out;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(out);
    auto key = [&](const char* k) { w.Key(k); };
    auto str = [&](const std::string& s) { w.String(s.c_str(), static_cast<unsigned>(s.size())); };
    auto uuid = [&](auto u) { str(util::uuid_to_string(u)); };
    auto secs = [&](double v) {
        w.StartObject();
        key("count");
        w.Double(v);
        w.EndObject();
    };
    w.StartObject();
    key("version");
    str("10.0.0");
    key("arrangement");
    w.StartObject();
    key("id");
    uuid(a.id);
    key("generator");
    str(static_cast<std::string>(a.generator));
    key("bpm");
    w.Double(a.bpm);
    key("audio_files");
    w.StartArray();
    for (const auto& [k, v] : a.audio_files) {
        w.StartObject();
        key("key");
        uuid(k);
        key("value");
        str(v);
        w.EndObject();
    }
    w.EndArray();
    key("tracks");
    w.StartArray();
    for (const auto& t : a.tracks) {
        w.StartObject();
        key("id");
        uuid(t.id);
        key("name");
        str(t.name);
        key("gain");
        w.Double(t.gain);
        key("panning");
        w.Double(t.panning);
        w.EndObject();
    }
    w.EndArray();
    key("forms");
    w.StartArray();
    for (const auto& f : a.forms) {
        w.StartObject();
        key("id");
        uuid(f.id);
        key("start_probabilities");
        w.StartArray();
        for (const auto& [k, p] : f.start_probabilities) {
            w.StartObject();
            key("key");
            uuid(k);
            key("value");
            w.Double(p);
            w.EndObject();
        }
        w.EndArray();
        key("transition_probabilities");
        w.StartArray();
        for (const auto& [k, p] : f.transition_probabilities) {
            w.StartObject();
            key("key");
            w.StartObject();
            key("first");
            uuid(k.first);
            key("second");
            uuid(k.second);
            w.EndObject();
            key("value");
            w.Double(p);
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
    }
    w.EndArray();
    key("sections");
    w.StartArray();
    for (const auto& s : a.sections) {
        w.StartObject();
        key("id");
        uuid(s.id);
        key("name");
        str(s.name);
        key("duration");
        w.Double(s.duration);
        key("regions");
        w.StartArray();
        for (const auto& [t, l] : s.regions) {
            w.StartObject();
            key("key");
            uuid(t);
            key("value");
            w.StartArray();
            for (const auto& r : l) {
                w.StartObject();
                key("id");
                uuid(r.id);
                key("audio_id");
                uuid(r.audio_id);
                key("probability");
                w.Double(r.probability);
                key("group");
                w.StartObject();
                key("use_pre_v7_semantics");
                w.Bool(false);
                key("value");
                w.Int(r.group.value);
                w.EndObject();
                key("start_time");
                w.Double(r.start_time);
                key("duration_raw");
                secs(r.duration_raw);
                key("buffer_start");
                secs(r.buffer_start);
                key("fade_in_duration");
                secs(r.fade_in_duration);
                key("fade_out_duration");
                secs(r.fade_out_duration);
                key("linked_region_id");
                uuid(r.linked_region_id);
                key("gain");
                w.Double(r.gain);
                key("mute");
                w.Bool(r.mute);
                w.EndObject();
            }
            w.EndArray();
            w.EndObject();
        }
        w.EndArray();
        key("bpm");
        w.StartObject();
        key("nullopt");
        w.Bool(true);
        w.EndObject();
        w.EndObject();
    }
    w.EndArray();
    for (const auto& [name, ids] : {std::pair{"track_order", 0}, std::pair{"section_order", 1}}) {
        key(name);
        w.StartArray();
        if (ids == 0) {
            for (const auto& i : a.track_order) {
                uuid(i);
            }
        } else {
            for (const auto& i : a.section_order) {
                uuid(i);
            }
        }
        w.EndArray();
    }
    key("form_order");
    w.StartArray();
    uuid(a.form_order[0]);
    w.EndArray();
    key("timeline");
    w.StartObject();
    key("ids");
    w.StartArray();
    for (const auto& i : a.timeline.ids) {
        uuid(i);
    }
    w.EndArray();
    w.EndObject();
    key("current_form");
    uuid(a.current_form);
    w.EndObject();
    w.EndObject();
    return out.GetString();
}

const std::string& document_text()
{
    static const std::string text = write_document(make_arrangement());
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
