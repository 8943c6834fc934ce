// The audio of a document with 32 files (16 WAV, 16 FLAC, stereo, 44.1 kHz,
// three minutes each; OSR_BENCH_SECONDS changes the length) decoded by the
// audio cache's load effects on a worker pool of one thread per core, beside
// the same decodes one after another with bare libsndfile loops.
// Goal: pool wall time <= 1.3 x serial bare time / cores. The blocking loader
// of a document with its audio is measured the same way.

#include "osr/format/save_document.hpp"
#include "osr/model/documents/audio_loading.hpp"
#include "osr/model/documents/document_audio.hpp"
#include "osr/store/store.hpp"
#include "osr/util/log.hpp"
#include "osr/util/workers.hpp"
#include "tests/support/long_audio_file.hpp"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace osr;

constexpr int rate = 44100;
constexpr int files_per_format = 16;

sf_count_t seconds()
{
    const char* s = std::getenv("OSR_BENCH_SECONDS");
    return s ? std::max(1, std::atoi(s)) : 180;
}

fs::path folder;
std::vector<std::string> paths;

// One WAV and one FLAC are encoded, then copied: 32 distinct files.
const std::vector<std::string>& fixture()
{
    if (!paths.empty())
        return paths;
    osr::util::logger()->set_level(spdlog::level::warn); // one success line per file otherwise
    folder = fs::temp_directory_path() / ("osr_audio_cache_bench_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const sf_count_t frames = seconds() * rate;
    const auto wav = (folder / "source.wav").string();
    const auto flac = (folder / "source.flac").string();
    test::write_long_audio_file(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, 2, frames,
                                test::two_tones);
    test::write_long_audio_file(flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, rate, 2, frames,
                                test::two_tones);
    for (int i = 0; i < files_per_format; ++i) {
        for (const auto& [source, ext] : {std::pair{wav, ".wav"}, std::pair{flac, ".flac"}}) {
            paths.push_back((folder / (std::to_string(i) + ext)).string());
            fs::copy_file(source, paths.back(), fs::copy_options::overwrite_existing);
        }
    }
    return paths;
}

void serial_bare_libsndfile(benchmark::State& st)
{
    const auto& files = fixture();
    std::vector<float> out(static_cast<std::size_t>(seconds() * rate * 2 + 8192));
    for (auto _ : st) {
        for (const auto& path : files) {
            SF_INFO info{};
            SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
            sf_count_t at = 0;
            for (;;) {
                const sf_count_t n = sf_readf_float(f, out.data() + 2 * at, 2048);
                at += n;
                if (n < 2048)
                    break;
            }
            sf_close(f);
            benchmark::DoNotOptimize(out.data());
        }
    }
    st.counters["files"] = static_cast<double>(files.size());
}

// The library's decoder, one file after another: what the pool divides.
void serial_load_audio_from_path(benchmark::State& st)
{
    const auto& files = fixture();
    for (auto _ : st) {
        for (const auto& path : files) {
            auto b = model::load_audio_from_path(path);
            benchmark::DoNotOptimize(b.left.samples.data());
        }
    }
    st.counters["files"] = static_cast<double>(files.size());
}

// The smallest application around the cache: reconciliation and the cache's
// own actions; messages are dropped.
struct reconcile_action
{
    model::audio_files_map files;
};
using app_action =
    std::variant<model::audio_cache_action, model::messenger_action, reconcile_action>;
using app_deps = store::deps<util::workers&>;

std::pair<model::audio_cache, store::effect<app_action, app_deps>> reduce(model::audio_cache c,
                                                                          app_action a)
{
    if (auto* x = std::get_if<model::audio_cache_action>(&a))
        return model::update(std::move(c), std::move(*x));
    if (auto* x = std::get_if<reconcile_action>(&a))
        return model::update_audio_cache(std::move(c), x->files);
    return {std::move(c), store::noop};
}

void pool_load_effects(benchmark::State& st)
{
    const auto& files = fixture();
    model::audio_files_map map;
    for (std::size_t i = 0; i < files.size(); ++i)
        map = map.set({i + 1, 0}, files[i]);
    for (auto _ : st) {
        util::thread_pool_workers pool;
        store::store<app_action, model::audio_cache, app_deps> s{
            model::audio_cache{}, reduce, store::with_manual_event_loop{},
            store::make_deps(std::ref(static_cast<util::workers&>(pool)))};
        s.dispatch(reconcile_action{map});
        pool.join();
        if (!model::audio_cache_loaded(s.get()) || s.get().entries.size() != files.size())
            st.SkipWithError("not every file was decoded");
    }
    st.counters["files"] = static_cast<double>(files.size());
    st.counters["cores"] = std::thread::hardware_concurrency();
}

// The document naming the 32 files, read and decoded by the blocking loader.
void load_document_and_audio(benchmark::State& st)
{
    const auto& files = fixture();
    model::document_t doc;
    for (std::size_t i = 0; i < files.size(); ++i)
        doc.arrangement.audio_files = doc.arrangement.audio_files.set({i + 1, 0}, files[i]);
    const auto path = (folder / "song.osr").string();
    (void)model::save_document(path, doc, {}, model::document_location_none{});
    for (auto _ : st) {
        auto [loaded, cache] = model::load_document_and_audio(path);
        if (!model::audio_cache_loaded(cache) || cache.entries.size() != files.size())
            st.SkipWithError("not every file was decoded");
    }
    st.counters["files"] = static_cast<double>(files.size());
    st.counters["cores"] = std::thread::hardware_concurrency();
}

BENCHMARK(serial_bare_libsndfile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(serial_load_audio_from_path)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(pool_load_effects)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(load_document_and_audio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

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
