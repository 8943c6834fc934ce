// The master chain's cost per stereo frame at 48 kHz: the equaliser with nine
// sections and the limiter at -1 dB, steady and while their parameters glide,
// beside a plain biquad per channel and a plain cascade of nine as yardsticks;
// the bypassed equaliser is the idle case.
//
// Ratios to the cascade hold only within one process, and only with the
// repetitions interleaved: run one benchmark after another, they follow the
// machine's drift. For the figures:
//   --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true

#include "osr/dsp/eq_params.hpp"
#include "osr/dsp/eq_state.hpp"
#include "osr/dsp/limiter_params.hpp"
#include "osr/dsp/limiter_state.hpp"
#include "osr/model/arrangement/devices.hpp"
#include "tests/support/users_chain.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using osr::model::device::eq_param_id;
using osr::model::device::limiter_param_id;

constexpr std::int64_t block = 256;
constexpr double rate = 48000;

struct stereo_block
{
    std::vector<float> l, r;
    float* ch[2];

    explicit stereo_block(float amplitude) : l(block), r(block)
    {
        unsigned x = 1;
        for (std::int64_t i = 0; i < block; ++i) {
            x = x * 1664525u + 1013904223u;
            const float n = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 0.2f;
            l[i] = amplitude * (std::sin(0.05f * static_cast<float>(i)) + n);
            r[i] = amplitude * (std::sin(0.07f * static_cast<float>(i)) - n);
        }
        ch[0] = l.data();
        ch[1] = r.data();
    }
};

