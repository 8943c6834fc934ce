// The audio callback's budget: the engine drives 32 stereo tracks at 48 kHz
// in 256-frame blocks for 10^5 callbacks while the section changes every
// 0.5 s, and each callback's thread CPU time is taken on its own.
//
// Counters, as shares of the block's period (5.33 ms): p50, p99, p99_9 and max
// of every callback (each the smaller time of two identical plays; raw_p99_9
// and raw_max of the first play alone); boundary_p50 and boundary_max of the
// callbacks in which a section starts, and boundary_ratio (their median over
// the median of all).
//
// Run it on one core with repetitions (bench/playback_render_vs_sox shows how).

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "osr/audio/engine.hpp"
#include "osr/audio/io_interface.hpp"
#include "osr/model/arrangement/devices.hpp"
#include "tests/support/users_chain.hpp"
#include "osr/playback/standalone_player.hpp"
#include "osr/store/state.hpp"

namespace {

using namespace osr;

constexpr int rate = 48000;
constexpr std::int64_t block = 256;
constexpr int tracks = 32;
constexpr int distinct_sections = 8;
constexpr double section_seconds = 0.5; // one beat at 120 bpm
constexpr std::int64_t section_frames = static_cast<std::int64_t>(section_seconds * rate);
constexpr std::int64_t callbacks = 100000;
constexpr double loop_seconds = distinct_sections * section_seconds;

template <class Tag> util::uuid_for<Tag> make_id(std::uint64_t n)
{
    return {n + 1, n * 31 + 7};
}

double thread_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Calls the engine's callback once per step, as a device thread would, and
// keeps the thread CPU time of each call.
class timed_io final : public audio::io_interface
{
public:
    std::vector<double> times;

    class handle final : public handle_impl
    {
    public:
        handle(process_fn process, std::vector<double>& times)
            : process_{std::move(process)}, times_{times}
        {
        }
        bool running() const override { return true; }
        void close() override {}
        void step(audio::frames_t frames) override
        {
            float* out[2] = {left_.data(), right_.data()};
            const double t0 = thread_seconds();
            process_(frames, out, nullptr);
            times_.push_back(thread_seconds() - t0);
            benchmark::DoNotOptimize(left_.data());
        }

    private:
        process_fn process_;
        std::vector<double>& times_;
        std::vector<float> left_ = std::vector<float>(block);
        std::vector<float> right_ = std::vector<float>(block);
    };

    std::unique_ptr<handle_impl> start(audio::settings s, prepare_fn prepare, process_fn process,
                                       error_fn) override
    {
        prepare(s);
        return std::make_unique<handle>(std::move(process), times);
    }
    bool is_realtime() const override { return false; }
};

// One 4 s loop per track; each section plays its own 0.5 s of it.
audio::stereo_buffer track_audio(int t)
{
    const auto n = static_cast<std::size_t>(loop_seconds * rate);
    std::vector<float> l(n), r(n);
    const double f = 55.0 * std::pow(2.0, (t % 32) / 4.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) / rate;
        const double v = 0.03 * std::sin(2 * M_PI * f * x);
        l[i] = static_cast<float>(v);
        r[i] = static_cast<float>(0.8 * v);
    }
    return {{persist::array<float>(l.begin(), l.end()), rate},
            {persist::array<float>(r.begin(), r.end()), rate}};
}

struct fixture
{
    model::arrangement a;
    model::audio_cache cache;
    persist::flex_vector<util::uuid_for<model::section>> ids;

