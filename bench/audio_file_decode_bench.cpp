// Decoding a ten-second stereo file at 48 kHz with load_file beside a bare
// sf_readf_float loop into a buffer allocated once.

#include "osr/audio/audio_file.hpp"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int rate = 48000;
constexpr sf_count_t frames = 10 * rate;

std::string paths[2];

const std::string& fixture(int format, const char* ext)
{
    std::string& path = paths[format == (SF_FORMAT_WAV | SF_FORMAT_PCM_16) ? 0 : 1];
    if (!path.empty())
        return path;
    path = (std::filesystem::temp_directory_path() /
            ("osr_decode_bench_" + std::to_string(::getpid()) + ext))
               .string();
    std::vector<float> data(static_cast<std::size_t>(frames * 2));
    for (sf_count_t i = 0; i < frames; ++i) {
        data[static_cast<std::size_t>(2 * i)] = 0.5f * std::sin(0.03f * static_cast<float>(i));
        data[static_cast<std::size_t>(2 * i + 1)] =
            0.4f * std::sin(0.011f * static_cast<float>(i) + 0.5f * std::sin(0.001f * i));
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    sf_writef_float(f, data.data(), frames);
    sf_close(f);
    return path;
}

void bare_loop(benchmark::State& st, const std::string& path)
{
    std::vector<float> out(static_cast<std::size_t>(frames * 2 + 8192));
    for (auto _ : st) {
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        sf_count_t at = 0;
        for (;;) {
            sf_count_t n = sf_readf_float(f, out.data() + 2 * at, 2048);
            at += n;
            if (n < 2048)
                break;
        }
        sf_close(f);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetItemsProcessed(st.iterations() * frames);
}

void load(benchmark::State& st, const std::string& path)
{
    for (auto _ : st) {
        auto b = osr::audio::load_file(path);
        benchmark::DoNotOptimize(b.left.samples.data());
    }
    st.SetItemsProcessed(st.iterations() * frames);
}

void load_from_memory(benchmark::State& st, const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), {}};
    for (auto _ : st) {
        auto b = osr::audio::load_file_from_content(content);
        benchmark::DoNotOptimize(b.left.samples.data());
    }
    st.SetItemsProcessed(st.iterations() * frames);
}

void wav_bare(benchmark::State& st) { bare_loop(st, fixture(SF_FORMAT_WAV | SF_FORMAT_PCM_16, ".wav")); }
void wav_load_file(benchmark::State& st) { load(st, fixture(SF_FORMAT_WAV | SF_FORMAT_PCM_16, ".wav")); }
void wav_load_from_memory(benchmark::State& st)
{
    load_from_memory(st, fixture(SF_FORMAT_WAV | SF_FORMAT_PCM_16, ".wav"));
}
void flac_bare(benchmark::State& st) { bare_loop(st, fixture(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, ".flac")); }
void flac_load_file(benchmark::State& st) { load(st, fixture(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, ".flac")); }
void flac_load_from_memory(benchmark::State& st)
{
    load_from_memory(st, fixture(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, ".flac"));
}

BENCHMARK(wav_bare)->Unit(benchmark::kMillisecond);
BENCHMARK(wav_load_file)->Unit(benchmark::kMillisecond);
BENCHMARK(wav_load_from_memory)->Unit(benchmark::kMillisecond);
BENCHMARK(flac_bare)->Unit(benchmark::kMillisecond);
BENCHMARK(flac_load_file)->Unit(benchmark::kMillisecond);
BENCHMARK(flac_load_from_memory)->Unit(benchmark::kMillisecond);

// The fixtures go with the process.
struct cleanup
{
    ~cleanup()
    {
        std::error_code ec;
        for (const auto& p : paths)
            if (!p.empty())
                std::filesystem::remove(p, ec);
    }
} remove_fixtures;

} // namespace