void per_frame(benchmark::State& st)
{
    st.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(block) * 1e-9,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

std::unique_ptr<osr::dsp::eq::processor_state> typical_eq()
{
    auto s = std::make_unique<osr::dsp::eq::processor_state>();
    s->design(rate);
    for (const auto& [id, d] : osr::model::device::eq_params::parameters)
        s->set_parameter(id, d.default_value);
    for (auto [id, v] : osr::test::users_eq_settings)
        s->set_parameter(id, v);
    s->set_parameter(eq_param_id::out_gain, -1);
    return s;
}

// Every band of the chain in use (nine sections); the argument 1 runs the
// chain frame by frame, as it ran before the block path.
void eq_steady(benchmark::State& st)
{
    auto s = typical_eq();
    s->frame_by_frame = st.range(0) != 0;
    stereo_block b(0.3f);
    stereo_block work(0.0f);
    for (auto _ : st) {
        work.l = b.l;
        work.r = b.r;
        s->process_block(work.ch, 2, block);
        benchmark::ClobberMemory();
    }
    per_frame(st);
}
BENCHMARK(eq_steady)->ArgName("frame_by_frame")->Arg(0)->Arg(1);

// Gain, frequency and Q of every band glide all the time.
void eq_ramping(benchmark::State& st)
{
    auto s = typical_eq();
    s->frame_by_frame = st.range(0) != 0;
    stereo_block b(0.3f);
    stereo_block work(0.0f);
    bool up = false;
    for (auto _ : st) {
        up = !up;
        for (auto id :
             {eq_param_id::ls_gain_db, eq_param_id::bell_1_gain_db, eq_param_id::bell_2_gain_db,
              eq_param_id::bell_3_gain_db, eq_param_id::hs_gain_db})
            s->set_parameter(id, up ? 4.0 : -4.0);
        for (auto id :
             {eq_param_id::bell_1_freq, eq_param_id::bell_2_freq, eq_param_id::bell_3_freq})
            s->set_parameter(id, up ? 900.0 : 1100.0);
        for (auto id : {eq_param_id::bell_1_q, eq_param_id::bell_2_q, eq_param_id::bell_3_q})
            s->set_parameter(id, up ? 0.8 : 1.2);
        work.l = b.l;
        work.r = b.r;
        s->process_block(work.ch, 2, block);
        benchmark::ClobberMemory();
    }
    per_frame(st);
}
BENCHMARK(eq_ramping)->ArgName("frame_by_frame")->Arg(0)->Arg(1);

void eq_bypassed(benchmark::State& st)
{
    auto s = typical_eq();
    s->set_parameter(eq_param_id::global_bypass, 1);
    stereo_block b(0.3f);
    for (auto _ : st) {
        s->process_block(b.ch, 2, block);
        benchmark::ClobberMemory();
    }
    per_frame(st);
}
BENCHMARK(eq_bypassed);

// A transposed direct-form II biquad per channel, the usual single band.
void single_biquad(benchmark::State& st)
{
    const float b0 = 1.02f, b1 = -1.9f, b2 = 0.9f, a1 = -1.9f, a2 = 0.92f;
    float z1[2] = {0, 0}, z2[2] = {0, 0};
    stereo_block b(0.3f);
    stereo_block work(0.0f);
    for (auto _ : st) {
        work.l = b.l;
        work.r = b.r;
        for (int c = 0; c < 2; ++c) {
            float* x = work.ch[c];
            for (std::int64_t i = 0; i < block; ++i) {
                const float in = x[i];
                const float y = b0 * in + z1[c];
                z1[c] = b1 * in - a1 * y + z2[c];
                z2[c] = b2 * in - a2 * y;
                x[i] = y;
            }
        }
        benchmark::ClobberMemory();
    }
    per_frame(st);
}
BENCHMARK(single_biquad);

// The yardstick for the equaliser: nine peaking biquads (transposed direct
// form II) in cascade, frame by frame, both channels.
void plain_cascade(benchmark::State& st)
{
    struct section
    {
        float b0, b1, b2, a1, a2;
        float z1[2], z2[2];
    };
    section sections[9];
    const double frequencies[9] = {40, 120, 300, 700, 1500, 2500, 6000, 10000, 16000};
    for (int k = 0; k < 9; ++k) {
        // A peak of +2 dB, Q 1.
        const double a = std::pow(10.0, 2.0 / 40.0);
        const double w = 2.0 * M_PI * frequencies[k] / rate;
        const double alpha = std::sin(w) / 2.0;
        const double a0 = 1.0 + alpha / a;
        sections[k] = {static_cast<float>((1.0 + alpha * a) / a0),
                       static_cast<float>(-2.0 * std::cos(w) / a0),
                       static_cast<float>((1.0 - alpha * a) / a0),
                       static_cast<float>(-2.0 * std::cos(w) / a0),
                       static_cast<float>((1.0 - alpha / a) / a0),
                       {0, 0},
                       {0, 0}};
    }
    stereo_block b(0.3f);
    stereo_block work(0.0f);
    for (auto _ : st) {
        work.l = b.l;
        work.r = b.r;
        for (std::int64_t i = 0; i < block; ++i) {
            for (int c = 0; c < 2; ++c) {
                float x = work.ch[c][i];
                for (auto& q : sections) {
                    const float y = q.b0 * x + q.z1[c];
                    q.z1[c] = q.b1 * x - q.a1 * y + q.z2[c];
                    q.z2[c] = q.b2 * x - q.a2 * y;
                    x = y;
                }
                work.ch[c][i] = x;
            }
        }
        benchmark::ClobberMemory();
    }
    per_frame(st);
}
BENCHMARK(plain_cascade);

std::unique_ptr<osr::dsp::limiter::processor_state> default_limiter()
{
    auto s = std::make_unique<osr::dsp::limiter::processor_state>();
    s->update_coefficients(rate);
    s->prepare_block_size(block);
    for (const auto& [id, d] : osr::model::device::limiter_params::parameters)
        s->set_parameter(id, d.default_value);
    s->set_parameter(limiter_param_id::out_ceiling_db, -1.0);
    return s;
}

// Program material that stays under the ceiling: the limiter only watches.
void limiter_under_ceiling(benchmark::State& st)
{
    auto s = default_limiter();
    stereo_block quiet(0.3f);
    stereo_block work(0.0f);
    for (auto _ : st) {
        work.l = quiet.l;
        work.r = quiet.r;
        s->process_block(work.ch, 2, block);
        benchmark::DoNotOptimize(work.l.data());
    }
    per_frame(st);
}
BENCHMARK(limiter_under_ceiling);

// A loud signal: the limiter reduces most of the time.
void limiter_steady(benchmark::State& st)
{
    auto s = default_limiter();
    stereo_block loud(1.5f);
    stereo_block work(0.0f);
    for (auto _ : st) {
        work.l = loud.l;
        work.r = loud.r;
        s->process_block(work.ch, 2, block);
        benchmark::DoNotOptimize(work.l.data());
    }
    per_frame(st);
}
BENCHMARK(limiter_steady);

// Program material mostly under the ceiling, with peaks over it.
void limiter_typical(benchmark::State& st)
{
    auto s = default_limiter();
    stereo_block loud(0.6f);
    stereo_block work(0.0f);
    for (auto _ : st) {
        work.l = loud.l;
        work.r = loud.r;
        s->process_block(work.ch, 2, block);
        benchmark::DoNotOptimize(work.l.data());
    }
    per_frame(st);
}
BENCHMARK(limiter_typical);

void limiter_ramping(benchmark::State& st)
{
    auto s = default_limiter();
    stereo_block loud(1.5f);
    stereo_block work(0.0f);
    bool up = false;
    for (auto _ : st) {
        up = !up;
        s->set_parameter(limiter_param_id::input_gain_db, up ? 3.0 : 0.0);
        s->set_parameter(limiter_param_id::out_ceiling_db, up ? -3.0 : -1.0);
        work.l = loud.l;
        work.r = loud.r;
        s->process_block(work.ch, 2, block);
        benchmark::DoNotOptimize(work.l.data());
    }
    per_frame(st);
}
BENCHMARK(limiter_ramping);

// The copy of the block alone, which every benchmark above includes.
void limiter_block_copy(benchmark::State& st)
{
    stereo_block loud(1.5f);
    stereo_block work(0.0f);
    for (auto _ : st) {
        work.l = loud.l;
        work.r = loud.r;
        benchmark::DoNotOptimize(work.l.data());
        benchmark::ClobberMemory();
    }
    per_frame(st);
}
BENCHMARK(limiter_block_copy);

} // namespace
