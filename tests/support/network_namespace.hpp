#pragma once

#include <functional>

namespace osr::test {

// Runs body inside a user and network namespace of its own whose loopback
// interface is up (unshare -rn, then ip link set lo up): the body may bind any
// port of 127.0.0.1, 443 included, and no packet it sends leaves the machine
// (there is no other interface, so name servers are unreachable). A private
// mount namespace comes with it, so the body may bind a file of its own over
// /etc/resolv.conf; see use_name_server.
//
// The test executable re-runs the calling test in a child process inside the
// namespace, so call this as the test's whole body:
//
//   TEST(account, login) { in_network_namespace([] { ... }); }
//
// Where namespaces are refused the test is skipped with the reason.
void in_network_namespace(const std::function<void()>& body);

// Inside in_network_namespace: makes this process's name lookups ask the
// name server at 127.0.0.1 (port 53), once each, waiting at most a second.
// Call it before the first lookup, which reads the configuration.
void use_name_server_on_loopback();

} // namespace osr::test
