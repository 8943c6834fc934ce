// Decoding hostile bundle entries that the header reads and the decoders
// read back and forth: the Ogg capture pattern repeated (a last page sought
// through 64 KiB of pages that are none, a step back after each) and MPEG
// frame headers repeated (a sync searched for, a step back after each read),
// from 64 KiB to 2 MiB, deflated beside the same entry stored, from the
// bundle's bytes in memory. Goal: a deflated entry decodes in the time the
// stored one does, whatever its size (each used to be inflated again from its
// start for every step back: 1.1 s for 64 KiB of capture patterns, 29.7 s for
// 2 MiB). streamed_per_byte is the bytes the entry's stream gave per byte of
// the entry.

#include "osr/audio/audio_file.hpp"
#include "osr/util/archive.hpp"

#include <benchmark/benchmark.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>

#include <unistd.h>

namespace {

// A bundle of the bytes as its one entry, "a", stored or deflated.
std::string bundle_of(const std::string& bytes, bool stored)
{
    const auto path = std::filesystem::temp_directory_path() /
                      ("osr_hostile_entry_bench_" + std::to_string(::getpid()) + ".zip");
    auto archive = osr::util::zip_archive::open(path.string(), ZIP_CREATE | ZIP_TRUNCATE);
    const auto index = archive.add_bytes_view("a", bytes);
    if (stored)
        archive.store_uncompressed(index);
    archive.close();
    std::ifstream in(path, std::ios::binary);
    std::string result{std::istreambuf_iterator<char>(in), {}};
    std::filesystem::remove(path);
    return result;
}

std::string repeated(const std::string& unit, std::size_t size)
{
    std::string s;
    while (s.size() < size)
        s += unit;
    return s;
}

struct fixture
{
    std::size_t size;
    std::string bundle;
};

const fixture& hostile(const std::string& unit, std::size_t size, bool stored)
{
    static std::map<std::tuple<std::string, std::size_t, bool>, fixture> made;
    auto& f = made[{unit, size, stored}];
    if (f.bundle.empty())
        f = {size, bundle_of(repeated(unit, size), stored)};
    return f;
}

void decode(benchmark::State& st, const std::string& unit, bool stored)
{
    const fixture& f = hostile(unit, static_cast<std::size_t>(st.range(0)), stored);
    std::uint64_t streamed = 0;
    for (auto _ : st) {
        auto reader = osr::util::open_archive_buffer_entry(f.bundle, "a");
        try {
            osr::audio::load_file_from_archive_entry(reader, "bundle:hostile");
        } catch (const std::runtime_error&) {
            // Refused, as it should be.
        }
        streamed = reader.streamed();
    }
    st.counters["streamed_per_byte"] = static_cast<double>(streamed) / static_cast<double>(f.size);
    st.counters["bundle_bytes"] = static_cast<double>(f.bundle.size());
}

const std::string capture_pattern = "OggS";
const std::string frame_header("\xff\xfb\x90\x64", 4);

void capture_patterns_stored(benchmark::State& st)
{
    decode(st, capture_pattern, true);
}
void capture_patterns_deflated(benchmark::State& st)
{
    decode(st, capture_pattern, false);
}
void frame_headers_stored(benchmark::State& st)
{
    decode(st, frame_header, true);
}
void frame_headers_deflated(benchmark::State& st)
{
    decode(st, frame_header, false);
}

constexpr std::int64_t from = std::int64_t{1} << 16;
constexpr std::int64_t to = std::int64_t{2} << 20;

BENCHMARK(capture_patterns_stored)
    ->RangeMultiplier(2)
    ->Range(from, to)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(capture_patterns_deflated)
    ->RangeMultiplier(2)
    ->Range(from, to)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(frame_headers_stored)->RangeMultiplier(2)->Range(from, to)->Unit(benchmark::kMillisecond);
BENCHMARK(frame_headers_deflated)
    ->RangeMultiplier(2)
    ->Range(from, to)
    ->Unit(benchmark::kMillisecond);

} // namespace
