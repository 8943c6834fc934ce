// Bulk rendering of the 16-track, 3-minute piece: 2 x cores versions per
// run, through render_bulk on a pool of one worker and of every core, and
// the same versions rendered one after another by a plain loop over the
// standalone player, per output format. Counters: versions per second, the
// multiple of real time ("x_realtime", audio seconds written per second) and
// the peak resident memory that each running job added ("rss_per_job_MB").
//
// Goals: one worker within 5% of the plain loop; every core at least
// 0.8 x cores x the one-worker rate.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/playback_render_song.hpp"
#include "osr/audio/engine.hpp"
#include "osr/audio/file_io.hpp"
#include "osr/model/app/messenger.hpp"
#include "osr/playback/bulk_render.hpp"
#include "osr/playback/standalone_player.hpp"
#include "osr/store/constant.hpp"
#include "osr/store/store.hpp"
#include "osr/util/log.hpp"
#include "osr/util/workers.hpp"

namespace {

using namespace osr;
using namespace osr::bench;

constexpr std::uint32_t seed = 1;

unsigned cores()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

std::uint64_t versions()
{
    return 2 * cores();
}

struct fixture : render_piece
{
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "osr_render_bulk_bench";

    fixture()
    {
        std::filesystem::create_directories(dir);
        osr::util::logger()->set_level(spdlog::level::warn); // no line per version
    }
    std::string stem() const { return (dir / "bulk").string(); }
};

fixture& shared()
{
    static fixture f;
    return f;
}

audio::settings output()
{
    audio::settings s;
    s.sample_rate = rate;
    s.channels = 2;
    s.bit_depth = 16;
    return s;
}

// Kilobytes of "VmRSS" or "VmHWM" in /proc/self/status.
long status_kb(const char* key)
{
    std::ifstream in{"/proc/self/status"};
    std::string word;
    while (in >> word) {
        if (word == key) {
            long kb = 0;
            in >> kb;
            return kb;
        }
    }
    return 0;
}

// Starts the peak ("VmHWM") again from the current size.
void reset_peak()
{
    std::ofstream{"/proc/self/clear_refs"} << "5";
}

struct memory_probe
{
    long before;
    memory_probe() : before{(reset_peak(), status_kb("VmRSS:"))} {}
    double per_job_mb(unsigned jobs) const
    {
        return static_cast<double>(status_kb("VmHWM:") - before) / 1024.0 / jobs;
    }
};

// Seconds of processor time used by every thread of the process.
double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Wall and processor time of one run, and the memory it added.
struct run_probe
{
    memory_probe memory;
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    double cpu0 = process_cpu_seconds();

    // The processor time per version shows what the pool costs whatever the
    // load: on a shared machine the wall time says how many cores it got.
    void report(benchmark::State& state, unsigned jobs) const
    {
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = process_cpu_seconds() - cpu0;
        const auto n = static_cast<double>(versions());
        state.SetIterationTime(wall);
        state.counters["versions_per_s"] = n / wall;
        state.counters["x_realtime"] = n * piece_seconds / wall;
        state.counters["cpu_s_per_version"] = cpu / n;
        state.counters["cores_busy"] = cpu / wall;
        state.counters["rss_per_job_MB"] = memory.per_job_mb(jobs);
    }
};

using messenger_store =
    store::store<model::messenger_action, model::messenger, store::deps<util::workers&>>;

void bulk(benchmark::State& state, unsigned threads, const char* extension)
{
    auto& f = shared();
    for (auto _ : state) {
        util::thread_pool_workers pool{threads};
        messenger_store messages{model::messenger{},
                                 [](model::messenger m, model::messenger_action a) {
                                     return model::update(std::move(m), std::move(a));
                                 },
                                 store::with_manual_event_loop{},
                                 store::make_deps(std::ref(static_cast<util::workers&>(pool)))};
        const run_probe probe;
        playback::render_bulk(versions(), f.stem(), extension, messages, f.a, f.cache, {}, f.ids,
                              output(), seed);
        pool.join();
        if (!messages.get().messages.empty()) {
            state.SkipWithError(messages.get().messages[0].text.c_str());
            break;
        }
        probe.report(state, static_cast<unsigned>(std::min<std::uint64_t>(threads, versions())));
    }
}

// What a version job does, without the pool, the messages or the token.
void plain_loop(benchmark::State& state, const char* extension)
{
    auto& f = shared();
    model::playback_params params;
    params.expand = false;
    for (auto _ : state) {
        const run_probe probe;
        util::random_engine master{seed};
        for (std::uint64_t v = 0; v < versions(); ++v) {
            audio::settings s = output();
            s.device = playback::get_rendered_file_path(f.stem(), extension, v, versions());
            s.buffer_size = playback::render_buffer_size;
            s.in_channels = 0;
            audio::offline_io io;
            audio::engine engine{io, store::constant{s}, audio::engine::log_error};
            {
                playback::standalone_arrangement_player player{
                    engine, f.a, params, f.ids, f.cache, util::random_engine{master()}};
                player.play(false);
                engine.start();
                const auto frames = static_cast<std::int64_t>(piece_seconds * rate);
                for (std::int64_t done = 0; done < frames; done += playback::render_chunk_frames)
                    engine.step(std::min(playback::render_chunk_frames, frames - done));
                engine.stop();
            }
        }
        probe.report(state, 1);
    }
}

void register_all()
{
    for (const char* ext : {".wav", ".flac", ".ogg", ".mp3"}) {
        const std::string format = ext + 1;
        benchmark::RegisterBenchmark(("plain_loop/" + format).c_str(), plain_loop, ext)
            ->UseManualTime()
            ->Unit(benchmark::kSecond)
            ->Iterations(1);
        benchmark::RegisterBenchmark(("bulk_one_worker/" + format).c_str(), bulk, 1u, ext)
            ->UseManualTime()
            ->Unit(benchmark::kSecond)
            ->Iterations(1);
        benchmark::RegisterBenchmark(("bulk_all_cores/" + format).c_str(), bulk, cores(), ext)
            ->UseManualTime()
            ->Unit(benchmark::kSecond)
            ->Iterations(1);
    }
}

const int registered = (register_all(), 0);

} // namespace
