// Publishing a 1 GiB bundle to the loopback TLS server, which plays the
// account service and the storage, with its progress messages (one per
// 4 KiB piece) going three ways:
//   messages:2  through a store, on its own thread, into its message list,
//               as in the editor;
//   messages:1  posted, each a copy, to another idle thread that drops it:
//               the cost of handing a message to another thread alone;
//   messages:0  dropped by the dispatch itself (the baseline).
// The difference between 2 and 0 is what the messages cost. cpu_ms is the
// processor time of the whole process (all its threads, the server's
// included) per upload, steadier than wall time on a loaded machine;
// io_cpu_ms that of the client's two I/O threads, where the messages are
// made and dispatched, and receiver_cpu_ms that of the thread they go to.
// Interleave the arms' repetitions, pinned, with
//   taskset -c 2,3 osr_model_project_upload_bench --benchmark_enable_random_interleaving=true
// or take the added wall time pair by pair (BM_publish_pairs), the goal's figure.
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>

#include "osr/model/account/project_upload.hpp"
#include "osr/model/account/subscription.hpp"
#include "osr/net/http_client_asio.hpp"
#include "osr/store/asio_event_loop.hpp"
#include "osr/store/store.hpp"
#include "osr/util/workers.hpp"
#include "bench/upload_fixture.hpp"

namespace {

namespace asio = boost::asio;

// Names the calling thread, so that a profile tells the arms' threads apart.
void name_thread(const char* name)
{
    ::pthread_setname_np(::pthread_self(), name);
}

// The processor time of the calling thread so far.
double thread_cpu_ms()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Adds a thread's processor time to a total once its loop has returned.
void add_thread_cpu(std::atomic<double>& total)
{
    const double ms = thread_cpu_ms();
    double seen = total.load();
    while (!total.compare_exchange_weak(seen, seen + ms)) {
    }
}

double process_cpu_ms()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}
using namespace osr::model;

constexpr std::uint64_t file_size = osr::bench::upload_file_size;
const std::string share = "https://share.localhost/p/1";

// Sends every request to the server's ephemeral port instead of 443.
class redirect_client final : public osr::net::http_client
{
public:
    redirect_client(osr::net::http_client& inner, std::string port)
        : http_client{inner.io_context(), inner.ssl_context()}, inner_{inner}, port_{
                                                                                   std::move(port)}
    {
    }
    osr::net::string_response send_request(osr::net::string_request req, const std::string& host,
                                           const std::string&, asio::yield_context yield) override
    {
        return inner_.send_request(std::move(req), host, port_, yield);
    }
    osr::net::string_response send_request_file(osr::net::file_request req, const std::string& host,
                                                const std::string&,
                                                osr::net::progress_callback progress,
                                                asio::yield_context yield) override
    {
        return inner_.send_request_file(std::move(req), host, port_, std::move(progress), yield);
    }

private:
    osr::net::http_client& inner_;
    std::string port_;
};

