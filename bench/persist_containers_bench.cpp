// Persistent containers against copying a standard container per update.
// Every "std_copy" benchmark copies the whole container and then changes the
// copy, which is what keeping the old version costs without sharing.

#include "osr/persist/flex_vector.hpp"
#include "osr/persist/map.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

// --- live heap bytes, for the bytes retained per version ------------------

namespace {
// Signed, because readers subtract two snapshots. The constant initialiser sets it before any
// dynamic initialisation runs, so allocations made by other static objects at start-up are counted
// too.
std::atomic<long long> live_bytes{0};
}

// Replaces the global allocator for the whole program, so container nodes and buffers obtained
// through plain new are counted. Memory taken straight from malloc is not.
void* operator new(std::size_t n)
{
    // malloc(0) may return null, which the check below would take for exhaustion, while new must
    // give a non-null pointer even for zero bytes.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p) {
        throw std::bad_alloc();
    }
    // Counts the block's usable size rather than n, since delete can read the same figure back
    // from the pointer alone and the two sides cancel exactly. Relaxed order is enough because the
    // counter guards no other data.
    live_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
void operator delete(void* p) noexcept
{
    if (p) {
        // The size has to be read while the block is still allocated; after free the pointer may
        // no longer be queried.
        live_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)),
                             std::memory_order_relaxed);
        std::free(p);
    }
}
// The sized form ignores the size it is given and forwards, so both forms subtract what new added.
// The requested size could be smaller than the usable size and would leave the counter drifting
// upwards.
void operator delete(void* p, std::size_t) noexcept
{
    operator delete(p);
}

namespace {

using osr::persist::flex_vector;
using osr::persist::map;
using u64 = std::uint64_t;

// An element of a realistic size: a region record is about this big.
struct item
{
    // In the sequence benchmarks slot 0 holds the element's index and is what reads touch, while
    // slot 1 is the one updates increment. Six doubles make 48 bytes.
    double values[6] = {};
    bool operator==(const item&) const = default;
};

std::vector<item> std_items(std::size_t n)
{
    std::vector<item> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i].values[0] = static_cast<double>(i);
    }
    return v;
}

// Goes through a standard vector so that both kinds of sequence start with equal contents; the
// intermediate vector is gone by the time this returns.
flex_vector<item> persist_items(std::size_t n)
{
    const auto v = std_items(n);
    return flex_vector<item>(v.begin(), v.end());
}

// The fixed seed gives the persistent and the standard benchmark the same positions for the same
// n. n must not be zero, as it is the divisor below.
std::vector<std::size_t> random_indices(std::size_t n)
{
    std::mt19937_64 g(42);
    // The length is a power of two so that callers can wrap with a mask: k = 4095 reads the last
    // entry, and k = 4096 masked with 4095 is 0 again.
    std::vector<std::size_t> idx(4096);
    for (auto& i : idx) {
        i = g() % n;
    }
    return idx;
}

// --- sequences --------------------------------------------------------------

void vector_update_persist(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    auto v = persist_items(n);
    const auto idx = random_indices(n);
    std::size_t k = 0;
    for (auto _ : state) {
        // The callback gets the element by value and returns its replacement; v itself stays as it
        // was, so two versions exist until the assignment below.
        auto next = v.update(idx[k++ & 4095], [](item x) {
            x.values[1] += 1;
            return x;
        });
        benchmark::DoNotOptimize(next);
        // The new version becomes the base of the next round and the old one is released within
        // the iteration, so its teardown is part of the measured time.
        v = std::move(next);
    }
}
BENCHMARK(vector_update_persist)->Arg(1000)->Arg(100000);

void vector_update_std_copy(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    auto v = std_items(n);
    const auto idx = random_indices(n);
    std::size_t k = 0;
    for (auto _ : state) {
        // Copies all n items for one changed double: 48,000 bytes at n = 1000 and 4,800,000 at n =
        // 100000.
        auto next = v;
        next[idx[k++ & 4095]].values[1] += 1;
        benchmark::DoNotOptimize(next.data());
        v = std::move(next);
    }
}
BENCHMARK(vector_update_std_copy)->Arg(1000)->Arg(100000);

void vector_insert_erase_middle_persist(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    auto v = persist_items(n);
    for (auto _ : state) {
        // Insert and erase are paired so the length returns to n and rounds stay comparable. With
        // n = 1000, a blank item goes in at 500, making 1001, then the item at 333 leaves.
        auto next = v.insert(n / 2, item{}).erase(n / 3);
        benchmark::DoNotOptimize(next);
        v = std::move(next);
    }
}
BENCHMARK(vector_insert_erase_middle_persist)->Arg(1000)->Arg(100000);

void vector_insert_erase_middle_std_copy(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    auto v = std_items(n);
    for (auto _ : state) {
        auto next = v;
        // A fresh copy generally has no spare capacity, so this insert tends to reallocate and
        // move the items a second time.
        next.insert(next.begin() + static_cast<std::ptrdiff_t>(n / 2), item{});
        next.erase(next.begin() + static_cast<std::ptrdiff_t>(n / 3));
        benchmark::DoNotOptimize(next.data());
        v = std::move(next);
    }
}
BENCHMARK(vector_insert_erase_middle_std_copy)->Arg(1000)->Arg(100000);

void vector_lookup_persist(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto v = persist_items(n);
    const auto idx = random_indices(n);
    std::size_t k = 0;
    for (auto _ : state) {
        // Indices are random, so the time includes the cache misses of jumping about, not just the
        // path to the element.
        benchmark::DoNotOptimize(v[idx[k++ & 4095]].values[0]);
    }
}
BENCHMARK(vector_lookup_persist)->Arg(1000)->Arg(100000);

void vector_lookup_std(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto v = std_items(n);
    const auto idx = random_indices(n);
    std::size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(v[idx[k++ & 4095]].values[0]);
    }
}
BENCHMARK(vector_lookup_std)->Arg(1000)->Arg(100000);

void vector_iterate_persist(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto v = persist_items(n);
    for (auto _ : state) {
        double sum = 0;
        for (const auto& x : v) {
            sum += x.values[0];
        }
        // Without a use of the sum the compiler could drop the whole loop.
        benchmark::DoNotOptimize(sum);
    }
    // Reports a rate per element, which makes the runs with 1,000 and 100,000 elements directly
    // comparable.
    state.SetItemsProcessed(static_cast<long long>(state.iterations() * n));
}
BENCHMARK(vector_iterate_persist)->Arg(1000)->Arg(100000);

void vector_iterate_std(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto v = std_items(n);
    for (auto _ : state) {
        double sum = 0;
        for (const auto& x : v) {
            sum += x.values[0];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<long long>(state.iterations() * n));
}
BENCHMARK(vector_iterate_std)->Arg(1000)->Arg(100000);

// Building a sequence element by element: through a transient, by
// persistent push_back, and std::vector's push_back without a reserve.
void vector_push_back_transient(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto t = flex_vector<item>{}.transient();
        for (std::size_t i = 0; i < n; ++i) {
            // The inner braces fill the array: slot 0 gets i and the other five become zero.
            t.push_back(item{{static_cast<double>(i)}});
        }
        // Called on an rvalue: the transient is given up here and must not be used for further
        // pushes.
        auto v = std::move(t).persistent();
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(static_cast<long long>(state.iterations() * n));
}
BENCHMARK(vector_push_back_transient)->Arg(100000);

void vector_push_back_persist(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        flex_vector<item> v;
        for (std::size_t i = 0; i < n; ++i) {
            // v is passed as an lvalue, so the old version is still held while the next one is
            // made, and is dropped at the assignment.
            v = v.push_back(item{{static_cast<double>(i)}});
        }
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(static_cast<long long>(state.iterations() * n));
}
BENCHMARK(vector_push_back_persist)->Arg(100000);

void vector_push_back_std(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        std::vector<item> v;
        for (std::size_t i = 0; i < n; ++i) {
            v.push_back(item{{static_cast<double>(i)}});
        }
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(static_cast<long long>(state.iterations() * n));
}
BENCHMARK(vector_push_back_std)->Arg(100000);

// --- maps -------------------------------------------------------------------

// Keys spread like the first word of random identifiers.
std::vector<u64> random_keys(std::size_t n)
{
    // A fixed seed makes the persistent and standard runs use identical keys. Repeats are not
    // filtered out, being vanishingly unlikely among 64-bit values.
    std::mt19937_64 g(7);
    std::vector<u64> keys(n);
    for (auto& k : keys) {
        k = g();
    }
    return keys;
}

// Serves as set-up for other benchmarks and also as the timed body of map_build_persist, so a
// change here alters what that one measures.
map<u64, item> persist_map(const std::vector<u64>& keys)
{
    map<u64, item> m;
    for (u64 k : keys) {
        m = m.set(k, item{});
    }
    return m;
}

// The timed body of map_build_std as well as set-up elsewhere. Nothing is reserved, so rehashing
// while the map grows is part of the build cost.
std::unordered_map<u64, item> std_map(const std::vector<u64>& keys)
{
    std::unordered_map<u64, item> m;
    for (u64 k : keys) {
        m[k] = item{};
    }
    return m;
}

// Building a map entry by entry.
void map_build_transient(benchmark::State& state)
{
    const auto keys = random_keys(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto t = map<u64, item>{}.transient();
        for (u64 k : keys) {
            t.set(k, item{});
        }
        auto m = std::move(t).persistent();
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(static_cast<long long>(state.iterations() * keys.size()));
}
BENCHMARK(map_build_transient)->Arg(1000)->Arg(100000);

void map_build_persist(benchmark::State& state)
{
    const auto keys = random_keys(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // The map is a temporary, so destroying it is timed along with building it.
        benchmark::DoNotOptimize(persist_map(keys));
    }
    state.SetItemsProcessed(static_cast<long long>(state.iterations() * keys.size()));
}
BENCHMARK(map_build_persist)->Arg(1000)->Arg(100000);

void map_build_std(benchmark::State& state)
{
    const auto keys = random_keys(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(std_map(keys));
    }
    state.SetItemsProcessed(static_cast<long long>(state.iterations() * keys.size()));
}
BENCHMARK(map_build_std)->Arg(1000)->Arg(100000);

void map_update_persist(benchmark::State& state)
{
    const auto keys = random_keys(static_cast<std::size_t>(state.range(0)));
    auto m = persist_map(keys);
    std::size_t k = 0;
    for (auto _ : state) {
        // The key is present, since m was built from the same list. Keys are visited in list order
        // and wrap by remainder, because the list length is not a power of two.
        auto next = m.update(keys[k++ % keys.size()], [](item x) {
            x.values[1] += 1;
            return x;
        });
        benchmark::DoNotOptimize(next);
        m = std::move(next);
    }
}
BENCHMARK(map_update_persist)->Arg(1000)->Arg(100000);

void map_update_std_copy(benchmark::State& state)
{
    const auto keys = random_keys(static_cast<std::size_t>(state.range(0)));
    auto m = std_map(keys);
    std::size_t k = 0;
    for (auto _ : state) {
        // Copying an unordered_map allocates a node for every entry as well as the bucket array.
        auto next = m;
        next[keys[k++ % keys.size()]].values[1] += 1;
        benchmark::DoNotOptimize(next);
        m = std::move(next);
    }
}
BENCHMARK(map_update_std_copy)->Arg(1000)->Arg(100000);

void map_insert_erase_persist(benchmark::State& state)
{
    const auto keys = random_keys(static_cast<std::size_t>(state.range(0)));
    auto m = persist_map(keys);
    std::size_t k = 0;
    for (auto _ : state) {
        const u64 key = keys[k++ % keys.size()];
        // Flipping the lowest bit yields a neighbouring key that is almost certainly absent: 6
        // becomes 7, and 7 becomes 6. This half swaps key for that neighbour.
        auto next = m.erase(key).set(key ^ 1, item{});
        benchmark::DoNotOptimize(next);
        // Swaps back, so the key set is the same at the start of every iteration and the size does
        // not drift.
        m = next.erase(key ^ 1).set(key, item{});
    }
}
BENCHMARK(map_insert_erase_persist)->Arg(1000)->Arg(100000);

void map_insert_erase_std_copy(benchmark::State& state)
{
    const auto keys = random_keys(static_cast<std::size_t>(state.range(0)));
    auto m = std_map(keys);
    std::size_t k = 0;
    for (auto _ : state) {
        const u64 key = keys[k++ % keys.size()];
        // One copy serves all four changes below, while the persistent counterpart produces a new
        // version for each change.
        auto next = m;
        next.erase(key);
        next[key ^ 1] = item{};
        benchmark::DoNotOptimize(next);
        next.erase(key ^ 1);
        next[key] = item{};
        m = std::move(next);
    }
}
BENCHMARK(map_insert_erase_std_copy)->Arg(1000)->Arg(100000);

void map_lookup_persist(benchmark::State& state)
{
    const auto keys = random_keys(static_cast<std::size_t>(state.range(0)));
    const auto m = persist_map(keys);
    std::size_t k = 0;
    for (auto _ : state) {
        // Every lookup is a hit. The result of find is kept without being dereferenced, so reading
        // the item is not part of the loop.
        benchmark::DoNotOptimize(m.find(keys[k++ % keys.size()]));
    }
}
BENCHMARK(map_lookup_persist)->Arg(1000)->Arg(100000);

void map_lookup_std(benchmark::State& state)
{
    const auto keys = random_keys(static_cast<std::size_t>(state.range(0)));
    const auto m = std_map(keys);
    std::size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.find(keys[k++ % keys.size()]));
    }
}
BENCHMARK(map_lookup_std)->Arg(1000)->Arg(100000);

