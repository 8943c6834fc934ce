// Cost of one 1,024-frame block through the engine with K sources, each
// reading with 8 overlapping plays (the track processors' reader pools),
// against a plain mix of the same sample streams and of K buffers: the
// memory-bandwidth floor. At 44.1 kHz a block lasts 23.2 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "osr/audio/buffer_reader.hpp"
#include "osr/audio/engine.hpp"
#include "osr/audio/processor.hpp"
#include "osr/store/state.hpp"

namespace {

using namespace osr::audio;
using osr::audio::processors::multi_buffer_reader;
using seconds = std::chrono::duration<double>;

constexpr std::int64_t block = 1024;
constexpr int device_rate = 44100;
constexpr int plays = 8;
constexpr int distinct_buffers = 16;
constexpr std::int64_t buffer_frames = 10 * 48000;
constexpr std::int64_t play_spacing = buffer_frames / plays;

// Distinct stereo buffers, so that the plays stream from memory rather than
// from one cached block.
const std::vector<stereo_buffer>& buffers(int rate)
{
    static std::vector<std::pair<int, std::vector<stereo_buffer>>> made;
    for (auto& [r, v] : made)
        if (r == rate)
            return v;
    std::vector<stereo_buffer> v;
    for (int b = 0; b < distinct_buffers; ++b) {
        std::vector<float> l(buffer_frames), r(buffer_frames);
        for (std::int64_t i = 0; i < buffer_frames; ++i) {
            l[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(0.01 * (i + b)));
            r[static_cast<std::size_t>(i)] = static_cast<float>(std::cos(0.01 * (i + b)));
        }
        v.push_back({{osr::persist::array<float>(l.begin(), l.end()), rate},
                     {osr::persist::array<float>(r.begin(), r.end()), rate}});
    }
    made.emplace_back(rate, std::move(v));
    return made.back().second;
}

// A source that keeps 8 plays of its buffer going.
struct player_state
{
    stereo_buffer buffer;
    multi_buffer_reader<plays> pool;
    int started = 0;
};

bool process(const std::shared_ptr<player_state>& s, const context& ctx)
{
    for (std::size_t i = 0; i < plays; ++i) {
        if (!s->pool[i].idle())
            continue;
        // Staggered so that the plays overlap at different positions.
        frames_t start = (s->started++ % plays) * play_spacing;
        s->pool.set(s->buffer, start, s->buffer.frames(), 0.1f, seconds{0.01}, seconds{0.01}, 0);
    }
    return s->pool.work(ctx, 0, ctx.frames).value > 0;
}

void prepare(const std::shared_ptr<player_state>& s, const settings& st)
{
    s->pool.prepare(st);
}

struct player final : processor<player_state>
{
    player(engine& e, stereo_buffer b) : processor{e} { state()->buffer = std::move(b); }
};

// A device driven by the benchmark loop.
class bench_io final : public io_interface
{
public:
    class handle final : public handle_impl
    {
    public:
        handle(settings s, prepare_fn prepare, process_fn process)
            : process_{std::move(process)}, data_(2 * block)
        {
            ptrs_[0] = data_.data();
            ptrs_[1] = data_.data() + block;
            prepare(std::move(s));
        }
        bool running() const override { return true; }
        void close() override {}
        void step(frames_t n) override
        {
            process_(n, ptrs_, nullptr);
            benchmark::DoNotOptimize(data_.data());
        }

    private:
        process_fn process_;
        std::vector<float> data_;
        float* ptrs_[2];
    };

    std::unique_ptr<handle_impl> start(settings s, prepare_fn prepare, process_fn process,
                                       error_fn) override
    {
        return std::make_unique<handle>(std::move(s), std::move(prepare), std::move(process));
    }
    bool is_realtime() const override { return false; }
};

settings device()
{
    settings s;
    s.sample_rate = device_rate;
    s.buffer_size = block;
    s.in_channels = 0;
    return s;
}

void run_players(benchmark::State& st, int buffer_rate)
{
    auto k = static_cast<int>(st.range(0));
    const auto& bufs = buffers(buffer_rate);
    osr::store::state<settings, osr::store::automatic_tag> requested{device()};
    bench_io io;
    engine e{io, requested, [](error_type, const std::string&) {}};
    std::vector<std::unique_ptr<player>> players;
    for (int i = 0; i < k; ++i)
        players.push_back(
            std::make_unique<player>(e, bufs[static_cast<std::size_t>(i % distinct_buffers)]));
    e.start();
    for (int i = 0; i < 8; ++i)
        e.step(block); // all plays started
    for (auto _ : st)
        e.step(block);
    st.counters["streams"] = k * plays;
    st.counters["budget_share"] =
        benchmark::Counter(static_cast<double>(st.iterations()) * block / device_rate,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    e.stop();
}

// Sources read at the device rate: plain copies with gain and fades.
void players_direct(benchmark::State& st)
{
    run_players(st, device_rate);
}
// Sources at 48 kHz resampled to 44.1 kHz with the fast converter.
void players_resampled(benchmark::State& st)
{
    run_players(st, 48000);
}

// The same 8 K sample streams added into the output, nothing else.
void plain_mix_streams(benchmark::State& st)
{
    auto k = static_cast<int>(st.range(0));
    const auto& bufs = buffers(device_rate);
    std::vector<float> out(2 * block);
    std::vector<std::int64_t> pos(static_cast<std::size_t>(k * plays));
    for (std::size_t i = 0; i < pos.size(); ++i)
        pos[i] = static_cast<std::int64_t>(i % plays) * play_spacing;
    for (auto _ : st) {
        std::fill(out.begin(), out.end(), 0.f);
        for (std::size_t s = 0; s < pos.size(); ++s) {
            const auto& b = bufs[(s / plays) % distinct_buffers];
            if (pos[s] + block > buffer_frames)
                pos[s] = 0;
            const float* l = b.left.samples.data() + pos[s];
            const float* r = b.right.samples.data() + pos[s];
            for (std::int64_t i = 0; i < block; ++i) {
                out[static_cast<std::size_t>(i)] += l[i];
                out[static_cast<std::size_t>(block + i)] += r[i];
            }
            pos[s] += block;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.counters["streams"] = k * plays;
}

// K stereo buffers of one block each added into the output.
void plain_mix_buffers(benchmark::State& st)
{
    auto k = static_cast<std::size_t>(st.range(0));
    std::vector<std::vector<float>> src(k, std::vector<float>(2 * block, 0.5f));
    std::vector<float> out(2 * block);
    for (auto _ : st) {
        std::fill(out.begin(), out.end(), 0.f);
        for (const auto& s : src)
            for (std::size_t i = 0; i < out.size(); ++i)
                out[i] += s[i];
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

} // namespace

// The extra arguments bracket the largest K within half the block budget.
BENCHMARK(players_direct)
    ->RangeMultiplier(2)
    ->Range(1, 1024)
    ->Arg(1536)
    ->Arg(2048)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(players_resampled)
    ->RangeMultiplier(2)
    ->Range(1, 64)
    ->Arg(10)
    ->Arg(12)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(plain_mix_streams)->RangeMultiplier(2)->Range(1, 2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(plain_mix_buffers)->RangeMultiplier(2)->Range(1, 2048)->Unit(benchmark::kMicrosecond);
