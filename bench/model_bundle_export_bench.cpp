// Bundle export of a multitrack project: copy mode against `zip -r` of the
// same files, FLAC re-encoding against a bare libsndfile FLAC encode of the
// same decoded buffers. Each reports its peak resident memory against the
// decoded size of the project (counters peak_rss_MiB, rss_over_idle_MiB,
// decoded_MiB). The argument is the length of each of the 16 tracks in
// seconds (stereo, 44.1 kHz, 16-bit WAV on disk).

#include "osr/model/documents/audio_loading.hpp"
#include "osr/model/documents/bundle_export.hpp"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace osr::model;
namespace fs = std::filesystem;

// Each benchmark gets its project from shared(), which writes, decodes and caches the tracks
// outside the timed loop, then hands measure() a body that returns true on success. measure()
// times the body and samples this process's memory around it, and the benchmark adds the size of
// the bundle it produced. The project stays alive for the whole process, so both exports and the
// bare encode start from the same decoded buffers, while zip reads the WAV files those came from.
constexpr int tracks = 16;
constexpr int rate = 44100;

// Scans word by word, so the key must include its colon, as in "VmRSS:". The number after it is in
// kibibytes: 2048 comes back as 2.0. A missing key gives 0.
double status_mib(const char* key)
{
    std::ifstream in{"/proc/self/status"};
    std::string word;
    while (in >> word) {
        if (word == key) {
            double kib = 0;
            in >> kib;
            return kib / 1024.0;
        }
    }
    return 0;
}

// The document and the cache hold the same 16 ids and paths. decoded_mib counts 32-bit float
// samples, wav_bytes the 16-bit files on disk, so the first is about twice the second once both
// are in the same unit.
struct project
{
    fs::path folder;
    document_t document;
    audio_cache cache;
    double decoded_mib = 0;
    std::uint64_t wav_bytes = 0;
};

// Tones with overtones and a little noise: compresses about as music does.
void write_track(const fs::path& path, int index, int seconds)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr)
        throw std::runtime_error(sf_strerror(nullptr));
    // Seeding with the index makes a track's noise repeatable, and keeps tracks 0 and 8, which
    // share the 55 Hz base, from being identical.
    std::mt19937 rng{static_cast<unsigned>(index)};
    std::normal_distribution<float> noise{0.0f, 0.01f};
    std::vector<float> block(2 * 4096);
    const double base = 55.0 * (1 + index % 8);
    const long frames = static_cast<long>(seconds) * rate;
    for (long at = 0; at < frames; at += 4096) {
        // The last block is usually short: 30 s is 1,323,000 frames, which is 322 blocks of 4096
        // and one of 4088.
        const long n = std::min<long>(4096, frames - at);
        for (long i = 0; i < n; ++i) {
            const double t = static_cast<double>(at + i) / rate;
            const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 0.5 * t);
            // The partials sum to at most 0.45 before the noise, well inside the ±1.0 range of
            // float samples, so the 16-bit conversion has headroom.
            const double v = env * (0.3 * std::sin(2 * M_PI * base * t) +
                                    0.1 * std::sin(2 * M_PI * 3 * base * t) +
                                    0.05 * std::sin(2 * M_PI * 5 * base * t));
            block[static_cast<std::size_t>(2 * i)] = static_cast<float>(v) + noise(rng);
            block[static_cast<std::size_t>(2 * i + 1)] = static_cast<float>(0.8 * v) + noise(rng);
        }
        sf_writef_float(f, block.data(), n);
    }
    sf_close(f);
}

