// The OSC remote control under load, beside plain UDP on loopback.
//
// osc_gain_flood: /track/gain datagrams sent at a steady rate to the
//   service; latency from the send to the reducer applying the action.
// udp_echo_flood: the same datagrams at the same rate to a bare echo on
//   loopback; latency of the round trip.
// osc_cpu: process CPU over one second, with and without the service: idle
//   (no engine running, no commits: only the service's timer wakes) and
//   while the player plays over a paced device with the host committing every
//   5 ms (the status then changes at every commit, so a message leaves at
//   every tick).
#include "osr/audio/engine.hpp"
#include "osr/model/arrangement/reducer.hpp"
#include "osr/model/documents/audio_cache.hpp"
#include "osr/model/editor/region_edit_actions.hpp"
#include "osr/model/timeline/timeline_actions.hpp"
#include "osr/net/osc.hpp"
#include "osr/osc_api/service.hpp"
#include "osr/playback/arrangement_player.hpp"
#include "osr/store/asio_event_loop.hpp"
#include "osr/store/constant.hpp"
#include "osr/store/state.hpp"
#include "osr/store/store.hpp"
#include "tests/osc_api/osc_app.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

namespace {

using namespace osr;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Sets up a small host application around the OSC service and measures the latency of numbered
// gain messages and the CPU time the service adds, with a plain UDP echo and a bare timer as
// reference points. A gain datagram carries its sequence number as the gain value, so send times
// and arrival times are paired by index after the run. The host's store and service share two I/O
// threads, and the player, engine and service are built, used and destroyed through tasks posted
// to the store's loop. The applied times are one global array, so floods of the service must run
// one after another.
constexpr int flood_count = 20000;
constexpr auto flood_gap = 50us; // 20,000 datagrams per second

// The steady clock is not moved by changes to the system time, and all stamps come from this
// process, so their differences are valid across threads.
std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               clock_type::now().time_since_epoch())
        .count();
}

// Applied times by sequence number, written on the store's thread.
std::vector<std::int64_t> applied(flood_count, 0);

using osc_api::testing::test_action;
using osc_api::testing::test_app;

// The service's reducer, stamping when each numbered gain change is applied.
test_app stamped_update(test_app app, test_action action)
{
    if (const auto* p = std::get_if<model::track_pair_action>(&action)) {
        if (const auto* g = std::get_if<model::change_gain_action>(&p->second)) {
            // A float holds whole numbers exactly up to 16,777,216, so the sequence numbers 0 to
            // 19,999 arrive unchanged. The check below keeps a larger gain from writing past the
            // array.
            const auto seq = static_cast<std::size_t>(g->gain);
            if (seq < applied.size())
                applied[seq] = now_ns();
        }
    }
    // The stamp is taken before this call, so the reducer's own run time is not part of the
    // latency.
    return update(std::move(app), std::move(action));
}

// The id depends on n alone, so the datagrams can address track 1, {1, 7920}, before any host
// exists.
util::uuid_for<model::track> track_id(std::uint64_t n)
{
    return {n, n * 7919u + 1};
}

// Eight tracks, sixteen sections of four beats, all on the timeline.
test_app make_app()
{
    test_app app;
    auto& a = app.arrangement;
    for (std::uint64_t t = 1; t <= 8; ++t) {
        model::track tr;
        tr.id = track_id(t);
        a.tracks = a.tracks.insert(tr);
        a.track_order = a.track_order.push_back(tr.id);
    }
    model::form f;
    f.id = {1, 1};
    a.forms = a.forms.insert(f);
    a.form_order = a.form_order.push_back(f.id);
    a.current_form = f.id;
    for (std::uint64_t s = 1; s <= 16; ++s) {
        model::section sec;
        sec.id = {s, s * 31u};
        sec.name = "section " + std::to_string(s);
        sec.duration = 4.0;
        a.sections = a.sections.insert(sec);
        a.section_order = a.section_order.push_back(sec.id);
        a.timeline.ids = a.timeline.ids.push_back(sec.id);
    }
    // Comes after the loop because it takes the finished arrangement and its timeline ids.
    app.timeline = model::initial_timeline(util::random_engine{1}, a, a.timeline.ids);
    app.params.expand = false;
    app.params.dynamic = false;
    return app;
}

// A device that calls back once per buffer period from a thread of its own.
class paced_device final : public audio::io_interface
{
    class handle final : public handle_impl
    {
    public:
        handle(audio::settings s, prepare_fn prepare, process_fn process)
            : settings_(s), process_(std::move(process)),
              out_(static_cast<std::size_t>(s.channels),
                   std::vector<float>(static_cast<std::size_t>(s.buffer_size)))
        {
            // The pointers refer to the inner vectors' storage, so out_ must not be resized after
            // this.
            for (auto& c : out_)
                ptrs_.push_back(c.data());
            // Called on the starting thread before the device thread exists, so no process call
            // can come ahead of it.
            prepare(settings_);
            thread_ = std::thread([this] {
                const auto period =
                    std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(
                        static_cast<double>(settings_.buffer_size) / settings_.sample_rate));
                // Deadlines are added up from one start time instead of sleeping a full period
                // after each callback. With 256 frames at 48,000 Hz the period is 5.33 ms; a
                // callback that takes 8 ms is followed at once by the next, and the one after that
                // is due at 10.67 ms again.
                auto next = clock_type::now();
                while (!stop_) {
                    process_(settings_.buffer_size, ptrs_.data(), nullptr);
                    next += period;
                    std::this_thread::sleep_until(next);
                }
            });
        }
        ~handle() override { close(); }
        bool running() const override { return thread_.joinable(); }
        // The flag is read once a period, so the join can wait for the current callback and sleep
        // to end. A second call, as from the destructor after an explicit close, finds nothing to
        // join.
        void close() override
        {
            stop_ = true;
            if (thread_.joinable())
                thread_.join();
        }
        // Does nothing, since the device's own thread sets the pace.
        void step(audio::frames_t) override {}

    private:
        audio::settings settings_;
        process_fn process_;
        std::vector<std::vector<float>> out_;
        std::vector<float*> ptrs_;
        std::atomic<bool> stop_{false};
        std::thread thread_;
    };

public:
    std::unique_ptr<handle_impl> start(audio::settings s, prepare_fn prepare, process_fn process,
                                       error_fn) override
    {
        return std::make_unique<handle>(s, std::move(prepare), std::move(process));
    }
    bool is_realtime() const override { return true; }
};

class udp_socket
{
public:
    // With port 0 the kernel picks a free port, and getsockname reads back the one in use. The
    // socket is bound to loopback, so it gets no datagrams from other machines.
    explicit udp_socket(unsigned short port = 0) : fd_(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in a = address(port);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~udp_socket() { ::close(fd_); }
    unsigned short port() const { return port_; }
    int fd() const { return fd_; }
    void send_to(unsigned short port, const std::vector<char>& bytes) const
    {
        sockaddr_in a = address(port);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    static sockaddr_in address(unsigned short port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

private:
    int fd_;
    unsigned short port_ = 0;
};

// The probe is closed on return, which leaves the port free for the service to bind.
unsigned short free_port()
{
    udp_socket probe;
    return probe.port();
}

// The host: the store on the Asio loop over two I/O threads, the player over
// the paced device, and the service when asked.
class host
{
public:
    // Without the engine running, nothing but the service wakes: its idle
    // cost is the whole difference.
    explicit host(bool run_engine = true) : work_(io_.get_executor())
    {
        // The threads start before there is anything to run; the work guard made in the
        // initialiser list keeps them inside run().
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { io_.run(); });
        // Must exist before the first on_store call, which posts to this store's loop.
        store_.emplace(make_app(), stamped_update,
                       store::with_boost_asio_event_loop{io_.get_executor()});
        settings_value_.recv_port = free_port();
        // Status messages go to a socket this host owns, where osc_cpu counts them.
        settings_value_.send_port = status_peer_.port();
        // The order matters: the player is built on the engine, and both have to exist before the
        // engine starts. Capturing by reference is fine because on_store waits for the task to
        // finish.
        on_store([&] {
            settings_.emplace(settings_value_);
            engine_.emplace(device_, audio_settings_, [](audio::error_type, const std::string&) {});
            player_.emplace(*engine_, *store_, (*store_)[&test_app::timeline],
                            (*store_)[&test_app::arrangement], (*store_)[&test_app::params],
                            store::constant{model::audio_cache{}},
                            store::constant{model::selection{}}, store::constant{std::string{}},
                            store::constant{model::recording_settings{}});
            if (run_engine)
                engine_->start();
        });
        if (!run_engine)
            return;
        // The host's commits, as a UI would make them.
        commits_ = std::thread([this] {
            while (!done_) {
                // Waits until the commit has run, so commits cannot pile up on a busy loop; the
                // real interval is 5 ms plus that wait.
                on_store([&] { engine_->commit(); });
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    ~host()
    {
        // The commit thread goes first, as it still posts to the store and uses the engine.
        done_ = true;
        if (commits_.joinable())
            commits_.join();
        // Taken down on the store's loop in the reverse order of use: the service refers to the
        // player, and the player to the engine.
        on_store([&] {
            service_.reset();
            player_.reset();
            engine_.reset();
            settings_.reset();
        });
        // The store goes once its users are gone, with the I/O threads still running. Releasing
        // the guard then lets run() return when the remaining work is done, and the joins can
        // finish.
        store_.reset();
        work_.reset();
        for (auto& t : threads_)
            t.join();
    }

    template <class F> auto on_store(F f) -> decltype(f())
    {
        // The packaged task carries the result, or an exception, back to the caller through the
        // future. The task lives on this stack and is posted by reference, which holds because
        // get() blocks until it has run. Call this from outside the loop, since the caller is
        // blocked meanwhile.
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto done = task.get_future();
        store_->loop().post([&task] { task(); });
        return done.get();
    }

    void start_service()
    {
        on_store([&] { service_.emplace(io_, *player_, *store_, *settings_); });
    }
    void play()
    {
        on_store([&] { player_->play(); });
    }
    unsigned short recv_port() const { return settings_value_.recv_port; }
    // CPU seconds of the threads that run the I/O context (the service's
    // ticks, sends and receive loop; the store's work too, when there is any).
    double io_cpu_seconds() const
    {
        // Adds up the per-thread CPU clocks, so the device, commit and benchmark threads are left
        // out. A thread whose clock cannot be read adds nothing. The total grows from the start of
        // the threads, so callers take the difference of two readings.
        double total = 0;
        for (const auto& t : threads_) {
            clockid_t id;
            timespec ts{};
            if (::pthread_getcpuclockid(const_cast<std::thread&>(t).native_handle(), &id) == 0 &&
                ::clock_gettime(id, &ts) == 0)
                total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
        }
        return total;
    }
    udp_socket& status_peer() { return status_peer_; }

private:
    // Declared first and so destroyed last, after the members that use it.
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::optional<store::store<test_action, test_app>> store_;
    model::osc_settings settings_value_;
    std::optional<store::state<model::osc_settings, store::automatic_tag>> settings_;
    store::state<audio::settings, store::automatic_tag> audio_settings_{[] {
        audio::settings s;
        s.channels = 2;
        s.in_channels = 0;
        s.buffer_size = 256;
        s.sample_rate = 48000;
        return s;
    }()};
    paced_device device_;
    std::optional<audio::engine> engine_;
    std::optional<playback::arrangement_player> player_;
    std::optional<osc_api::service> service_;
    udp_socket status_peer_;
    std::atomic<bool> done_{false};
    std::thread commits_;
};

// Takes a copy because it sorts, which leaves the caller's list in arrival order. The index is
// rounded down: for 20,000 values and p = 0.99 it is 0.99 * 19,999 = 19,799.01, so element 19,799.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void report(benchmark::State& state, const std::vector<double>& latencies_us)
{
    state.counters["p50_us"] = percentile(latencies_us, 0.50);
    state.counters["p99_us"] = percentile(latencies_us, 0.99);
    // A value below flood_count means that some datagrams were never matched; the percentiles
    // cover the matched ones alone.
    state.counters["received"] = static_cast<double>(latencies_us.size());
}

// Encoded ahead of the run, so building the messages does not disturb the sending pace.
std::vector<std::vector<char>> gain_datagrams()
{
    std::vector<std::vector<char>> out;
    const auto id = util::uuid_to_string(track_id(1));
    for (int i = 0; i < flood_count; ++i)
        out.push_back(net::osc::message_builder("/osr/v1/track/gain")
                          .push_string(id)
                          .push_float(static_cast<float>(i))
                          .bytes());
    return out;
}

// Sends every datagram at the flood's pace; the send times by sequence.
std::vector<std::int64_t> flood(const udp_socket& from, unsigned short port,
                                const std::vector<std::vector<char>>& datagrams)
{
    std::vector<std::int64_t> sent(datagrams.size());
    auto next = clock_type::now();
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        // Stamped before the send, so the cost of the system call counts towards the latency.
        sent[i] = now_ns();
        from.send_to(port, datagrams[i]);
        // Deadlines follow from the start time, so 20,000 datagrams take about 1 s; a sender that
        // falls behind sends without pause until it has caught up.
        next += flood_gap;
        std::this_thread::sleep_until(next);
    }
    return sent;
}

void osc_gain_flood(benchmark::State& state)
{
    const auto datagrams = gain_datagrams();
    for (auto _ : state) {
        host h;
        h.start_service();
        // Zero marks a number that was not applied, so times left by an earlier run must go before
        // the first send.
        std::fill(applied.begin(), applied.end(), 0);
        udp_socket sender;
        const auto sent = flood(sender, h.recv_port(), datagrams);
        // Gives datagrams still on their way time to arrive; later ones count as missing.
        std::this_thread::sleep_for(100ms);
        h.on_store([] {}); // everything applied is seen
        std::vector<double> us;
        // Unapplied numbers are skipped. A message sent at 1,000,000 ns and applied at 1,085,000
        // ns gives 85 microseconds.
        for (int i = 0; i < flood_count; ++i)
            if (applied[static_cast<std::size_t>(i)] != 0)
                us.push_back(static_cast<double>(applied[static_cast<std::size_t>(i)] -
                                                 sent[static_cast<std::size_t>(i)]) /
                             1000.0);
        report(state, us);
    }
}

void udp_echo_flood(benchmark::State& state)
{
    const auto datagrams = gain_datagrams();
    for (auto _ : state) {
        udp_socket echo;
        udp_socket sender;
        std::atomic<bool> done{false};
        std::thread echoer([&] {
            std::vector<char> buf(4096);
            sockaddr_in from{};
            while (!done) {
                // The 10 ms timeout lets the thread notice the done flag when no more datagrams
                // come; a plain blocking receive could hang the join.
                pollfd p{echo.fd(), POLLIN, 0};
                if (::poll(&p, 1, 10) != 1)
                    continue;
                socklen_t len = sizeof from;
                const auto n = ::recvfrom(echo.fd(), buf.data(), buf.size(), 0,
                                          reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 0)
                    ::sendto(echo.fd(), buf.data(), static_cast<std::size_t>(n), 0,
                             reinterpret_cast<sockaddr*>(&from), len);
            }
        });
        std::vector<std::int64_t> back(flood_count, 0);
        std::thread receiver([&] {
            std::vector<char> buf(4096);
            while (!done) {
                pollfd p{sender.fd(), POLLIN, 0};
                if (::poll(&p, 1, 10) != 1)
                    continue;
                const auto n = ::recv(sender.fd(), buf.data(), buf.size(), 0);
                if (n <= 0)
                    continue;
                const net::osc::message m(
                    std::span<const char>(buf.data(), static_cast<std::size_t>(n)));
                net::osc::reader r(m);
                std::string_view id;
                float seq = -1;
                r.pop_string(id).pop_float(seq);
                // Anything that does not parse or lies outside the numbered range is dropped,
                // which also guards the index.
                if (r.ok() && seq >= 0 && seq < flood_count)
                    back[static_cast<std::size_t>(seq)] = now_ns();
            }
        });
        const auto sent = flood(sender, echo.port(), datagrams);
        std::this_thread::sleep_for(100ms);
        // The receiver must have been joined before back is read below, as it writes there without
        // a lock.
        done = true;
        echoer.join();
        receiver.join();
        std::vector<double> us;
        for (int i = 0; i < flood_count; ++i)
            if (back[static_cast<std::size_t>(i)] != 0)
                us.push_back(static_cast<double>(back[static_cast<std::size_t>(i)] -
                                                 sent[static_cast<std::size_t>(i)]) /
                             1000.0);
        report(state, us);
    }
}

double cpu_seconds()
{
    // User and system time of the whole process, so every thread counts, including the benchmark's
    // own helpers.
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Arguments: with the service (0 or 1), playing (0 or 1).
void osc_cpu(benchmark::State& state)
{
    const bool with_service = state.range(0) != 0;
    const bool playing = state.range(1) != 0;
    for (auto _ : state) {
        // The engine and the commit thread exist just in the playing cases.
        host h(playing);
        if (with_service)
            h.start_service();
        if (playing)
            h.play();
        std::this_thread::sleep_for(200ms); // settle
        // What queued up while settling is not counted.
        char drain[512];
        // MSG_DONTWAIT makes the receive fail on an empty queue, which ends the loop instead of
        // blocking.
        while (::recv(h.status_peer().fd(), drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
        std::atomic<int> messages{0};
        std::atomic<bool> done{false};
        std::vector<double> gaps_ms;
        std::thread counter([&] {
            char buf[512];
            // The first gap therefore runs from the start of this thread, not from a message.
            auto last = clock_type::now();
            while (!done) {
                pollfd p{h.status_peer().fd(), POLLIN, 0};
                if (::poll(&p, 1, 10) == 1 &&
                    ::recv(h.status_peer().fd(), buf, sizeof buf, 0) > 0) {
                    ++messages;
                    const auto t = clock_type::now();
                    gaps_ms.push_back(std::chrono::duration<double, std::milli>(t - last).count());
                    last = t;
                }
            }
        });
        // Read after the counter thread has been started, so creating it is not charged. Its
        // receiving does count in cpu_percent, but not in the figure for the I/O threads.
        const double cpu0 = cpu_seconds();
        const double io0 = h.io_cpu_seconds();
        const auto t0 = clock_type::now();
        std::this_thread::sleep_for(1s);
        const double cpu = cpu_seconds() - cpu0;
        const double io_cpu = h.io_cpu_seconds() - io0;
        // Measured because a sleep may overrun. 100 percent is one core kept busy: 0.02 CPU
        // seconds over 1 s gives 2, and several threads together can exceed 100.
        const double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
        done = true;
        // The join has to come before gaps_ms is read, since the counter thread appends to it
        // without a lock.
        counter.join();
        state.counters["cpu_percent"] = 100.0 * cpu / wall;
        state.counters["io_threads_cpu_percent"] = 100.0 * io_cpu / wall;
        state.counters["status_per_s"] = messages.load() / wall;
        state.counters["gap_p50_ms"] = percentile(gaps_ms, 0.5);
    }
}

// The floor of a 10 ms tick: a bare steady timer re-armed at every expiry on
// an I/O context with two threads, nothing else.
void asio_timer_cpu(benchmark::State& state)
{
    for (auto _ : state) {
        boost::asio::io_context io;
        auto work = boost::asio::make_work_guard(io);
        boost::asio::steady_timer timer(io);
        std::atomic<bool> done{false};
        // A std::function, so that the handler can call it by name to re-arm. It is captured by
        // reference and must outlive the I/O threads, which are joined in this scope.
        std::function<void()> arm = [&] {
            timer.expires_after(10ms);
            timer.async_wait([&](const boost::system::error_code& ec) {
                if (!ec && !done)
                    arm();
            });
        };
        // The first wait is set before the I/O threads exist, so nothing else touches the timer
        // yet.
        arm();
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&] { io.run(); });
        std::this_thread::sleep_for(200ms);
        const auto cpu_of = [&] {
            double total = 0;
            for (auto& t : threads) {
                clockid_t id;
                timespec ts{};
                if (::pthread_getcpuclockid(t.native_handle(), &id) == 0 &&
                    ::clock_gettime(id, &ts) == 0)
                    total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
            }
            return total;
        };
        const double c0 = cpu_of();
        const auto t0 = clock_type::now();
        std::this_thread::sleep_for(1s);
        const double cpu = cpu_of() - c0;
        const double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
        // The flag stops further re-arming, releasing the guard lets run() end, and the cancel,
        // posted to run on an I/O thread, cuts short a pending wait.
        done = true;
        work.reset();
        boost::asio::post(io, [&] { timer.cancel(); });
        for (auto& t : threads)
            t.join();
        state.counters["io_threads_cpu_percent"] = 100.0 * cpu / wall;
    }
}

// One iteration each, as a run paces itself with sleeps and overwrites its counters. Real time is
// used because the work happens on other threads.
BENCHMARK(asio_timer_cpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(udp_echo_flood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(osc_gain_flood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Compare the rows with equal playing values: their difference is what the service costs when idle
// or during playback.
BENCHMARK(osc_cpu)
    ->ArgNames({"service", "playing"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
