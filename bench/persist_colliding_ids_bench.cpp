// Identifiers hash by their first word, and a document chooses its own ids:
// tables of records whose ids all share that word, beside the same number of
// random ids, built one insert at a time as a document load builds them,
// then every id looked up, and the table taken apart again.
//
//   taskset -c 2 build/bench/bench/osr_persist_colliding_ids_bench

#include "osr/persist/table.hpp"
#include "osr/persist/map.hpp"
#include "osr/util/uuid.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using namespace osr;

struct track_tag
{
};
using track_id = util::uuid_for<track_tag>;

// A record of about a track's size.
struct track
{
    track_id id;
    std::string name;
    float gain = 1.0f;
    float panning = 0.0f;
    bool operator==(const track&) const = default;
};

std::vector<track_id> make_ids(std::size_t n, bool colliding)
{
    std::mt19937_64 engine{n};
    std::set<std::uint64_t> seconds;
    std::vector<track_id> ids;
    while (ids.size() < n) {
        const std::uint64_t w0 = colliding ? 0x0123456789ab4defull : engine();
        const std::uint64_t w1 = engine();
        if (seconds.insert(w1).second)
            ids.push_back({w0, w1});
    }
    return ids;
}

void build_table(benchmark::State& state, bool colliding)
{
    const auto ids = make_ids(static_cast<std::size_t>(state.range(0)), colliding);
    for (auto _ : state) {
        persist::table<track> t;
        for (const auto& id : ids)
            t = std::move(t).insert(track{id, "track", 1.0f, 0.0f});
        benchmark::DoNotOptimize(t.size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ids.size()));
}

void table_random_ids(benchmark::State& state)
{
    build_table(state, false);
}
void table_colliding_ids(benchmark::State& state)
{
    build_table(state, true);
}
BENCHMARK(table_random_ids)->Arg(4'000)->Arg(20'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK(table_colliding_ids)
    ->Arg(4'000)
    ->Arg(20'000)
    ->Arg(200'000)
    ->Unit(benchmark::kMillisecond);

// Persistent inserts (each keeps the old version), lookups and erases.
void map_cycle(benchmark::State& state, bool colliding)
{
    const auto ids = make_ids(static_cast<std::size_t>(state.range(0)), colliding);
    for (auto _ : state) {
        persist::map<track_id, int> m;
        for (const auto& id : ids)
            m = m.set(id, 1);
        int found = 0;
        for (const auto& id : ids)
            found += *m.find(id);
        for (const auto& id : ids)
            m = m.erase(id);
        benchmark::DoNotOptimize(found);
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ids.size()));
}

void map_random_ids(benchmark::State& state)
{
    map_cycle(state, false);
}
void map_colliding_ids(benchmark::State& state)
{
    map_cycle(state, true);
}
BENCHMARK(map_random_ids)->Arg(20'000)->Unit(benchmark::kMillisecond);
BENCHMARK(map_colliding_ids)->Arg(20'000)->Unit(benchmark::kMillisecond);

// The standard set with the hash of both words, as the draws use it, and
// with the first word alone.
template <class Hash> void std_set(benchmark::State& state, bool colliding)
{
    const auto ids = make_ids(static_cast<std::size_t>(state.range(0)), colliding);
    for (auto _ : state) {
        std::unordered_set<track_id, Hash> s;
        for (const auto& id : ids)
            s.insert(id);
        benchmark::DoNotOptimize(s.size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ids.size()));
}

void std_set_random_ids(benchmark::State& state)
{
    std_set<util::uuid_hash>(state, false);
}
void std_set_colliding_ids(benchmark::State& state)
{
    std_set<util::uuid_hash>(state, true);
}
void std_set_first_word_colliding_ids(benchmark::State& state)
{
    std_set<std::hash<track_id>>(state, true);
}
BENCHMARK(std_set_random_ids)->Arg(20'000)->Unit(benchmark::kMillisecond);
BENCHMARK(std_set_colliding_ids)->Arg(20'000)->Unit(benchmark::kMillisecond);
BENCHMARK(std_set_first_word_colliding_ids)->Arg(20'000)->Unit(benchmark::kMillisecond);

} // namespace