// Builds the project for one track length on first use and returns the same one afterwards. The
// map holds pointers, so the returned reference stays valid when another length is added.
project& shared(int seconds)
{
    static std::map<int, std::unique_ptr<project>> projects;
    auto& p = projects[seconds];
    if (p)
        return *p;
    p = std::make_unique<project>();
    // The folder name depends only on the length, so a later run finds the WAV files and skips
    // writing them; decoding still happens once per process.
    p->folder = fs::temp_directory_path() / ("osr-bundle-bench-" + std::to_string(seconds));
    fs::create_directories(p->folder / "audio");
    for (int i = 0; i < tracks; ++i) {
        const fs::path path = p->folder / "audio" / ("track" + std::to_string(i) + ".wav");
        if (!fs::exists(path))
            write_track(path, i, seconds);
        const audio_file_id id{static_cast<std::uint64_t>(i + 1), 0};
        p->document.arrangement.audio_files =
            p->document.arrangement.audio_files.set(id, path.string());
        auto decoded = load_audio_from_path(path.string());
        // Two channels of 4-byte floats: a 30 s track is 1,323,000 × 8 bytes, about 10.1 MiB, so
        // 16 tracks come to about 161.5 MiB.
        p->decoded_mib +=
            2.0 * static_cast<double>(decoded.frames().value) * sizeof(float) / (1024.0 * 1024.0);
        p->cache.entries = p->cache.entries.set(id, {path.string(), std::move(decoded)});
        p->wav_bytes += fs::file_size(path);
    }
    return *p;
}

// The 16-bit depth matches SF_FORMAT_PCM_16 in BM_bare_flac, so both encode to the same sample
// width.
osr::audio::settings flac()
{
    osr::audio::settings s;
    s.device = ".flac";
    s.sample_rate = 0;
    s.bit_depth = 16;
    return s;
}

// Runs `body` per iteration and reports the peak memory it reached.
template <class F> void measure(benchmark::State& state, const project& p, F body)
{
    double peak = 0, over_idle = 0;
    for (auto _ : state) {
        // The decoded project is already resident here, so subtracting this value leaves what the
        // body itself added. It is read anew each iteration, and the counters keep the last
        // iteration's figures.
        const double idle = status_mib("VmRSS:");
        // The temporary stream is flushed and closed at the end of this statement, so the reset
        // takes effect before the body starts.
        std::ofstream{"/proc/self/clear_refs"} << "5"; // restart the peak from here
        if (!body()) {
            state.SkipWithError("failed");
            return;
        }
        // The high-water mark still shows memory the body freed before returning, which VmRSS
        // would miss.
        peak = status_mib("VmHWM:");
        over_idle = peak - idle;
    }
    // Throughput is counted in WAV bytes for every benchmark, whatever its output size, so the
    // rates compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.wav_bytes));
    state.counters["peak_rss_MiB"] = peak;
    state.counters["rss_over_idle_MiB"] = over_idle;
    state.counters["decoded_MiB"] = p.decoded_mib;
}

void BM_export_copy(benchmark::State& state)
{
    auto& p = shared(static_cast<int>(state.range(0)));
    const auto out = (p.folder / "copy.osrmelvador").string();
    measure(state, p, [&] {
        // Passing nullopt instead of audio settings selects copy mode; alternative 0 of the result
        // counts as success.
        return export_bundle(out, p.document, std::nullopt, false, p.cache, {}, [](double) {
               }).index() == 0;
    });
    state.counters["bundle_MiB"] = static_cast<double>(fs::file_size(out)) / (1024.0 * 1024.0);
}

void BM_zip_r(benchmark::State& state)
{
    auto& p = shared(static_cast<int>(state.range(0)));
    const auto out = p.folder / "zip.zip";
    // Changing into the folder first keeps the entry names relative, as audio/track0.wav. The
    // archive lies beside audio, not in it, so zip does not pick up its own output.
    const std::string command =
        "cd " + p.folder.string() + " && zip -q -r " + out.string() + " audio";
    measure(state, p, [&] {
        // zip -r updates an archive that already exists, so the old one is removed to make each
        // iteration build from nothing.
        fs::remove(out);
        return std::system(command.c_str()) == 0;
    });
    state.counters["bundle_MiB"] = static_cast<double>(fs::file_size(out)) / (1024.0 * 1024.0);
}

void BM_export_flac(benchmark::State& state)
{
    auto& p = shared(static_cast<int>(state.range(0)));
    const auto out = (p.folder / "flac.osrmelvador").string();
    measure(state, p, [&] {
        return export_bundle(out, p.document, flac(), false, p.cache, {}, [](double) {}).index() ==
               0;
    });
    state.counters["bundle_MiB"] = static_cast<double>(fs::file_size(out)) / (1024.0 * 1024.0);
}

// libsndfile alone: each decoded buffer encoded as 16-bit FLAC into memory.
struct memory_file
{
    std::string bytes;
    sf_count_t at = 0;
};

// The callbacks capture nothing, so they convert to the plain function pointers libsndfile
// expects; their state arrives through the user pointer, which must be a memory_file that outlives
// sf_close.
SF_VIRTUAL_IO memory_io()
{
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* u) {
        return static_cast<sf_count_t>(static_cast<memory_file*>(u)->bytes.size());
    };
    io.seek = [](sf_count_t offset, int whence, void* u) {
        auto* m = static_cast<memory_file*>(u);
        m->at = whence == SEEK_SET   ? offset
                : whence == SEEK_CUR ? m->at + offset
                                     : static_cast<sf_count_t>(m->bytes.size()) + offset;
        return m->at;
    };
    io.read = [](void* ptr, sf_count_t count, void* u) {
        auto* m = static_cast<memory_file*>(u);
        // Clamps to what is left: with 100 bytes held and the position at 90, a request for 30
        // yields 10, and a position past the end yields 0.
        const auto n = std::max<sf_count_t>(
            0, std::min<sf_count_t>(count, static_cast<sf_count_t>(m->bytes.size()) - m->at));
        std::memcpy(ptr, m->bytes.data() + m->at, static_cast<std::size_t>(n));
        m->at += n;
        return n;
    };
    io.write = [](const void* ptr, sf_count_t count, void* u) {
        auto* m = static_cast<memory_file*>(u);
        const auto end = static_cast<std::size_t>(m->at + count);
        // Grows only when the write passes the end, so an encoder that seeks back to rewrite its
        // header overwrites in place and keeps the bytes after it.
        if (m->bytes.size() < end)
            m->bytes.resize(end);
        std::memcpy(m->bytes.data() + m->at, ptr, static_cast<std::size_t>(count));
        m->at += count;
        return count;
    };
    io.tell = [](void* u) { return static_cast<memory_file*>(u)->at; };
    return io;
}

void BM_bare_flac(benchmark::State& state)
{
    auto& p = shared(static_cast<int>(state.range(0)));
    double encoded_mib = 0;
    measure(state, p, [&] {
        // All encoded tracks stay in memory until the body returns, so the peak covers the whole
        // compressed project, not one track.
        std::vector<memory_file> files;
        files.reserve(tracks);
        for (const auto& [id, entry] : p.cache.entries) {
            // std::get throws unless the entry holds a decoded buffer, which shared() stored for
            // every id.
            const auto& b = std::get<osr::audio::stereo_buffer>(entry.data);
            files.emplace_back();
            SF_VIRTUAL_IO io = memory_io();
            SF_INFO info{};
            info.samplerate = b.sample_rate();
            info.channels = 2;
            info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
            SNDFILE* f = sf_open_virtual(&io, SFM_WRITE, &info, &files.back());
            if (f == nullptr)
                return false;
            std::vector<float> block(2 * 4096);
            const auto frames = static_cast<sf_count_t>(b.frames().value);
            for (sf_count_t at = 0; at < frames; at += 4096) {
                const sf_count_t n = std::min<sf_count_t>(4096, frames - at);
                for (sf_count_t i = 0; i < n; ++i) {
                    // The cache keeps the channels apart while libsndfile takes interleaved
                    // frames, so frame i goes to slots 2i and 2i + 1.
                    block[static_cast<std::size_t>(2 * i)] = b.left.samples[at + i];
                    block[static_cast<std::size_t>(2 * i + 1)] = b.right.samples[at + i];
                }
                sf_writef_float(f, block.data(), n);
            }
            sf_close(f);
        }
        // Reset per iteration, so the counter reports one project's size rather than a sum over
        // iterations.
        encoded_mib = 0;
        for (const auto& f : files)
            encoded_mib += static_cast<double>(f.bytes.size()) / (1024.0 * 1024.0);
        return true;
    });
    state.counters["bundle_MiB"] = encoded_mib;
}

// 16 tracks of 30 s, and of 3 minutes.
BENCHMARK(BM_export_copy)->Arg(30)->Arg(180)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time matters here because zip runs in a child process, whose work this process's CPU clock
// does not count.
BENCHMARK(BM_zip_r)->Arg(30)->Arg(180)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_export_flac)->Arg(30)->Arg(180)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_bare_flac)->Arg(30)->Arg(180)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
