// Saving the document of 16,000 regions (document_fixture.hpp) to a file,
// with and without the two syncs of an atomic save, beside a bare rapidjson
// write of the same DOM into memory and a bare synced write of the same bytes
// to a file.

#include "document_fixture.hpp"

#include "osr/util/atomic_file.hpp"
#include "osr/format/save_document.hpp"
#include "osr/util/json.hpp"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace osr;
using namespace osr::model;

// The model holds absolute audio paths, which the save writes relative to the
// document's folder.
const document_t& document()
{
    static const document_t doc = [] {
        document_t d = bench::make_document();
        const auto files = d.arrangement.audio_files;
        for (const auto& [file, path] : files) {
            d.arrangement.audio_files = d.arrangement.audio_files.set(
                file, (std::filesystem::temp_directory_path() / path).string());
        }
        return d;
    }();
    return doc;
}

// The target in the system's temporary folder, removed at exit.
const std::string* bench_file = nullptr;

const std::string& target()
{
    if (bench_file == nullptr) {
        bench_file =
            new std::string((std::filesystem::temp_directory_path() /
                             ("osr_save_bench_" + std::to_string(getpid()) + ".osrmelvador"))
                                .string());
        std::atexit([] { std::remove(bench_file->c_str()); });
    }
    return *bench_file;
}

void save(benchmark::State& state, const util::file_calls& calls)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(save_document(target(), document(), {}, {}, calls));
    }
    state.counters["MB"] = static_cast<double>(std::filesystem::file_size(target())) / 1e6;
}

void save_document_with_fsync(benchmark::State& state)
{
    save(state, util::file_calls::system());
}

void save_document_without_fsync(benchmark::State& state)
{
    save(state, util::file_calls::without_sync());
}

void save_document_content_only(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(save_document_content(document()));
    }
}

void bare_rapidjson_write(benchmark::State& state)
{
    rapidjson::Document dom;
    const std::string text = save_document_content(document());
    dom.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseNanAndInfFlag>(text.data(),
                                                                                   text.size());
    for (auto _ : state) {
        rapidjson::StringBuffer out;
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(out);
        writer.SetIndent(' ', 4);
        dom.Accept(writer);
        benchmark::DoNotOptimize(out.GetString());
    }
}

// The floor the file system sets under any save of these bytes: one file
// rewritten with write(2) in 64 KiB pieces and synced, nothing else.
void bare_file_write_with_fsync(benchmark::State& state)
{
    const std::string text = save_document_content(document());
    const std::string path = target() + ".bare";
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            state.SkipWithError("cannot open the file");
            break;
        }
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n =
                ::write(fd, text.data() + at, std::min<std::size_t>(1 << 16, text.size() - at));
            if (n <= 0) {
                state.SkipWithError("cannot write the file");
                break;
            }
            at += static_cast<std::size_t>(n);
        }
        ::fsync(fd);
        ::close(fd);
    }
    std::remove(path.c_str());
}

double minimum(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

} // namespace

BENCHMARK(save_document_with_fsync)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", minimum);
BENCHMARK(save_document_without_fsync)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", minimum);
BENCHMARK(save_document_content_only)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", minimum);
BENCHMARK(bare_rapidjson_write)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", minimum);
BENCHMARK(bare_file_write_with_fsync)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", minimum);
