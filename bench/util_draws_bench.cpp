/*
 * Times single draws from the random engine, the number and uuid draws built on it, and the trips
 * of a uuid and of an engine through text. Each benchmark makes its engine before the timed loop,
 * so that setup is not counted, and hands each result to DoNotOptimize, without which the compiler
 * could drop the work. One iteration counts as one item, which gives a rate per draw or trip.
 */
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "osr/util/random.hpp"
#include "osr/util/uuid.hpp"

namespace {

using osr::util::random_engine;

// Serves only as the template argument of the uuid functions.
struct tag
{
};

void engine_output(benchmark::State& state)
{
    random_engine e;
    for (auto _ : state) {
        benchmark::DoNotOptimize(e());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(engine_output);

void uniform_int_small(benchmark::State& state)
{
    random_engine e;
    for (auto _ : state) {
        benchmark::DoNotOptimize(osr::util::uniform_int(e, 0, 99));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(uniform_int_small);

// The upper bound is 2^64 - 1. Counting both ends, that range has 2^64 values, a count too large
// for 64 bits.
void uniform_int_full_range(benchmark::State& state)
{
    random_engine e;
    for (auto _ : state) {
        benchmark::DoNotOptimize(osr::util::uniform_int(e, 0, ~std::uint64_t{0}));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(uniform_int_full_range);

void uniform_int_wide(benchmark::State& state)
{
    random_engine e;
    // Needs 41 bits, so it lies beyond 32-bit range, and is no power of two.
    const std::uint64_t top = (std::uint64_t{1} << 40) + 12345;
    for (auto _ : state) {
        benchmark::DoNotOptimize(osr::util::uniform_int(e, 0, top));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(uniform_int_wide);

void unit_float_draw(benchmark::State& state)
{
    random_engine e;
    for (auto _ : state) {
        benchmark::DoNotOptimize(osr::util::unit_float(e));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(unit_float_draw);

void unit_double_draw(benchmark::State& state)
{
    random_engine e;
    for (auto _ : state) {
        benchmark::DoNotOptimize(osr::util::unit_double(e));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(unit_double_draw);

void random_uuid_generation(benchmark::State& state)
{
    random_engine e;
    for (auto _ : state) {
        benchmark::DoNotOptimize(osr::util::random_uuid<tag>(e));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(random_uuid_generation);

void uuid_text_round_trip(benchmark::State& state)
{
    random_engine e;
    // Drawn once, outside the loop, so only formatting and parsing are timed.
    const auto id = osr::util::random_uuid<tag>(e);
    for (auto _ : state) {
        const std::string text = osr::util::uuid_to_string(id);
        benchmark::DoNotOptimize(osr::util::parse_uuid<tag>(text));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(uuid_text_round_trip);

void engine_text_round_trip(benchmark::State& state)
{
    random_engine e(77);
    // Moves the engine on from its seeded state before it is written out; the loop itself draws
    // nothing.
    e.discard(100);
    for (auto _ : state) {
        const std::string text(e);
        random_engine back(text);
        benchmark::DoNotOptimize(back);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(engine_text_round_trip);

} // namespace
