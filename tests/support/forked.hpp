#pragma once

// Tests that need a process of their own: a full disk or a read-only folder
// (a small tmpfs in a private mount namespace), or a crash in the middle of
// a write (SIGKILL). The work runs in a forked child; gtest's checks stay in
// the parent, so a child reports by returning text.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/types.h>

namespace osr::test {

struct child_report
{
    bool refused = false; // the child could not set itself up (no namespaces)
    std::string text;     // the refusal, or the child's failure; empty when all held
};

// Runs `body` in a forked child that has a mount namespace of its own (and,
// when not root, a user namespace in which it is), so mounts stay private to
// it. `body` returns "" when its checks held, else what went wrong; an
// exception counts as a failure. Skip the test when `refused` is set:
//   auto r = run_in_mount_namespace([&] { ...; return std::string{}; });
//   if (r.refused) GTEST_SKIP() << r.text;
//   EXPECT_EQ(r.text, "");
child_report run_in_mount_namespace(const std::function<std::string()>& body);

// Inside run_in_mount_namespace: mounts a tmpfs of `bytes` at the existing
// folder `at`, and remounts it read-only. Throw std::runtime_error on failure.
void mount_tmpfs(const std::filesystem::path& at, std::size_t bytes);
void remount_read_only(const std::filesystem::path& at, std::size_t bytes);
// Fills the disk at `folder` but for `pages` pages of 4 KiB, with one file.
void fill_disk_but(const std::filesystem::path& folder, int pages);

// Forks a child that runs `work` (meant to go on until it is killed), polls
// `ready` in the parent until it answers true, then kills the child with
// SIGKILL and reaps it. Returns false when the child ended by itself or
// `ready` did not answer true within `timeout`.
bool kill_child_when(const std::function<void()>& work, const std::function<bool()>& ready,
                     std::chrono::milliseconds timeout = std::chrono::seconds{10});

// The same child kept running while the test goes on: forked and waited for
// as kill_child_when does, then killed with SIGKILL and reaped by kill() or
// when the object goes. ready() is false when the child ended by itself or
// `ready` did not answer true within `timeout`.
class live_child
{
public:
    live_child(const std::function<void()>& work, const std::function<bool()>& ready,
               std::chrono::milliseconds timeout = std::chrono::seconds{10});
    ~live_child();
    live_child(const live_child&) = delete;
    live_child& operator=(const live_child&) = delete;

    bool ready() const { return ready_; }
    // True when the child was still running and SIGKILL ended it.
    bool kill();

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Runs `body` in a forked child that may hold at most `bytes` of heap more
// than it held when it started (under AddressSanitizer, counted by its
// allocator; elsewhere, an address-space limit). `body` returns "" when its
// checks held; going past the limit is reported as a failure.
std::string run_with_memory_limit(std::size_t bytes, const std::function<std::string()>& body);

// Whether a process's address space can be limited here: not under
// AddressSanitizer or ThreadSanitizer, whose shadow memory alone takes far
// more address space than any limit a test would set.
bool address_space_can_be_limited();

// Runs `body` in a forked child whose address space may grow by at most
// `bytes` past what it holds when it starts, so that a mapping or an
// allocation past that fails as it would on a host short of memory. `body`
// returns "" when its checks held, else what went wrong; an exception that
// leaves it is a failure naming its what(). Refused where
// address_space_can_be_limited() is false:
//   auto r = run_with_address_space_limit(32 << 20, [&] { ...; return std::string{}; });
//   if (r.refused) GTEST_SKIP() << r.text;
child_report run_with_address_space_limit(std::size_t bytes,
                                          const std::function<std::string()>& body);

} // namespace osr::test
