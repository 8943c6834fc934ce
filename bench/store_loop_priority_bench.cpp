// The store on its asio loop, as a host with threads of low priority meets
// it. bench/store_loop_priority_vs_aea5ef0 builds this file also against the
// store of commit aea5ef0 (before its allocation-failure work) and runs the
// two programs in turn:
//   BM_low_priority_neighbour  one processor for the whole process: a thread
//       of nice 19 dispatches into a store without pause while the
//       benchmark's thread dispatches every 5 ms, 600 times, into the same
//       store or into a second store on the same io_context; counters give
//       the latency from each of those dispatches to its reduction (median,
//       p90, worst, and how many took over 10 ms). With `busy`, a thread of
//       the loop's priority also works 3 ms of every 4 there, as other work
//       on a busy processor does: whatever waits for the low-priority thread
//       then waits long.
//   BM_lone_action_after_idleness  one dispatch at a time from another thread
//       into a loop idle for 3 ms: its latency to the reduction.
//   BM_posting_threads  32 threads dispatch 20,000 actions each; actions
//       reduced a second.
// The processor of the first is OSR_BENCH_CPU, or the last the process may
// use; take the figures on a quiet machine.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "osr/store/asio_event_loop.hpp"
#include "osr/store/store.hpp"

namespace {

namespace asio = boost::asio;
namespace st = osr::store;
using clock_type = std::chrono::steady_clock;

std::shared_ptr<st::event_loop_iface> make_loop(asio::io_context& io)
{
    return st::with_boost_asio_event_loop{io.get_executor()}.make_loop();
}

// Actions are ints, as small as a store's can be: -1 from the background,
// or the number of a timed dispatch, whose time is noted beside it before
// the dispatch; the reducer notes its latency.
struct latencies
{
    std::vector<clock_type::time_point> sent;
    std::vector<double> ms;
    std::atomic<int> seen{0};

    explicit latencies(std::size_t n) : sent(n), ms(n, -1.0) {}

    int stamp(int i)
    {
        sent[static_cast<std::size_t>(i)] = clock_type::now();
        return i;
    }
};

using timed_store = st::store<int, long>;

auto timed_reducer(latencies* out)
{
    return [out](long m, int a) {
        if (a >= 0 && out) {
            const auto i = static_cast<std::size_t>(a);
            out->ms[i] = std::chrono::duration<double, std::milli>(clock_type::now() - out->sent[i]).count();
            out->seen.fetch_add(1, std::memory_order_release);
        }
        return m + 1;
    };
}

// A thread of the store's io_context.
struct loop_thread
{
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread{[this] { io.run(); }};

    ~loop_thread()
    {
        guard.reset();
        io.stop();
        thread.join();
    }
};

void set_counters(benchmark::State& state, std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
        return ms.empty() ? 0.0 : ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))];
    };
    state.counters["median_ms"] = at(0.5);
    state.counters["p90_ms"] = at(0.9);
    state.counters["worst_ms"] = ms.empty() ? 0.0 : ms.back();
    state.counters["over_10ms"] =
        static_cast<double>(std::count_if(ms.begin(), ms.end(), [](double x) { return x > 10.0; }));
}

int bench_cpu()
{
    if (const char* cpu = std::getenv("OSR_BENCH_CPU"))
        return std::atoi(cpu);
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    int last = 0;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set))
            last = i;
    return last;
}

