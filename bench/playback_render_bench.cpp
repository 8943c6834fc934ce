// Offline render speed of a 3-minute arrangement of 4, 16 or 64 stereo tracks
// at 44.1 kHz in 1,024-frame blocks, through the whole graph (track
// processors, master gain, equaliser, limiter, WAV encoding), each render
// paired in the same repetition with `sox -m` mixing the same stems into one
// file. The master chain is the one users run (nine equaliser sections, the
// limiter engaged at -1 dB); the idle chain (no section, ceiling 0 dB) is the
// second case at 16 tracks. Each render is the bulk render's way (a player
// without track meters) or a host's (a standalone player with its track
// meters, stepped one block at a time, as a host steps it).
//
// Counters: ratio (library time / sox time of the same repetition), lib_ms,
// sox_ms, the same in CPU time (cpu_ratio, lib_cpu_ms, sox_cpu_ms), x_realtime, and
// bandwidth_share: the bytes the render reads and writes per second of wall time against twice the
// measured memcpy rate (memcpy reads and writes every byte).
//
// Run it on one core (bench/playback_render_vs_sox does), with repetitions:
// the medians are the figures. The stems and renders live in a fresh
// temporary folder removed at exit; OSR_RENDER_BENCH_KEEP=<file> copies the
// last render there (to compare renders of two builds byte for byte).

#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "osr/audio/audio_file.hpp"
#include "osr/audio/engine.hpp"
#include "osr/audio/file_io.hpp"
#include "osr/model/arrangement/devices.hpp"
#include "tests/support/users_chain.hpp"
#include "osr/playback/standalone_player.hpp"
#include "osr/store/state.hpp"

namespace {

using namespace osr;

constexpr int rate = 44100;
constexpr std::int64_t block = 1024;
constexpr int sections = 6;
constexpr double section_seconds = 30.0; // 60 beats at 120 bpm
constexpr double piece_seconds = sections * section_seconds;

template <class Tag> util::uuid_for<Tag> make_id(std::uint64_t n)
{
    return {n + 1, n * 31 + 7};
}

// One 30 s loop per track: a tone with a slow tremolo, each track its own
// pitch; louder in small arrangements so that every mix peaks alike.
audio::stereo_buffer track_audio(int t, int tracks)
{
    const auto n = static_cast<std::size_t>(section_seconds * rate);
    const double amplitude = 0.2 / std::sqrt(static_cast<double>(tracks));
    std::vector<float> l(n), r(n);
    const double f = 55.0 * std::pow(2.0, (t % 32) / 4.0) * (1.0 + 0.001 * (t / 32));
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) / rate;
        const double v =
            amplitude * std::sin(2 * M_PI * f * x) * (0.6 + 0.4 * std::sin(2 * M_PI * 0.5 * x + t));
        l[i] = static_cast<float>(v);
        r[i] = static_cast<float>(v * (0.5 + 0.015 * (t % 32)));
    }
    return {{persist::array<float>(l.begin(), l.end()), rate},
            {persist::array<float>(r.begin(), r.end()), rate}};
}

struct fixture
{
    int tracks;
    model::arrangement a;
    model::audio_cache cache;
    persist::flex_vector<util::uuid_for<model::section>> ids;
    std::filesystem::path dir;
    std::vector<std::string> stems;

    explicit fixture(int n) : tracks{n}, dir{fresh_folder(n)}
    {
        a.bpm = 120.0;
        std::vector<audio::stereo_buffer> loops;
        for (int t = 0; t < tracks; ++t) {
            model::track tr;
            tr.id = make_id<model::track>(static_cast<std::uint64_t>(t));
            tr.name = "track " + std::to_string(t);
            tr.gain = 0.9f;
            tr.panning = static_cast<float>(t % 5 - 2) * 0.2f;
            a.tracks = a.tracks.insert(tr);
            a.track_order = a.track_order.push_back(tr.id);
            loops.push_back(track_audio(t, tracks));
            cache.entries = cache.entries.set(
                make_id<model::audio_file_tag>(static_cast<std::uint64_t>(t)), {"", loops.back()});
        }
        for (int s = 0; s < sections; ++s) {
            model::section sec;
            sec.id = make_id<model::section>(static_cast<std::uint64_t>(s));
            sec.duration = section_seconds * 2.0;
            for (int t = 0; t < tracks; ++t) {
                model::region r;
                r.id = make_id<model::region>(static_cast<std::uint64_t>(s * tracks + t));
                r.audio_id = make_id<model::audio_file_tag>(static_cast<std::uint64_t>(t));
                r.duration_raw = section_seconds;
                sec.regions = sec.regions.set(make_id<model::track>(static_cast<std::uint64_t>(t)),
                                              model::lane{r});
            }
            a.sections = a.sections.insert(sec);
            a.section_order = a.section_order.push_back(sec.id);
            ids = ids.push_back(sec.id);
        }
        // The same material as stems: each track's loop six times over.
        audio::settings wav;
        wav.device = "stem.wav";
        wav.sample_rate = rate;
        wav.bit_depth = 16;
        for (int t = 0; t < tracks; ++t) {
            const auto path = dir / ("stem_" + std::to_string(t) + ".wav");
            stems.push_back(path.string());
            std::vector<float> l, r;
            const auto& loop = loops[static_cast<std::size_t>(t)];
            for (int s = 0; s < sections; ++s) {
                l.insert(l.end(), loop.left.samples.begin(), loop.left.samples.end());
                r.insert(r.end(), loop.right.samples.begin(), loop.right.samples.end());
            }
            audio::stereo_buffer stem{{persist::array<float>(l.begin(), l.end()), rate},
                                      {persist::array<float>(r.begin(), r.end()), rate}};
            std::ofstream(path, std::ios::binary) << audio::save_file_content(stem, wav);
        }
    }

