// The memory a decode holds beside its result: ten minutes of stereo at
// 48 kHz (230.4 MB of samples; OSR_BENCH_SECONDS changes the length) as a
// 16-bit WAV and as FLAC, decoded by load_audio_from_path from the file on
// disk, from a bundle's entry stored and deflated, and from the bundle's
// bytes in memory as the audio cache decodes them; beside them the whole
// copy of an entry decoded from memory, as bundle entries were decoded
// before they were read as streams. Goal: beside its result a decode holds
// at most an eighth of it or 32 MiB, whichever is more, from a bundle as
// from disk.
//
// Each decode runs in a forked child, whose resident memory is read before
// the decode and at its peak (/proc/self/status VmRSS and VmHWM): peak_MiB
// is what the decode added, beside_MiB that less the result.

#include "osr/audio/audio_file.hpp"
#include "osr/model/documents/audio_loading.hpp"
#include "osr/model/documents/bundle_paths.hpp"
#include "osr/util/archive.hpp"
#include "osr/util/log.hpp"

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace osr;

constexpr int rate = 48000;

sf_count_t seconds()
{
    const char* s = std::getenv("OSR_BENCH_SECONDS");
    return s ? std::max(1, std::atoi(s)) : 600;
}

fs::path folder;

struct fixture_files
{
    std::string disk;
    std::string bundle;
    std::string bundle_bytes; // read once the bundle is written
    std::size_t result_bytes = 0;
};

void write_audio(const std::string& path, int format, sf_count_t frames)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        throw std::runtime_error("cannot write " + path);
    std::vector<float> block(2 * 4096);
    for (sf_count_t at = 0; at < frames; at += 4096) {
        const sf_count_t n = std::min<sf_count_t>(4096, frames - at);
        for (sf_count_t i = 0; i < n; ++i) {
            const auto t = static_cast<float>(at + i);
            block[static_cast<std::size_t>(2 * i)] = 0.5f * std::sin(0.03f * t);
            block[static_cast<std::size_t>(2 * i + 1)] =
                0.4f * std::sin(0.011f * t + 0.5f * std::sin(0.001f * t));
        }
        sf_writef_float(f, block.data(), n);
    }
    sf_close(f);
}

std::string read_whole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The audio on disk, and a bundle holding it as "stored" and "deflated".
const fixture_files& fixture(const std::string& ext, int format)
{
    static std::map<std::string, fixture_files> made;
    auto& f = made[ext];
    if (!f.disk.empty())
        return f;
    util::logger()->set_level(spdlog::level::warn);
    if (folder.empty()) {
        folder = fs::temp_directory_path() /
                 ("osr_decode_memory_bench_" + std::to_string(::getpid()));
        fs::create_directories(folder);
    }
    const sf_count_t frames = seconds() * rate;
    f.disk = (folder / ("audio" + ext)).string();
    f.bundle = (folder / ("bundle" + ext + ".osrmelvador")).string();
    write_audio(f.disk, format, frames);
    auto archive = util::zip_archive::open(f.bundle, ZIP_CREATE | ZIP_TRUNCATE);
    archive.add_file("deflated" + ext, f.disk);
    archive.store_uncompressed(archive.add_file("stored" + ext, f.disk));
    archive.close();
    f.bundle_bytes = read_whole(f.bundle);
    f.result_bytes = static_cast<std::size_t>(frames) * 2 * sizeof(float);
    return f;
}

// Kibibytes of a line of /proc/self/status.
double status_kib(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0)
            return std::atof(line.c_str() + std::string_view{key}.size());
    }
    return -1;
}

// Runs `decode` in a forked child; the resident bytes it added at its peak.
double peak_of(const std::function<std::size_t()>& decode)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        double added = -1;
        try {
            const double before = status_kib("VmRSS:");
            const std::size_t frames = decode();
            added = frames > 0 ? (status_kib("VmHWM:") - before) * 1024 : -1;
        } catch (const std::exception&) {
        }
        (void)::write(fds[1], &added, sizeof added);
        ::_exit(0);
    }
    ::close(fds[1]);
    double added = -1;
    if (::read(fds[0], &added, sizeof added) != sizeof added)
        added = -1;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return added;
}

