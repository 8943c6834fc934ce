// Offline render speed of a 16-track, 3-minute arrangement through the whole
// graph (track processors, master gain, equaliser, limiter, WAV encoding), next
// to `sox -m` mixing the same 16 stems into one file. Both report the
// multiple of real time as "x_realtime".
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "osr/audio/audio_file.hpp"
#include "osr/audio/engine.hpp"
#include "osr/audio/file_io.hpp"
#include "osr/playback/standalone_player.hpp"
#include "osr/store/state.hpp"

namespace {

using namespace osr;

constexpr int rate = 48000;
constexpr int tracks = 16;
constexpr int sections = 6;
constexpr double section_seconds = 30.0; // 60 beats at 120 bpm
constexpr double piece_seconds = sections * section_seconds;

template <class Tag> util::uuid_for<Tag> make_id(std::uint64_t n)
{
    return {n + 1, n * 31 + 7};
}

// One 30 s loop per track: a tone with a slow tremolo, each track its own pitch.
audio::stereo_buffer track_audio(int t, double seconds)
{
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> l(n), r(n);
    const double f = 55.0 * std::pow(2.0, t / 4.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) / rate;
        const double v =
            0.05 * std::sin(2 * M_PI * f * x) * (0.6 + 0.4 * std::sin(2 * M_PI * 0.5 * x + t));
        l[i] = static_cast<float>(v);
        r[i] = static_cast<float>(v * (0.5 + 0.03 * t));
    }
    return {{persist::array<float>(l.begin(), l.end()), rate},
            {persist::array<float>(r.begin(), r.end()), rate}};
}

struct fixture
{
    model::arrangement a;
    model::audio_cache cache;
    persist::flex_vector<util::uuid_for<model::section>> ids;
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "osr_render_bench";
    std::vector<std::string> stems;

    fixture()
    {
        std::filesystem::create_directories(dir);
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
            loops.push_back(track_audio(t, section_seconds));
            cache.entries = cache.entries.set(make_id<model::audio_file_tag>(static_cast<std::uint64_t>(t)),
                              {"", loops.back()});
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
            std::vector<float> l, r;
            for (int s = 0; s < sections; ++s) {
                l.insert(l.end(), loops[static_cast<std::size_t>(t)].left.samples.begin(),
                         loops[static_cast<std::size_t>(t)].left.samples.end());
                r.insert(r.end(), loops[static_cast<std::size_t>(t)].right.samples.begin(),
                         loops[static_cast<std::size_t>(t)].right.samples.end());
            }
            audio::stereo_buffer stem{{persist::array<float>(l.begin(), l.end()), rate},
                                      {persist::array<float>(r.begin(), r.end()), rate}};
            const auto path = dir / ("stem_" + std::to_string(t) + ".wav");
            std::ofstream(path, std::ios::binary) << audio::save_file_content(stem, wav);
            stems.push_back(path.string());
        }
    }
};

fixture& shared()
{
    static fixture f;
    return f;
}

void render_arrangement(benchmark::State& state)
{
    auto& f = shared();
    for (auto _ : state) {
        audio::offline_io io;
        audio::settings s;
        s.device = (f.dir / "render.wav").string();
        s.sample_rate = rate;
        s.channels = 2;
        s.buffer_size = 1024;
        s.bit_depth = 16;
        s.in_channels = 0;
        store::state<audio::settings, store::automatic_tag> settings{s};
        audio::engine engine{io, settings, [](audio::error_type, const std::string&) {}};
        const auto t0 = std::chrono::steady_clock::now();
        {
            model::playback_params params;
            params.dynamic = false;
            params.expand = false;
            playback::standalone_arrangement_player player{engine, f.a,     params,
                                                           f.ids,  f.cache, util::random_engine{1}};
            player.play(false);
            engine.start();
            const auto frames = static_cast<std::int64_t>(piece_seconds * rate);
            for (std::int64_t done = 0; done < frames; done += s.buffer_size)
                engine.step(std::min(s.buffer_size, frames - done));
        }
        engine.stop();
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(wall);
        state.counters["x_realtime"] = piece_seconds / wall;
    }
}

void sox_mix(benchmark::State& state)
{
    auto& f = shared();
    std::string cmd = "sox -m";
    for (const auto& s : f.stems)
        cmd += " '" + s + "'";
    cmd += " '" + (f.dir / "sox.wav").string() + "'";
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("sox failed (is it installed?)");
            break;
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(wall);
        state.counters["x_realtime"] = piece_seconds / wall;
    }
}

BENCHMARK(render_arrangement)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(sox_mix)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