    fixture()
    {
        a.bpm = 120.0;
        for (int t = 0; t < tracks; ++t) {
            model::track tr;
            tr.id = make_id<model::track>(static_cast<std::uint64_t>(t));
            tr.name = "track " + std::to_string(t);
            tr.gain = 0.9f;
            tr.panning = static_cast<float>(t % 5 - 2) * 0.2f;
            a.tracks = a.tracks.insert(tr);
            a.track_order = a.track_order.push_back(tr.id);
            cache.entries =
                cache.entries.set(make_id<model::audio_file_tag>(static_cast<std::uint64_t>(t)),
                                  {"", track_audio(t)});
        }
        std::vector<util::uuid_for<model::section>> distinct;
        for (int s = 0; s < distinct_sections; ++s) {
            model::section sec;
            sec.id = make_id<model::section>(static_cast<std::uint64_t>(s));
            sec.duration = 1.0;
            for (int t = 0; t < tracks; ++t) {
                model::region r;
                r.id = make_id<model::region>(static_cast<std::uint64_t>(s * tracks + t));
                r.audio_id = make_id<model::audio_file_tag>(static_cast<std::uint64_t>(t));
                r.buffer_start = s * section_seconds;
                r.duration_raw = section_seconds;
                sec.regions = sec.regions.set(make_id<model::track>(static_cast<std::uint64_t>(t)),
                                              model::lane{r});
            }
            a.sections = a.sections.insert(sec);
            a.section_order = a.section_order.push_back(sec.id);
            distinct.push_back(sec.id);
        }
        // Enough sections for every callback, and some to spare.
        const auto needed = callbacks * block / section_frames + 2;
        for (std::int64_t i = 0; i < needed; ++i)
            ids = ids.push_back(distinct[static_cast<std::size_t>(i % distinct_sections)]);
        a.master_chain = test::users_chain();
    }
};

double share(std::vector<double> sorted, double q)
{
    if (sorted.empty())
        return 0.0;
    const auto at = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

// Thread CPU time of every callback of one play through the whole sequence.
std::vector<double> play_once(const fixture& f)
{
    timed_io io;
    io.times.reserve(callbacks);
    audio::settings s;
    s.device = "timed";
    s.sample_rate = rate;
    s.channels = 2;
    s.buffer_size = block;
    s.in_channels = 0;
    store::state<audio::settings, store::automatic_tag> settings{s};
    audio::engine engine{io, settings, [](audio::error_type, const std::string&) {}};
    {
        model::playback_params params;
        params.dynamic = false;
        params.expand = false;
        playback::standalone_arrangement_player player{engine, f.a,     params,
                                                       f.ids,  f.cache, util::random_engine{1}};
        player.play(false);
        engine.start();
        for (std::int64_t k = 0; k < callbacks; ++k)
            engine.step(block);
    }
    engine.stop();
    return std::move(io.times);
}

void callback_budget(benchmark::State& state)
{
    static const fixture f;
    const double period = static_cast<double>(block) / rate;
    for (auto _ : state) {
        // The play is deterministic: callback k does the same work in both
        // plays, so the smaller of its two times drops what the machine's
        // other load added (a loaded host shows single callbacks of several
        // periods, each time at another place).
        const auto first = play_once(f);
        const auto second = play_once(f);
        std::vector<double> all, raw, boundary;
        for (std::size_t k = 0; k < first.size() && k < second.size(); ++k) {
            const double t = std::min(first[k], second[k]) / period;
            all.push_back(t);
            raw.push_back(first[k] / period);
            // A callback holds a boundary when a section starts inside its frames.
            const auto at = static_cast<std::int64_t>(k) * block;
            const auto next_start = (at + section_frames - 1) / section_frames * section_frames;
            if (k > 0 && next_start < at + block)
                boundary.push_back(t);
        }
        std::sort(all.begin(), all.end());
        std::sort(raw.begin(), raw.end());
        std::sort(boundary.begin(), boundary.end());
        state.SetIterationTime(std::accumulate(first.begin(), first.end(), 0.0));
        state.counters["p50"] = share(all, 0.5);
        state.counters["p99"] = share(all, 0.99);
        state.counters["p99_9"] = share(all, 0.999);
        state.counters["max"] = all.empty() ? 0.0 : all.back();
        state.counters["raw_p99_9"] = share(raw, 0.999);
        state.counters["raw_max"] = raw.empty() ? 0.0 : raw.back();
        state.counters["boundary_p50"] = share(boundary, 0.5);
        state.counters["boundary_max"] = boundary.empty() ? 0.0 : boundary.back();
        state.counters["boundary_ratio"] = share(boundary, 0.5) / share(all, 0.5);
    }
    state.SetLabel("32 tracks, 256 frames, shares of the period");
}

BENCHMARK(callback_budget)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
