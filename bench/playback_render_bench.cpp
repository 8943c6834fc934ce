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
#include "bench/playback_render_piece.hpp"

namespace {

using namespace osr;
using namespace osr::bench;

struct fixture : render_piece
{
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "osr_render_bench";
    std::vector<std::string> stems;

    fixture()
    {
        std::filesystem::create_directories(dir);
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
