// Upload of a 1 GiB file over HTTPS to the loopback TLS server: the client's
// send_request_file next to `curl -T` with the same server and CA. Both report
// bytes_per_second and their peak resident memory; the client also reports
// how far its peak rose above its resident memory before the upload
// ("rss_over_idle_MiB"), which must stay small since the body is streamed.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include "osr/net/http_client_asio.hpp"
#include "bench/upload_fixture.hpp"

// Uploads one file to a local TLS server in two ways, through the asynchronous client in a
// coroutine of this process and by spawning curl as a child, and compares their time, throughput
// and peak memory. Both use one shared fixture, made at first use and kept until the process ends,
// which supplies the server, its CA certificate and the file. The client's memory is read from
// this process's own status around the upload, while curl's comes from the usage the kernel
// returns when the child is reaped.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr std::uint64_t file_size = osr::bench::upload_file_size;

// Reads a "Vm...:  N kB" line of /proc/self/status, in MiB.
double status_mib(const char* key)
{
    std::ifstream in{"/proc/self/status"};
    std::string line;
    // The key has to start the line. stod skips the blanks and stops at the unit, so "VmRSS:
    // 20480 kB" gives 20480 / 1024 = 20.
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stod(line.substr(std::string{key}.size())) / 1024.0;
    return 0;
}

osr::bench::upload_fixture& shared()
{
    static osr::bench::upload_fixture f{"upload.bin", {.body = "stored"}};
    return f;
}

void BM_send_request_file(benchmark::State& state)
{
    auto& f = shared();
    asio::io_context io;
    asio::ssl::context ssl{asio::ssl::context::tls_client};
    ssl.load_verify_file(f.certs->ca.string());
    osr::net::http_client_asio client{io, ssl};
    double over_idle = 0, peak = 0;

    for (auto _ : state) {
        osr::net::file_request req{http::verb::put, "/upload/bundle.zip", 11};
        boost::system::error_code ec;
        req.body().open(f.file.c_str(), boost::beast::file_mode::scan, ec);
        req.prepare_payload();

        const double idle = status_mib("VmRSS:");
        // Writing 5 resets VmHWM to the current resident size. The temporary stream closes at the
        // end of the statement, so the reset is done before the upload starts.
        std::ofstream{"/proc/self/clear_refs"} << "5"; // restart the peak from here
        std::uint64_t sent = 0;
        unsigned status = 0;
        asio::spawn(
            asio::make_strand(io),
            [&](asio::yield_context yield) {
                auto res = client.send_request_file(
                    std::move(req), "localhost", f.server->port_text(),
                    [&](std::uint64_t n) { sent += n; }, yield);
                status = res.result_int();
            },
            [](std::exception_ptr e) {
                if (e)
                    std::rethrow_exception(e);
            });
        // Returns once the coroutine has finished and no work is left; an exception from the
        // coroutine comes out here. The context is then stopped, and needs the restart before it
        // can run again.
        io.run();
        io.restart();
        peak = status_mib("VmHWM:");
        over_idle = peak - idle;
        if (status != 200 || sent != file_size)
            state.SkipWithError("upload failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
    state.counters["peak_rss_MiB"] = peak;
    state.counters["rss_over_idle_MiB"] = over_idle;
}

void BM_curl_upload(benchmark::State& state)
{
    auto& f = shared();
    const std::string url = "https://localhost:" + f.server->port_text() + "/upload/bundle.zip";
    double peak = 0;
    for (auto _ : state) {
        // These strings own the characters argv points at, so they must live until curl has been
        // spawned.
        std::string ca = f.certs->ca.string(), file = f.file.string();
        std::vector<char*> argv;
        for (const char* a : {"curl", "--silent", "--show-error", "--fail", "-o", "/dev/null",
                              "--cacert", ca.c_str(), "-T", file.c_str(), url.c_str()})
            argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
            pid = -1;
        int status = 0;
        rusage usage{};
        // wait4 reports the usage of this one child. With --fail, an HTTP error status also ends
        // curl with a nonzero exit code.
        if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed (is curl installed?)");
            break;
        }
        peak = static_cast<double>(usage.ru_maxrss) / 1024.0;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
    state.counters["peak_rss_MiB"] = peak;
}

BENCHMARK(BM_send_request_file)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_curl_upload)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);

} // namespace
