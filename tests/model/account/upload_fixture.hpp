#pragma once

// The project upload's tests: a loopback TLS server that plays the account
// service and the storage, the bundle effect's context over the real HTTPS
// client on two I/O threads, and a record of every message the upload sends.
// The rig's bodies are in upload_fixture.cpp, compiled once for all the tests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "osr/model/account/project_upload.hpp"
#include "osr/model/account/subscription.hpp"
#include "osr/net/http_client_asio.hpp"
#include "osr/store/event_loop.hpp"
#include "osr/util/workers.hpp"
#include "tests/model/account/account_fixture.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tls/test_certificates.hpp"
#include "tests/support/tls/tls_test_server.hpp"

namespace osr::model {

inline void PrintTo(const message& m, std::ostream* os)
{
    *os << "{" << m.kind << ", \"" << m.text << "\", \"" << m.secondary_text << "\", \"" << m.id
        << "\", " << m.progress << "}";
}

} // namespace osr::model

namespace osr::model::test {

inline const std::string start_target = "/api/v1/user/projects/upload/start/";
inline const std::string finish_target = "/api/v1/user/projects/upload/finish/";
// The storage's pre-signed query: a secret like the token.
inline const std::string storage_secret = "X-Amz-Signature=sig-3f7d-secret";
inline const std::string storage_url =
    "https://localhost/bucket/song.osrmelvador?" + storage_secret;
inline const std::string share_url = "https://share.localhost/p/42";

inline std::string start_reply(const std::string& url, const std::string& id = "42")
{
    return R"({"response_type": "success_start", "payload": {"id": )" + id + R"(, "url": ")" + url +
           "\"}}";
}

inline std::string finish_reply()
{
    return R"({"response_type": "success_finish", "payload": {"id": 42, "name": "Ann - Song", )"
           R"("share_url": ")" +
           share_url + "\"}}";
}

inline std::string refusal(const std::string& type, const std::string& error)
{
    return R"({"response_type": ")" + type + R"(", "error": ")" + error + "\"}";
}

// Answers the start and finish requests on their targets and the PUT with
// `put_status`.
inline osr::test::server_script upload_script(const std::string& start = start_reply(storage_url),
                                              const std::string& finish = finish_reply(),
                                              unsigned put_status = 200,
                                              unsigned start_status = 200)
{
    return {.status = put_status,
            .body = "",
            .routes = {{start_target, start_status, start}, {finish_target, 200, finish}}};
}

// Every messenger action an upload dispatches, and the list they make.
class upload_recorder
{
public:
    void record(messenger_action a);
    // Waits (at most 20 s) for the upload's last message: a failure or the notice.
    bool wait_done();
    // Waits (at most 20 s) until n uploads have sent their notice.
    bool wait_for_finished(std::size_t n);
    std::vector<message> list() const;
    std::vector<messenger_action> actions() const;
    // The progress fractions of the messages under `id`, in order.
    std::vector<float> progress(const std::string& id) const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<messenger_action> actions_;
    messenger list_;
    bool done_ = false;
    std::size_t finished_ = 0;
};

std::vector<std::string> upload_log_lines(const std::string& log);

class upload_network : public osr::test::temp_dir_test
{
protected:
    upload_network();
    ~upload_network() override;

    // Lets the I/O threads finish (closing handshakes included) and joins them.
    void stop();

    bundle_context context(net::http_client& c, bool with_params = true);

    // A file of n pseudo-random bytes.
    std::filesystem::path bundle_of(std::size_t n, const std::string& name = "song.osrmelvador");

    // Publishes through `c`, waits for the upload's last message and stops
    // the I/O threads, so the log is complete.
    void publish(net::http_client& c, const std::string& path,
                 const std::string& token = secret_token, unsigned author = 7,
                 bool with_params = true);

    static std::string id_of(const std::filesystem::path& p)
    {
        return "publish::" + std::filesystem::absolute(p).string();
    }

    osr::test::log_capture log;
    osr::test::test_certificates certs{tmp.path()};
    boost::asio::io_context io;
    boost::asio::ssl::context ssl{boost::asio::ssl::context::tls_client};
    net::http_client_asio client{io, ssl, std::chrono::seconds{10}};
    subscription_params params{"localhost", "storage.localhost"};
    util::thread_pool_workers pool{1};
    store::manual_event_loop loop;
    upload_recorder recorder;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        io.get_executor()};
    std::vector<std::thread> threads;
};

} // namespace osr::model::test
