#include "osr/persist/atom.hpp"
#include "osr/persist/detail/heap.hpp"
#include "osr/persist/flex_vector.hpp"
#include "osr/persist/map.hpp"
#include "osr/persist/spin_lock.hpp"
#include "osr/persist/table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace osr::persist {
namespace {

using u64 = std::uint64_t;

struct record
{
    u64 id = 0;
    std::string name;
    bool operator==(const record&) const = default;
};

constexpr int thread_count = 4;

TEST(persist_threads, copies_are_read_and_updated_on_several_threads)
{
    flex_vector<int> v;
    map<u64, int> m;
    table<record> t;
    for (int i = 0; i < 2000; ++i) {
        v = v.push_back(i);
        m = m.set(static_cast<u64>(i), i);
        t = t.insert({static_cast<u64>(i), std::to_string(i)});
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < thread_count; ++n) {
        // Each thread gets its own copies; the originals go away while the
        // threads still run, so the last reference drops on some thread.
        threads.emplace_back([v, m, t, n, &failures] {
            auto mv = v;
            auto mm = m;
            auto mt = t;
            for (int i = 0; i < 500; ++i) {
                const auto k = static_cast<std::size_t>((i * 7 + n) % 2000);
                mv = mv.set(k, -n).insert(k, n).erase(k + 1);
                mm = mm.set(k, -n).erase(static_cast<u64>((k + 1) % 2000));
                mt = mt.update(k, [&](record r) {
                    r.name = "thread " + std::to_string(n);
                    return r;
                });
                if (v[k] != static_cast<int>(k) || m.at(k) != static_cast<int>(k) ||
                    t.at(k).name != std::to_string(k) || mv[k] != n) {
                    ++failures;
                }
            }
            long sum = 0;
            for (int x : v) {
                sum += x;
            }
            for (const auto& [k, x] : m) {
                sum -= x;
            }
            if (sum != 0 || mv.size() != 2000) {
                ++failures;
            }
        });
    }
    v = {};
    m = {};
    t = {};
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

TEST(persist_threads, in_place_updates_wait_for_the_last_other_reference)
{
    // Readers on other threads hold copies and drop them at any moment; the
    // owner updates its moved-from value meanwhile. Nodes a reader can still
    // see are copied; once the last reader lets go, the owner writes them in
    // place, after the reader's last read.
    for (int round = 0; round < 20; ++round) {
        flex_vector<int> v;
        map<u64, int> m;
        auto tv = v.transient();
        auto tm = m.transient();
        for (int i = 0; i < 1500; ++i) {
            tv.push_back(i);
            tm.set(static_cast<u64>(i), i);
        }
        v = std::move(tv).persistent();
        m = std::move(tm).persistent();
        std::atomic<int> failures{0};
        std::vector<std::thread> readers;
        for (int n = 0; n < thread_count; ++n) {
            readers.emplace_back([v, m, n, &failures]() mutable {
                long sum = 0;
                for (int pass = 0; pass <= n; ++pass) {
                    for (int x : v) {
                        sum += x;
                    }
                    for (const auto& [k, x] : m) {
                        sum -= x;
                    }
                }
                if (sum != 0 || v[1499] != 1499 || m.at(1499) != 1499) {
                    ++failures;
                }
                v = {};
                m = {};
            });
        }
        for (int i = 0; i < 3000; ++i) {
            const auto k = static_cast<std::size_t>((i * 37) % 1500);
            v = std::move(v).set(k, -i);
            m = std::move(m).set(k, -i);
        }
        for (auto& th : readers) {
            th.join();
        }
        for (int i = 0; i < 300; ++i) {
            v = std::move(v).set(static_cast<std::size_t>(i), i);
            m = std::move(m).set(static_cast<u64>(i), i);
        }
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(v.size(), 1500u);
        EXPECT_EQ(m.size(), 1500u);
    }
}

TEST(persist_threads, nodes_freed_on_another_thread)
{
    // A producer builds versions, a consumer destroys them: every node is
    // freed on the thread that did not allocate it.
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<map<u64, std::string>> queue;
    bool done = false;
    std::thread consumer([&] {
        for (;;) {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return done || !queue.empty(); });
            if (queue.empty()) {
                return;
            }
            auto value = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            (void)value.size();
        }
    });
    map<u64, std::string> m;
    for (u64 i = 0; i < 3000; ++i) {
        m = m.set(i, "value " + std::to_string(i));
        if (i % 3 == 0) {
            std::lock_guard lock(mutex);
            queue.push_back(m);
            m = m.erase(i / 2);
        }
        cv.notify_one();
    }
    m = {};
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    cv.notify_one();
    consumer.join();
}

TEST(persist_threads, exiting_threads_release_their_free_lists)
{
    const std::size_t before = detail::heap_blocks_released_at_thread_exit();
    std::size_t cached = 0;
    std::thread worker([&] {
        flex_vector<int> v;
        for (int i = 0; i < 5000; ++i) {
            v = v.push_back(i).set(static_cast<std::size_t>(i / 2), -i);
        }
        v = {};
        cached = detail::heap_cached_blocks();
    });
    worker.join();
    EXPECT_GT(cached, 0u);
    EXPECT_GE(detail::heap_blocks_released_at_thread_exit() - before, cached);
}