    ~fixture()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    fixture(const fixture&) = delete;
    fixture& operator=(const fixture&) = delete;

    // A folder of this run's own: fixed names would collide with other runs
    // and stay behind, a few hundred megabytes each.
    static std::filesystem::path fresh_folder(int n)
    {
        auto pattern = (std::filesystem::temp_directory_path() /
                        ("osr_render_bench_" + std::to_string(n) + "_XXXXXX"))
                           .string();
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        return pattern;
    }
};

fixture& shared(int tracks)
{
    static std::map<int, std::unique_ptr<fixture>> fixtures;
    auto& f = fixtures[tracks];
    if (!f)
        f = std::make_unique<fixture>(tracks);
    return *f;
}

// Wall and CPU seconds of one run; the CPU times hold up better on a loaded
// machine (sox's are its child processes').
struct timing
{
    double wall = 0, cpu = 0;
};

double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double children_cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    auto seconds = [](const timeval& v) {
        return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) * 1e-6;
    };
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// Writes out what earlier runs left in the page cache (the stems, the last
// mix and render), so that the render's closing flush waits for its own
// file only and neither timing pays for the other's writing.
void settle_disk()
{
    ::sync();
}

timing render(const fixture& f, bool users, bool host)
{
    audio::offline_io io;
    audio::settings s;
    s.device = (f.dir / "render.wav").string();
    s.sample_rate = rate;
    s.channels = 2;
    s.buffer_size = block;
    s.bit_depth = 16;
    s.in_channels = 0;
    store::state<audio::settings, store::automatic_tag> settings{s};
    audio::engine engine{io, settings, [](audio::error_type, const std::string&) {}};
    auto a = f.a;
    a.master_chain = users ? test::users_chain() : model::device::chain{};
    settle_disk();
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = process_cpu_seconds();
    {
        model::playback_params params;
        params.dynamic = false;
        params.expand = false;
        // The bulk render's own players run without track meters.
        playback::standalone_arrangement_player player{
            engine, a, params, f.ids, f.cache, util::random_engine{1}, host};
        player.play(false);
        engine.start();
        const auto frames = static_cast<std::int64_t>(piece_seconds * rate);
        for (std::int64_t done = 0; done < frames; done += block)
            engine.step(std::min(block, frames - done));
    }
    engine.stop();
    if (const char* keep = std::getenv("OSR_RENDER_BENCH_KEEP"))
        std::filesystem::copy_file(f.dir / "render.wav", keep,
                                   std::filesystem::copy_options::overwrite_existing);
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
            process_cpu_seconds() - c0};
}

timing sox(const fixture& f)
{
    std::string cmd = "sox -m";
    for (const auto& s : f.stems)
        cmd += " '" + s + "'";
    cmd += " '" + (f.dir / "sox.wav").string() + "'";
    settle_disk();
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = children_cpu_seconds();
    if (std::system(cmd.c_str()) != 0)
        return {-1.0, -1.0};
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
            children_cpu_seconds() - c0};
}

// Bytes copied per second by memcpy over buffers far larger than the caches;
// the best of a few passes.
double memcpy_rate()
{
    static const double measured = [] {
        const std::size_t size = std::size_t{256} << 20;
        std::vector<char> from(size, 1), to(size, 0);
        double best = 0.0;
        for (int pass = 0; pass < 5; ++pass) {
            const auto t0 = std::chrono::steady_clock::now();
            std::memcpy(to.data(), from.data(), size);
            benchmark::DoNotOptimize(to.data());
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            best = std::max(best, static_cast<double>(size) / s);
        }
        return best;
    }();
    return measured;
}

// Per second of audio: every track's two float channels read, the mix
// written and read back by the master chain, and 16-bit stereo written.
double bytes_per_audio_second(int tracks)
{
    return rate * (tracks * 2.0 * 4.0 + 2.0 * 2.0 * 4.0 + 2.0 * 2.0);
}

void render_vs_sox(benchmark::State& state)
{
    const int tracks = static_cast<int>(state.range(0));
    const bool users = state.range(1) != 0;
    const bool host = state.range(2) != 0;
    auto& f = shared(tracks);
    const double copy_rate = memcpy_rate();
    for (auto _ : state) {
        const auto [lib, lib_cpu] = render(f, users, host);
        const auto [mixed, mixed_cpu] = sox(f);
        if (mixed <= 0) {
            state.SkipWithError("sox failed (is it installed?)");
            break;
        }
        state.SetIterationTime(lib);
        state.counters["lib_ms"] = lib * 1e3;
        state.counters["sox_ms"] = mixed * 1e3;
        state.counters["ratio"] = lib / mixed;
        state.counters["lib_cpu_ms"] = lib_cpu * 1e3;
        state.counters["sox_cpu_ms"] = mixed_cpu * 1e3;
        state.counters["cpu_ratio"] = lib_cpu / mixed_cpu;
        state.counters["x_realtime"] = piece_seconds / lib;
        state.counters["bandwidth_share"] =
            bytes_per_audio_second(tracks) * piece_seconds / lib / (2.0 * copy_rate);
    }
    state.SetLabel(std::string{users ? "users' master chain" : "idle master chain"} +
                   (host ? ", a host's player" : ", the bulk render's player"));
}

BENCHMARK(render_vs_sox)
    ->ArgNames({"tracks", "users_chain", "host"})
    ->Args({4, 1, 0})
    ->Args({4, 1, 1})
    ->Args({16, 1, 0})
    ->Args({16, 1, 1})
    ->Args({64, 1, 0})
    ->Args({16, 0, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace
