// Decoding with load_file beside a bare sf_readf_float loop into a buffer
// allocated once: ten seconds of stereo at 48 kHz as WAV, FLAC and Ogg
// Vorbis, five minutes of Vorbis (whose samples pass what its size lets a
// decode reserve, and the window it holds meanwhile), and 22 minutes of mono
// silence as FLAC (256 MiB of samples from a file of 200 KB). Run one case a
// process (--benchmark_filter) to read its peak memory from outside.

#include "osr/audio/audio_file.hpp"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int rate = 48000;

// An empty path marks an entry not made yet. The frame count is the one asked for when writing;
// the benchmarks size buffers and count items by it.
struct fixture_file
{
    std::string path;
    sf_count_t frames = 0;
    int channels = 0;
};

// Map nodes stay put as others are added, so the references that fixture() hands out remain valid.
std::map<std::string, fixture_file> fixtures;

// Written a block at a time, so that making a long file holds little.
const fixture_file& fixture(const std::string& name, int format, int channels, sf_count_t frames,
                            bool silent)
{
    // The name alone picks the entry: once it is made, the other arguments are ignored, so each
    // kind of file needs a name of its own. Google Benchmark may call a benchmark several times
    // while settling its iteration count; the file is still written once.
    auto& f = fixtures[name];
    if (!f.path.empty())
        return f;
    // The process id keeps runs going on at the same time from sharing files.
    f.path = (std::filesystem::temp_directory_path() /
              ("osr_decode_bench_" + std::to_string(::getpid()) + "_" + name))
                 .string();
    f.frames = frames;
    f.channels = channels;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(f.path.c_str(), SFM_WRITE, &info);
    constexpr sf_count_t block = 1 << 16;
    std::vector<float> data(static_cast<std::size_t>(block * channels));
    for (sf_count_t at = 0; at < frames; at += block) {
        // The last block may be short: 480,000 frames make seven blocks of 65,536 and one of
        // 21,248.
        const sf_count_t n = std::min(block, frames - at);
        for (sf_count_t i = 0; i < n; ++i) {
            // A float holds whole numbers exactly up to 2^24 = 16,777,216. The longest fixture
            // with sound has 300 * 48,000 = 14,400,000 frames, so t is not rounded there.
            const auto t = static_cast<float>(at + i);
            // Samples are interleaved. The peaks of 0.5 and 0.4 stay within full scale, so the
            // 16-bit formats do not clip them.
            for (int c = 0; c < channels; ++c)
                data[static_cast<std::size_t>(i * channels + c)] =
                    silent   ? 0.0f
                    : c == 0 ? 0.5f * std::sin(0.03f * t)
                             : 0.4f * std::sin(0.011f * t + 0.5f * std::sin(0.001f * t));
        }
        sf_writef_float(file, data.data(), n);
    }
    // Closing completes the file, so it has to come before any benchmark opens the path.
    sf_close(file);
    return f;
}