TEST(persist_threads, free_lists_are_bounded)
{
    std::thread worker([] {
        std::vector<flex_vector<int>> many;
        for (int i = 0; i < 5000; ++i) {
            many.push_back(flex_vector<int>{i});
        }
        many.clear();
        EXPECT_GT(detail::heap_cached_blocks(), 0u);
        EXPECT_LE(detail::heap_cached_bytes(), detail::heap_cache_bytes);
    });
    worker.join();
}

// A thread's lists fill up to heap_cache_bytes, whatever the block size; the
// block that would pass it goes to the global allocator, and one taken back
// makes room again.
TEST(persist_threads, free_lists_hold_up_to_their_bound_and_not_one_block_more)
{
    struct bound_case
    {
        const char* name;
        std::size_t bytes;
        std::size_t rounded;
    };
    const bound_case cases[] = {
        {"smallest", 1, 16},
        {"one_step", 16, 16},
        {"one_past_a_step", 17, 32},
        {"largest_kept", detail::heap_max_cached_size, detail::heap_max_cached_size},
    };
    // The lists looked up by each call, or once by the caller for many.
    struct per_call
    {
        void* allocate(std::size_t n) const { return detail::heap_allocate(n); }
        void deallocate(void* p, std::size_t n) const { detail::heap_deallocate(p, n); }
    };
    struct looked_up_once
    {
        detail::thread_heap& h = detail::local_heap();
        void* allocate(std::size_t n) const { return detail::heap_allocate(h, n); }
        void deallocate(void* p, std::size_t n) const { detail::heap_deallocate(h, p, n); }
    };
    const auto fill_to_the_bound = [](const bound_case& c, const auto& heap) {
        SCOPED_TRACE(c.name);
        const std::size_t fit = detail::heap_cache_bytes / c.rounded;
        std::vector<void*> blocks(fit + 1);
        for (auto& b : blocks) {
            b = heap.allocate(c.bytes);
        }
        for (std::size_t i = 0; i < fit; ++i) {
            heap.deallocate(blocks[i], c.bytes);
        }
        EXPECT_EQ(detail::heap_cached_blocks(), fit);
        EXPECT_EQ(detail::heap_cached_bytes(), fit * c.rounded);
        heap.deallocate(blocks[fit], c.bytes);
        EXPECT_EQ(detail::heap_cached_blocks(), fit);
        EXPECT_LE(detail::heap_cached_bytes(), detail::heap_cache_bytes);
        void* again = heap.allocate(c.bytes);
        EXPECT_EQ(detail::heap_cached_blocks(), fit - 1);
        heap.deallocate(again, c.bytes);
        EXPECT_EQ(detail::heap_cached_blocks(), fit);
    };
    for (const auto& c : cases) {
        std::thread worker([&] { fill_to_the_bound(c, per_call{}); });
        worker.join();
        std::thread once([&] { fill_to_the_bound(c, looked_up_once{}); });
        once.join();
    }
    std::thread larger([] {
        const std::size_t bytes = detail::heap_max_cached_size + 1;
        detail::heap_deallocate(detail::heap_allocate(bytes), bytes);
        EXPECT_EQ(detail::heap_cached_blocks(), 0u);
        EXPECT_EQ(detail::heap_cached_bytes(), 0u);
    });
    larger.join();
}

TEST(persist_threads, atom_updates_under_contention_lose_nothing)
{
    atom<map<u64, int>> shared{box<map<u64, int>>{}};
    constexpr int per_thread = 300;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int n = 0; n < thread_count; ++n) {
        threads.emplace_back([&, n] {
            for (int i = 0; i < per_thread; ++i) {
                shared.update([&](const map<u64, int>& m) {
                    return m.update(static_cast<u64>(n), [](int x) { return x + 1; })
                        .update(1000, [](int x) { return x + 1; });
                });
            }
        });
    }
    std::thread reader([&] {
        int last = 0;
        while (!stop.load()) {
            const auto snapshot = shared.load();
            const int now = (*snapshot)[1000];
            EXPECT_GE(now, last); // a snapshot never goes back in time
            last = now;
        }
    });
    for (auto& th : threads) {
        th.join();
    }
    stop = true;
    reader.join();
    const auto result = shared.load();
    EXPECT_EQ((*result)[1000], thread_count * per_thread);
    for (int n = 0; n < thread_count; ++n) {
        EXPECT_EQ((*result)[static_cast<u64>(n)], per_thread);
    }
}

TEST(persist_threads, atom_exchange_hands_every_value_to_one_taker)
{
    atom<int> slot{box<int>(0)};
    std::atomic<long> taken{0};
    std::vector<std::thread> threads;
    for (int n = 1; n <= thread_count; ++n) {
        threads.emplace_back([&, n] {
            for (int i = 1; i <= 1000; ++i) {
                taken += *slot.exchange(box<int>(n * 10000 + i)) % 10000;
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    taken += *slot.load() % 10000;
    EXPECT_EQ(taken.load(), thread_count * 1000L * 1001 / 2);
}

TEST(persist_threads, spin_lock_excludes)
{
    spin_lock lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int n = 0; n < thread_count; ++n) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard guard(lock);
                ++counter;
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(counter, thread_count * 20000L);
}

} // namespace
} // namespace osr::persist
