// Runs liblo's command-line tools, the independent OSC peer of the tests.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace osr::test {

// A child process whose standard output is a pipe.
class tool_process
{
public:
    explicit tool_process(const std::vector<std::string>& argv)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        if (rc != 0) {
            pid_ = -1;
            // A missing tool fails the test: scripts/install-deps installs it.
            ADD_FAILURE() << "cannot run " << argv[0]
                          << " (install liblo-tools): " << std::strerror(rc);
        }
    }
    tool_process(const tool_process&) = delete;
    tool_process& operator=(const tool_process&) = delete;
    ~tool_process()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            wait();
        }
        ::close(out_);
    }

    bool started() const { return pid_ > 0; }

    // Waits for the exit; the exit status, or -1.
    int wait()
    {
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) {
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Output up to the next line feed (not included), or what came before
    // the timeout.
    std::string read_line(std::chrono::milliseconds timeout)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                auto line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(left)) {
                return {};
            }
        }
    }

    // Everything up to the end of the output.
    std::string read_all()
    {
        while (read_some(std::chrono::seconds(10))) {
        }
        return std::move(buffer_);
    }

private:
    bool read_some(std::chrono::milliseconds timeout)
    {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
            return false;
        }
        char buf[4096];
        const auto n = ::read(out_, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// Whether an executable of that name is on the PATH.
inline bool tool_available(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (std::size_t start = 0; start <= dirs.size();) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const auto dir = dirs.substr(start, end - start);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// The standard output of a tool that runs to its end.
inline std::string tool_output(const std::vector<std::string>& argv)
{
    tool_process p(argv);
    if (!p.started()) {
        return {};
    }
    auto out = p.read_all();
    EXPECT_EQ(p.wait(), 0) << argv[0] << " failed";
    return out;
}

} // namespace osr::test