osr::bench::upload_fixture& shared()
{
    static osr::bench::upload_fixture f{
        "song.osrmelvador",
        {.body = "",
         .routes = {{"/api/v1/user/projects/upload/start/", 200,
                     R"({"response_type": "success_start", "payload": {"id": 1, )"
                     R"("url": "https://localhost/b/song.osrmelvador?sig=x"}})"},
                    {"/api/v1/user/projects/upload/finish/", 200,
                     R"({"response_type": "success_finish", "payload": {"id": 1, "name": "n", )"
                     R"("share_url": "https://share.localhost/p/1"}})"}}}};
    return f;
}

// The HTTPS client on two I/O threads, as a host runs it.
struct network
{
    explicit network(std::atomic<double>& cpu_ms) : cpu_ms{cpu_ms}
    {
        ssl.load_verify_file(shared().certs->ca.string());
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] {
                name_thread("upload-io");
                io.run();
                add_thread_cpu(this->cpu_ms);
            });
    }
    ~network()
    {
        guard.reset();
        for (auto& t : threads)
            t.join();
    }

    std::atomic<double>& cpu_ms;
    asio::io_context io;
    asio::ssl::context ssl{asio::ssl::context::tls_client};
    osr::net::http_client_asio client{io, ssl, std::chrono::seconds{30}};
    redirect_client redirect{client, shared().server->port_text()};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;
};

// Set once the upload's last message has arrived.
struct finish_line
{
    void reached(const message& m)
    {
        std::lock_guard lock{mutex};
        ok = m.kind == message_finished && m.secondary_text == share;
        done = true;
        cv.notify_all();
    }
    bool wait()
    {
        std::unique_lock lock{mutex};
        cv.wait(lock, [&] { return done; });
        return ok;
    }

    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
};

bool last_message(const message& m)
{
    return m.kind == message_notice || m.kind == message_finished;
}

// The editor's shape: messages and bundle actions reach a store whose loop
// carries them to the store's own thread, where the messenger applies them.
struct upload_app
{
    messenger messages;
};
using upload_app_action = std::variant<messenger_action, bundle_action>;
using upload_store = osr::store::store<upload_app_action, upload_app, bundle_deps>;
using app_effect = osr::store::effect<upload_app_action, bundle_deps>;

// The store's own thread, running its loop until destroyed; its processor
// time is added to `cpu_ms` as it ends.
struct store_thread
{
    explicit store_thread(std::atomic<double>& cpu_ms)
        : thread{[this, &cpu_ms] {
              name_thread("upload-store");
              io.run();
              add_thread_cpu(cpu_ms);
          }}
    {
    }
    ~store_thread()
    {
        guard.reset();
        thread.join();
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
};

// The messenger's step of the store's reducer, as the editor's.
upload_app apply_message(upload_app app, messenger_action& m, finish_line& line)
{
    if (const auto* msg = std::get_if<message>(&m); msg && last_message(*msg))
        line.reached(*msg);
    app.messages = update(std::move(app.messages), std::move(m)).first;
    return app;
}

bundle_deps upload_deps(osr::util::workers& workers, network& net,
                        const subscription_params& params)
{
    return osr::store::make_deps(std::ref(workers),
                                 std::ref(static_cast<osr::net::http_client&>(net.redirect)),
                                 params);
}

// What every publish needs across uploads: the client, the pool, the
// account and the totals the counters report.
struct publish_rig
{
    // The processor time of the client's I/O threads and of the thread the
    // messages go to (the store's or the idle one).
    std::atomic<double> io_cpu_ms{0};
    std::atomic<double> receiver_cpu_ms{0};
    std::unique_ptr<network> net = std::make_unique<network>(io_cpu_ms);
    osr::util::thread_pool_workers workers{1};
    const subscription_params params{"localhost", "storage.localhost"};
    std::atomic<std::uint64_t> messages{0};
    subscription account = [] {
        subscription a{"", "token", "", {}};
        a.author = 1;
        return a;
    }();

    // One upload of the shared file with its messages going the arm's way;
    // false when it failed.
    bool publish(std::int64_t mode)
    {
        const auto& file = shared().file;
        finish_line line;
        if (mode == 2) {
            store_thread runner{receiver_cpu_ms};
            upload_store store{
                upload_app{},
                [&](upload_app app, upload_app_action a) -> std::pair<upload_app, app_effect> {
                    if (auto* b = std::get_if<bundle_action>(&a))
                        return {std::move(app), update(std::move(*b), {}, {}, account)};
                    messages.fetch_add(1, std::memory_order_relaxed);
                    return {apply_message(std::move(app), std::get<messenger_action>(a), line),
                            osr::store::noop};
                },
                osr::store::with_boost_asio_event_loop{runner.io.get_executor()},
                upload_deps(workers, *net, params)};
            store.dispatch(upload_app_action{bundle_action{publish_action{{}, file.string()}}});
            return line.wait();
        }
        osr::store::manual_event_loop loop;
        asio::io_context idle_io;
        auto idle_guard = asio::make_work_guard(idle_io);
        std::thread idle_thread{[&] {
            name_thread("upload-idle");
            idle_io.run();
            add_thread_cpu(receiver_cpu_ms);
        }};
        update(bundle_action{publish_action{{}, file.string()}}, {}, {}, account)(bundle_context{
            [&](auto a) {
                if constexpr (std::is_same_v<decltype(a), messenger_action>) {
                    if (mode == 1)
                        asio::post(idle_io, [copy = a] {});
                    messages.fetch_add(1, std::memory_order_relaxed);
                    if (const auto* msg = std::get_if<message>(&a); msg && last_message(*msg))
                        line.reached(*msg);
                }
            },
            loop, upload_deps(workers, *net, params)});
        const bool ok = line.wait();
        idle_guard.reset();
        idle_thread.join();
        return ok;
    }
};

void BM_publish(benchmark::State& state)
{
    const auto mode = state.range(0);
    shared();
    publish_rig rig;
    const double cpu_before = process_cpu_ms();
    for (auto _ : state)
        if (!rig.publish(mode))
            state.SkipWithError("upload failed");
    rig.net.reset();
    const auto per_upload = [&](double ms) {
        return ms / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    };
    state.counters["cpu_ms"] = per_upload(process_cpu_ms() - cpu_before);
    state.counters["io_cpu_ms"] = per_upload(rig.io_cpu_ms.load());
    state.counters["receiver_cpu_ms"] = per_upload(rig.receiver_cpu_ms.load());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
    state.counters["messages"] = static_cast<double>(rig.messages.load()) /
                                 static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}

// The goal's own figure, less exposed to a machine whose speed drifts from
// minute to minute: uploads through the store and without messages taken in
// turn, each pair a few seconds apart, the order swapped every pair. added_pct
// is the median over the pairs of the store's wall time over the other's,
// less one; store_ms and dropped_ms are the arms' medians, and the label
// lists every pair's figure.
void BM_publish_pairs(benchmark::State& state)
{
    const auto pairs = state.range(0);
    shared();
    publish_rig rig;
    std::vector<double> ratios, store_ms, dropped_ms;
    const auto timed = [&](std::int64_t mode) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!rig.publish(mode))
            state.SkipWithError("upload failed");
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
            .count();
    };
    for (auto _ : state) {
        for (std::int64_t i = 0; i < pairs; ++i) {
            double with = 0, without = 0;
            if (i % 2 == 0) {
                without = timed(0);
                with = timed(2);
            } else {
                with = timed(2);
                without = timed(0);
            }
            store_ms.push_back(with);
            dropped_ms.push_back(without);
            ratios.push_back(with / without);
        }
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const auto n = v.size();
        return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    std::string each;
    for (double r : ratios)
        each += fmt::format("{}{:+.1f}", each.empty() ? "" : " ", (r - 1) * 100);
    state.SetLabel("pairs' added %: " + each);
    state.counters["added_pct"] = (median(ratios) - 1) * 100;
    state.counters["store_ms"] = median(store_ms);
    state.counters["dropped_ms"] = median(dropped_ms);
}

// The upload's progress messages alone, without the upload: one message every
// 5 us (an upload's pace on loopback) from a reporter on one thread through
// the store on another. poster_ns is the time a message costs the thread
// that reports it, receiver_ns the processor time per message of the
// store's thread.
void BM_message_stream(benchmark::State& state)
{
    constexpr int count = 100'000;
    constexpr auto pace = std::chrono::microseconds{5};
    osr::util::thread_pool_workers workers{1};
    auto& f = shared();
    // The store's dependencies, as the editor's, though nothing is sent.
    std::atomic<double> io_cpu_ms{0};
    network net{io_cpu_ms};
    const subscription_params params{"localhost", "storage.localhost"};
    double poster_ns = 0;
    std::atomic<double> receiver_cpu_ms{0};
    for (auto _ : state) {
        finish_line line;
        store_thread runner{receiver_cpu_ms};
        {
            upload_store store{
                upload_app{},
                [&](upload_app app, upload_app_action a) -> std::pair<upload_app, app_effect> {
                    return {apply_message(std::move(app), std::get<messenger_action>(a), line),
                            osr::store::noop};
                },
                osr::store::with_boost_asio_event_loop{runner.io.get_executor()},
                upload_deps(workers, net, params)};
            const bundle_context ctx = store;
            const upload_progress_reporter report{
                ctx, "publish::" + f.file.string(),
                "Uploading " + f.file.filename().string() + " ..."};
            std::chrono::steady_clock::duration spent{};
            auto next = std::chrono::steady_clock::now();
            for (int i = 0; i < count; ++i) {
                next += pace;
                while (std::chrono::steady_clock::now() < next) {
                }
                const auto t0 = std::chrono::steady_clock::now();
                report(static_cast<double>(i) / count);
                spent += std::chrono::steady_clock::now() - t0;
            }
            ctx.dispatch(messenger_action{message{message_finished, "done", share, "", 0.0f, {}}});
            line.wait();
            poster_ns += std::chrono::duration<double, std::nano>(spent).count() / count;
        }
    }
    const auto runs = static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.counters["poster_ns"] = poster_ns / runs;
    state.counters["receiver_ns"] = receiver_cpu_ms.load() * 1e6 / count / runs;
}

BENCHMARK(BM_message_stream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

BENCHMARK(BM_publish)
    ->ArgName("messages")
    ->Arg(2)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);

BENCHMARK(BM_publish_pairs)
    ->ArgName("pairs")
    ->Arg(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

} // namespace