enum class source { disk, stored, deflated, stored_in_memory, deflated_in_memory, whole_copy };

void decode_memory(benchmark::State& st, const std::string& ext, int format, source from)
{
    const auto& f = fixture(ext, format);
    const std::string entry = (from == source::stored || from == source::stored_in_memory)
                                  ? "stored" + ext
                                  : "deflated" + ext;
    const std::function<std::size_t()> decode = [&]() -> std::size_t {
        switch (from) {
        case source::disk:
            return model::load_audio_from_path(f.disk).frames().value;
        case source::stored:
        case source::deflated:
            return model::load_audio_from_path(model::make_bundled_path(f.bundle, entry))
                .frames()
                .value;
        case source::stored_in_memory:
        case source::deflated_in_memory: {
            // As the audio cache decodes from a bundle's bytes in memory.
            auto reader = util::open_archive_buffer_entry(f.bundle_bytes, entry);
            return audio::load_file_from_archive_entry(reader, entry).frames().value;
        }
        case source::whole_copy:
            return audio::load_file_from_content(util::read_from_archive(f.bundle, entry), entry)
                .frames()
                .value;
        }
        return 0;
    };
    double peak = 0;
    for (auto _ : st) {
        peak = peak_of(decode);
        if (peak < 0)
            st.SkipWithError("the decode failed");
    }
    constexpr double mib = 1 << 20;
    const double result = static_cast<double>(f.result_bytes);
    st.counters["result_MiB"] = result / mib;
    st.counters["peak_MiB"] = peak / mib;
    st.counters["beside_MiB"] = (peak - result) / mib;
    st.counters["bound_MiB"] = std::max(result / 8, 32 * mib) / mib;
}

constexpr int wav = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int flac = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;

void wav_disk(benchmark::State& st) { decode_memory(st, ".wav", wav, source::disk); }
void wav_bundle_stored(benchmark::State& st) { decode_memory(st, ".wav", wav, source::stored); }
void wav_bundle_deflated(benchmark::State& st) { decode_memory(st, ".wav", wav, source::deflated); }
void wav_bundle_bytes_stored(benchmark::State& st)
{
    decode_memory(st, ".wav", wav, source::stored_in_memory);
}
void wav_bundle_bytes_deflated(benchmark::State& st)
{
    decode_memory(st, ".wav", wav, source::deflated_in_memory);
}
void wav_bundle_whole_copy(benchmark::State& st)
{
    decode_memory(st, ".wav", wav, source::whole_copy);
}
void flac_disk(benchmark::State& st) { decode_memory(st, ".flac", flac, source::disk); }
void flac_bundle_stored(benchmark::State& st) { decode_memory(st, ".flac", flac, source::stored); }
void flac_bundle_deflated(benchmark::State& st)
{
    decode_memory(st, ".flac", flac, source::deflated);
}
void flac_bundle_bytes_stored(benchmark::State& st)
{
    decode_memory(st, ".flac", flac, source::stored_in_memory);
}
void flac_bundle_bytes_deflated(benchmark::State& st)
{
    decode_memory(st, ".flac", flac, source::deflated_in_memory);
}
void flac_bundle_whole_copy(benchmark::State& st)
{
    decode_memory(st, ".flac", flac, source::whole_copy);
}

BENCHMARK(wav_disk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(wav_bundle_stored)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(wav_bundle_deflated)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(wav_bundle_bytes_stored)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(wav_bundle_bytes_deflated)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(wav_bundle_whole_copy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(flac_disk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(flac_bundle_stored)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(flac_bundle_deflated)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(flac_bundle_bytes_stored)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(flac_bundle_bytes_deflated)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(flac_bundle_whole_copy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

struct cleanup
{
    ~cleanup()
    {
        std::error_code ec;
        if (!folder.empty())
            fs::remove_all(folder, ec);
    }
} remove_fixtures;

} // namespace