// Fixtures are made on first use, so a filtered run writes only the files its own cases need.
const fixture_file& wav()
{
    return fixture("wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 10 * rate, false);
}
const fixture_file& flac()
{
    return fixture("flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 10 * rate, false);
}
const fixture_file& vorbis()
{
    return fixture("ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 10 * rate, false);
}
const fixture_file& long_vorbis()
{
    return fixture("long_ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 300 * rate, false);
}
const fixture_file& silence()
{
    return fixture("silence_flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, sf_count_t{1} << 26, true);
}

void bare_loop(benchmark::State& st, const fixture_file& f)
{
    // The spare 8,192 frames leave room for a full request of 2,048 that starts near the end of
    // the file.
    std::vector<float> out(static_cast<std::size_t>((f.frames + 8192) * f.channels));
    for (auto _ : st) {
        // libsndfile expects a zero format when it opens such a file for reading, so this is
        // cleared for every open.
        SF_INFO info{};
        SNDFILE* file = sf_open(f.path.c_str(), SFM_READ, &info);
        sf_count_t at = 0;
        for (;;) {
            sf_count_t n = sf_readf_float(file, out.data() + f.channels * at, 2048);
            at += n;
            // A short read ends the loop: 480,000 frames take 234 full reads and one of 768. The
            // 2^26 frames of silence divide evenly, so there a read of 0 frames ends it.
            if (n < 2048)
                break;
        }
        sf_close(file);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetItemsProcessed(st.iterations() * f.frames);
}

void load(benchmark::State& st, const fixture_file& f)
{
    // The decoded buffer dies inside the loop, so its allocation and release are timed too, unlike
    // in bare_loop.
    for (auto _ : st) {
        auto b = osr::audio::load_file(f.path);
        benchmark::DoNotOptimize(b.left.samples.data());
    }
    st.SetItemsProcessed(st.iterations() * f.frames);
}

void load_from_memory(benchmark::State& st, const fixture_file& f)
{
    // Read once before the loop, so the timings leave out the file access.
    std::ifstream in(f.path, std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), {}};
    for (auto _ : st) {
        auto b = osr::audio::load_file_from_content(content);
        benchmark::DoNotOptimize(b.left.samples.data());
    }
    st.SetItemsProcessed(st.iterations() * f.frames);
}

void wav_bare(benchmark::State& st)
{
    // The argument is evaluated before the timed loop starts, so writing the fixture is not
    // measured; the same goes for the cases below.
    bare_loop(st, wav());
}
void wav_load_file(benchmark::State& st)
{
    load(st, wav());
}
void wav_load_from_memory(benchmark::State& st)
{
    load_from_memory(st, wav());
}
void flac_bare(benchmark::State& st)
{
    bare_loop(st, flac());
}
void flac_load_file(benchmark::State& st)
{
    load(st, flac());
}
void flac_load_from_memory(benchmark::State& st)
{
    load_from_memory(st, flac());
}
void vorbis_bare(benchmark::State& st)
{
    bare_loop(st, vorbis());
}
void vorbis_load_file(benchmark::State& st)
{
    load(st, vorbis());
}
void long_vorbis_bare(benchmark::State& st)
{
    bare_loop(st, long_vorbis());
}
void long_vorbis_load_file(benchmark::State& st)
{
    load(st, long_vorbis());
}
void silence_bare(benchmark::State& st)
{
    bare_loop(st, silence());
}
void silence_load_file(benchmark::State& st)
{
    load(st, silence());
}

BENCHMARK(wav_bare)->Unit(benchmark::kMillisecond);
BENCHMARK(wav_load_file)->Unit(benchmark::kMillisecond);
BENCHMARK(wav_load_from_memory)->Unit(benchmark::kMillisecond);
BENCHMARK(flac_bare)->Unit(benchmark::kMillisecond);
BENCHMARK(flac_load_file)->Unit(benchmark::kMillisecond);
BENCHMARK(flac_load_from_memory)->Unit(benchmark::kMillisecond);
BENCHMARK(vorbis_bare)->Unit(benchmark::kMillisecond);
BENCHMARK(vorbis_load_file)->Unit(benchmark::kMillisecond);
BENCHMARK(long_vorbis_bare)->Unit(benchmark::kMillisecond);
BENCHMARK(long_vorbis_load_file)->Unit(benchmark::kMillisecond);
BENCHMARK(silence_bare)->Unit(benchmark::kMillisecond);
BENCHMARK(silence_load_file)->Unit(benchmark::kMillisecond);

// The fixtures go with the process.
struct cleanup
{
    // The map is defined earlier in this file, so it is destroyed after this object and can still
    // be walked here.
    ~cleanup()
    {
        // With an error code, a failed removal does not throw out of the destructor, and the
        // remaining files still get their turn.
        std::error_code ec;
        for (const auto& [name, f] : fixtures)
            std::filesystem::remove(f.path, ec);
    }
} remove_fixtures;

} // namespace
