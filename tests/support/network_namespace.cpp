/*
 * Runs a test twice over: the outer process starts its own executable again under unshare,
 * filtered to the calling test, and the inner one runs the body. An environment variable holding
 * the test's name tells the two apart, so the same call takes either path. The inner process
 * brings loopback up before the body; the outer one turns the inner exit status into its own
 * result. Whether unshare works at all is tried first, and a refusal skips the test.
 */
#include "tests/support/network_namespace.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace osr::test {
namespace {

constexpr const char* child_marker = "OSR_TEST_NETWORK_NAMESPACE";

// Must be called while a test runs: GoogleTest gives a null info otherwise. The result has the
// Suite.Name form that --gtest_filter takes.
std::string current_test_name()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string{info->test_suite_name()} + "." + info->name();
}

// Runs argv with extra environment entries; returns the wait status, or -1
// with errno when the program could not be started.
int run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, bool quiet)
{
    // The pointers refer into args and env_store, which must outlive the spawn; both arrays end in
    // a null pointer, as exec requires.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_store{extra_env};
    std::vector<char*> envp;
    for (auto& e : env_store)
        envp.push_back(e.data());
    // The inherited entries follow the extra ones, so a lookup that takes the first match finds
    // the extra value.
    for (char** e = environ; *e; ++e)
        envp.push_back(*e);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    // posix_spawnp returns its error instead of setting errno, so it is copied there for callers
    // that print strerror(errno).
    int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        errno = err;
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}

// Empty when namespaces work here, else why they do not.
std::string namespace_refusal()
{
    // The static keeps the answer, so the probe runs once per process however many tests ask.
    static const std::string reason = [] {
        int status = run({"unshare", "-rnm", "true"}, {}, true);
        if (status < 0)
            return std::string{"cannot run unshare: "} + std::strerror(errno);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return std::string{"unshare -rnm is refused here (user, network or mount "
                               "namespaces are disabled)"};
        return std::string{};
    }();
    return reason;
}

// What `ip link set lo up` does, without needing iproute2.
void bring_loopback_up()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    int rc = ::ioctl(fd, SIOCGIFFLAGS, &req);
    if (rc == 0) {
        req.ifr_flags |= IFF_UP;
        rc = ::ioctl(fd, SIOCSIFFLAGS, &req);
    }
    // Saved because close may overwrite errno before the message is built.
    int saved = errno;
    ::close(fd);
    ASSERT_EQ(rc, 0) << "bringing the loopback interface up: " << std::strerror(saved);
}

} // namespace

void use_name_server_on_loopback()
{
    ASSERT_TRUE(std::getenv(child_marker)) << "only inside in_network_namespace";
    char path[] = "/tmp/osr-resolv-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    static constexpr char conf[] = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    bool written = ::write(fd, conf, sizeof conf - 1) == static_cast<ssize_t>(sizeof conf - 1);
    ::close(fd);
    ASSERT_TRUE(written);
    // The bind mount needs the root mapping and the private mount namespace that unshare -rnm
    // gives; it hides the real file from this process's namespace only.
    int rc = ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
    int saved = errno;
    ::unlink(path); // the mount keeps the file
    ASSERT_EQ(rc, 0) << "bind-mounting /etc/resolv.conf: " << std::strerror(saved);
}

void in_network_namespace(const std::function<void()>& body)
{
    const std::string name = current_test_name();
    if (const char* inside = std::getenv(child_marker); inside && name == inside) {
        bring_loopback_up();
        // A failed ASSERT in bring_loopback_up returns from that helper alone, so the body is held
        // back here.
        if (!::testing::Test::HasFatalFailure())
            body();
        return;
    }

    if (auto refusal = namespace_refusal(); !refusal.empty())
        GTEST_SKIP() << "skipped: this test needs a network namespace of its own, and " << refusal;

    std::vector<char> exe(4096);
    ssize_t len = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    ASSERT_GT(len, 0) << "readlink /proc/self/exe: " << std::strerror(errno);
    // readlink writes no terminating null, so the length bounds the string.
    std::string self{exe.data(), static_cast<std::size_t>(len)};

    // Without --fork, unshare replaces itself with the test executable, so the status is that of
    // the inner test run.
    int status = run({"unshare", "-rnm", self, "--gtest_filter=" + name},
                     {std::string{child_marker} + "=" + name}, false);
    ASSERT_GE(status, 0) << "cannot run unshare: " << std::strerror(errno);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test failed inside its network namespace (wait status " << status
        << "); its output is above";
}

} // namespace osr::test
