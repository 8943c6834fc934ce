#pragma once

// A TLS server on 127.0.0.1 for the HTTPS tests, standing in for the web
// service. It runs on a thread of its own, records the raw bytes each
// connection sends after the handshake, reads one HTTP request and answers
// it as its script says.
//
//   test_certificates certs{tmp.path()};
//   tls_test_server server{certs.localhost, {.reply = server_reply::respond, .status = 500}};
//   ... send to "localhost", std::to_string(server.port()) ...
//   auto conns = server.wait_for_connections(1);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/tls/test_certificates.hpp"

namespace osr::test {

enum class server_reply {
    respond,                    // status and body
    echo_target,                // 200 with the request's target as body
    huge_header,                // 200 with a header block of 10 KiB
    huge_body,                  // 200 with a body of 9 MiB
    close_without_answer,       // close_notify, then close
    close_without_close_notify, // TCP close of the sending side only
    never_answer,               // read on, answer nothing
    never_read,                 // handshake, then read nothing
    silent_accept,              // accept TCP, never handshake
};

// The answer to requests whose target begins with target_prefix.
struct server_route
{
    std::string target_prefix;
    unsigned status = 200;
    std::string body;
};

struct server_script
{
    server_reply reply = server_reply::respond;
    unsigned status = 200;
    std::string body = "ok";
    // With reply respond: the first route whose prefix begins the target
    // answers; the status and body above answer the rest.
    std::vector<server_route> routes = {};
    // Answer the client's close_notify with ours; off, the server keeps the
    // connection open until the client drops it.
    bool answer_close_notify = true;
    // Hash each request body into its record; off for bodies of gigabytes,
    // where hashing would slow the server.
    bool hash_bodies = true;
    // Bytes of each connection kept in its record (bodies are counted beyond).
    std::size_t record_limit = std::size_t(64) << 20;
};

struct connection_record
{
    bool handshake_done = false;
    std::string received;             // raw bytes after the handshake, up to record_limit
    std::uint64_t received_bytes = 0; // all of them
    bool request_complete = false;
    std::string target;      // of the complete request
    std::string body_sha256; // of its body, lower-case hexadecimal
    bool close_notify_received = false;
    bool ended = false; // the server has let the connection go
};

class tls_test_server
{
public:
    // port 0 takes an ephemeral port.
    tls_test_server(const tls_identity& identity, server_script script, std::uint16_t port = 0);
    ~tls_test_server();
    tls_test_server(const tls_test_server&) = delete;
    tls_test_server& operator=(const tls_test_server&) = delete;

    std::uint16_t port() const;
    std::string port_text() const { return std::to_string(port()); }

    std::vector<connection_record> connections() const;
    // Waits until n connections have ended (at most timeout) and returns the
    // records as they are then.
    std::vector<connection_record>
    wait_for_connections(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace osr::test