void map_iterate_persist(benchmark::State& state)
{
    const auto keys = random_keys(static_cast<std::size_t>(state.range(0)));
    const auto m = persist_map(keys);
    for (auto _ : state) {
        double sum = 0;
        // The items were stored blank, so the sum stays zero; the work measured is visiting the
        // entries.
        for (const auto& [k, x] : m) {
            sum += x.values[0];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<long long>(state.iterations() * keys.size()));
}
BENCHMARK(map_iterate_persist)->Arg(1000)->Arg(100000);

void map_iterate_std(benchmark::State& state)
{
    const auto keys = random_keys(static_cast<std::size_t>(state.range(0)));
    const auto m = std_map(keys);
    for (auto _ : state) {
        double sum = 0;
        for (const auto& [k, x] : m) {
            sum += x.values[0];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<long long>(state.iterations() * keys.size()));
}
BENCHMARK(map_iterate_std)->Arg(1000)->Arg(100000);

// --- bytes retained per version ----------------------------------------------

// Keeps 1,000 versions, each one update away from the previous one, and
// reports the heap bytes each version adds. The versions are made on a
// fresh thread, whose free lists start empty, so that every node they keep
// is counted.
template <class Make, class Update> void retained(benchmark::State& state, Make make, Update update)
{
    constexpr int versions = 1000;
    for (auto _ : state) {
        // Built before the thread starts and before the first snapshot, so the base container's
        // own memory stays out of the result.
        auto first = make(static_cast<std::size_t>(state.range(0)));
        double per_version = 0;
        std::thread([&] {
            std::vector<decltype(first)> kept;
            // Reserving ahead of the snapshot keeps this vector's buffer out of the count, and
            // avoids a regrowth in the middle of the measurement.
            kept.reserve(versions);
            const long long before = live_bytes.load();
            kept.push_back(first);
            for (int i = 1; i < versions; ++i) {
                // Version i is derived from version i - 1 and both stay in kept, so whatever they
                // do not share remains allocated.
                kept.push_back(update(kept.back(), i));
            }
            // Read while kept is still alive, since its destruction at the end of the lambda gives
            // the memory back. The divisor is 999, the number of updates made. The join that
            // follows makes the result visible to the benchmark thread.
            per_version = static_cast<double>(live_bytes.load() - before) / (versions - 1);
        }).join();
        state.counters["bytes_per_version"] = per_version;
    }
}

void retained_vector_persist(benchmark::State& state)
{
    retained(state, persist_items, [](const flex_vector<item>& v, int i) {
        // 7919 shares no factor with 1000 or 100000, so the 999 updates hit different positions:
        // with 1000 items, i = 1 gives 919 and i = 2 gives 838. The largest product, 999 * 7919 =
        // 7,911,081, fits an int.
        return v.update(static_cast<std::size_t>(i * 7919) % v.size(), [](item x) {
            x.values[1] += 1;
            return x;
        });
    });
}
// A single iteration suffices, because the result of interest is the byte counter and not the
// time.
BENCHMARK(retained_vector_persist)->Arg(1000)->Arg(100000)->Iterations(1);

void retained_vector_std_copy(benchmark::State& state)
{
    retained(state, std_items, [](const std::vector<item>& v, int i) {
        auto next = v;
        // Follows the same sequence of positions as the persistent variant.
        next[static_cast<std::size_t>(i * 7919) % v.size()].values[1] += 1;
        return next;
    });
}
BENCHMARK(retained_vector_std_copy)->Arg(1000)->Arg(100000)->Iterations(1);

void retained_map_persist(benchmark::State& state)
{
    const auto keys = random_keys(static_cast<std::size_t>(state.range(0)));
    // The size argument is ignored because keys already has that length. The lambdas may hold keys
    // by reference, as retained joins its thread before returning.
    retained(
        state, [&](std::size_t) { return persist_map(keys); },
        [&](const map<u64, item>& m, int i) {
            return m.update(keys[static_cast<std::size_t>(i * 7919) % keys.size()], [](item x) {
                x.values[1] += 1;
                return x;
            });
        });
}
BENCHMARK(retained_map_persist)->Arg(1000)->Arg(100000)->Iterations(1);

void retained_map_std_copy(benchmark::State& state)
{
    const auto keys = random_keys(static_cast<std::size_t>(state.range(0)));
    retained(
        state, [&](std::size_t) { return std_map(keys); },
        [&](const std::unordered_map<u64, item>& m, int i) {
            // Each kept version owns its full set of nodes and buckets, and all of them count
            // towards the bytes reported.
            auto next = m;
            next[keys[static_cast<std::size_t>(i * 7919) % keys.size()]].values[1] += 1;
            return next;
        });
}
BENCHMARK(retained_map_std_copy)->Arg(1000)->Arg(100000)->Iterations(1);

} // namespace