// The whole process on one processor while alive; threads made meanwhile
// stay there.
class one_processor
{
public:
    one_processor()
    {
        sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(bench_cpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    ~one_processor() { sched_setaffinity(0, sizeof before_, &before_); }
    one_processor(const one_processor&) = delete;
    one_processor& operator=(const one_processor&) = delete;

private:
    cpu_set_t before_{};
};

void BM_low_priority_neighbour(benchmark::State& state)
{
    const bool second_store = state.range(0) != 0;
    const bool busy = state.range(1) != 0;
    constexpr int dispatches = 600;
    for (auto _ : state) {
        one_processor pinned;
        std::atomic<bool> stop{false};
        std::optional<std::thread> other_work;
        if (busy)
            other_work.emplace([&] {
                while (!stop.load(std::memory_order_relaxed)) {
                    const auto until = clock_type::now() + std::chrono::milliseconds{3};
                    while (clock_type::now() < until) {
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds{1});
                }
            });
        latencies lat{dispatches};
        // Declared first, so that the stores go before the io_context.
        loop_thread loop;
        auto shared = make_loop(loop.io);
        timed_store busy{0, timed_reducer(nullptr), shared};
        std::optional<timed_store> other;
        if (second_store)
            other.emplace(0, timed_reducer(&lat), make_loop(loop.io));
        std::optional<timed_store> same;
        if (!second_store)
            same.emplace(0, timed_reducer(&lat), shared);
        timed_store& measured = second_store ? *other : *same;
        // The low-priority thread dispatches into the busy store; with one
        // store, the measured one is that store too.
        const st::context<int> busy_ctx = second_store ? st::context<int>{busy} : st::context<int>{*same};
        std::atomic<long> background{0};
        std::thread neighbour{[&] {
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
            long n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                busy_ctx.dispatch(-1);
                ++n;
            }
            background = n;
        }};
        auto next = clock_type::now() + std::chrono::milliseconds{100};
        for (int i = 0; i < dispatches; ++i) {
            std::this_thread::sleep_until(next);
            next += std::chrono::milliseconds{5};
            measured.dispatch(lat.stamp(i));
        }
        stop = true;
        neighbour.join();
        if (other_work)
            other_work->join();
        const auto deadline = clock_type::now() + std::chrono::seconds{10};
        while (lat.seen.load(std::memory_order_acquire) < dispatches && clock_type::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        std::vector<double> ms;
        for (double x : lat.ms)
            if (x >= 0)
                ms.push_back(x);
        set_counters(state, ms);
        state.counters["reduced"] = static_cast<double>(ms.size());
        state.counters["background_per_ms"] = static_cast<double>(background.load()) / 3100.0;
    }
}
BENCHMARK(BM_low_priority_neighbour)
    ->ArgNames({"second_store", "busy"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_lone_action_after_idleness(benchmark::State& state)
{
    constexpr int dispatches = 300;
    for (auto _ : state) {
        latencies lat{dispatches};
        // Declared first, so that the stores go before the io_context.
        loop_thread loop;
        timed_store s{0, timed_reducer(&lat), make_loop(loop.io)};
        for (int i = 0; i < dispatches; ++i) {
            // Past the linger: the loop's thread is asleep, with nothing armed.
            std::this_thread::sleep_for(std::chrono::milliseconds{3});
            s.dispatch(lat.stamp(i));
        }
        while (lat.seen.load(std::memory_order_acquire) < dispatches)
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        set_counters(state, lat.ms);
    }
}
BENCHMARK(BM_lone_action_after_idleness)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_posting_threads(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    constexpr long per_thread = 20000;
    for (auto _ : state) {
        // Declared first, so that the stores go before the io_context.
        loop_thread loop;
        std::atomic<long> reduced{0};
        st::store<int, long> s{0,
                               [&](long m, int) {
                                   reduced.fetch_add(1, std::memory_order_relaxed);
                                   return m + 1;
                               },
                               make_loop(loop.io)};
        const auto start = clock_type::now();
        std::vector<std::thread> posters;
        for (int t = 0; t < threads; ++t)
            posters.emplace_back([&s] {
                for (long i = 0; i < per_thread; ++i)
                    s.dispatch(1);
            });
        for (auto& t : posters)
            t.join();
        while (reduced.load(std::memory_order_relaxed) < threads * per_thread)
            std::this_thread::yield();
        const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["actions_per_s"] = static_cast<double>(threads * per_thread) / seconds;
    }
}
BENCHMARK(BM_posting_threads)
    ->ArgName("threads")
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

} // namespace
