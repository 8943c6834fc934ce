/*
 * Runs a test's work in a forked child, so that mounts, memory limits or a sudden kill leave the
 * test process itself alone. In the reporting runs the child sends its text through a pipe and its
 * kind of outcome as the exit status; an empty text is success. live_child has no pipe: the parent
 * polls a condition and kills the child once it holds. Children leave by _exit, so that exit
 * handlers and stdio buffers copied from the parent do not run or flush a second time.
 */
#include "tests/support/forked.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <new>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator interface (GCC installs no header for it).
extern "C" {
std::size_t __sanitizer_get_current_allocated_bytes();
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                  std::size_t),
                                              void (*free_hook)(const volatile void*));
}
#endif

namespace osr::test {

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
// Kept apart from a failure, so that a caller can tell a host that does not allow the set-up from
// a body that went wrong.
constexpr int exit_refused = 77;

std::string errno_text(const char* what)
{
    return std::string{what} + ": " + std::strerror(errno);
}

// A write may take only part of the text or be interrupted by a signal, so it goes on from `done`.
void write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void write_file(const char* path, const std::string& text)
{
    // Without O_CREAT the file has to exist, as those under /proc do.
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error(errno_text(path));
    }
    write_all(fd, text);
    ::close(fd);
}

// The child's own namespace; returns the refusal text, empty on success.
std::string enter_mount_namespace()
{
    // Read before unshare: in a new user namespace without a mapping, both would come back as the
    // overflow id.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) {
            return errno_text("unshare(CLONE_NEWNS)");
        }
    } else {
        // An ordinary user may not make a mount namespace alone; the new user namespace gives the
        // child the capability it needs there.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return errno_text("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
        }
        try {
            // The kernel refuses an unprivileged gid_map write until setgroups is denied, so this
            // comes first. For user 1000 the uid map reads "0 1000 1": one id, root inside and
            // 1000 outside.
            write_file("/proc/self/setgroups", "deny");
            write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    // Where / is shared, the child's mounts could otherwise spread to the namespace it came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return errno_text("making / private");
    }
    return {};
}

// The parent's side: what the child wrote until it closed the pipe, then
// its exit status.
std::string collect(int fd, pid_t pid, int& status)
{
    // Reads to the end before waiting: a child with more text than the pipe holds would block in
    // its write while the parent waited for it. The end comes only when every write end is closed,
    // so the caller closes its own first.
    std::string text;
    char buf[512];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return text;
}

// Runs body in a forked child once set_up (in the child) has returned no
// refusal; the child's failure or refusal comes back as text.
child_report run_forked(const std::function<std::string()>& set_up,
                        const std::function<std::string()>& body)
{
    int fds[2];
    // Close-on-exec keeps a program started by the body from holding the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {false, errno_text("pipe")};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {false, errno_text("fork")};
    }
    if (pid == 0) {
        ::close(fds[0]);
        // Stands unless set_up returns an empty text; only then does the body run.
        int code = exit_refused;
        std::string text = set_up();
        if (text.empty()) {
            // No exception of the body may leave this block, or the child would unwind into the
            // caller's code as a second copy of the test.
            try {
                text = body();
            } catch (const std::exception& e) {
                text = std::string{"exception: "} + e.what();
            } catch (...) {
                text = "unknown exception";
            }
            code = text.empty() ? exit_ok : exit_failed;
        }
        write_all(fds[1], text);
        ::_exit(code);
    }
    ::close(fds[1]);
    int status = 0;
    const std::string text = collect(fds[0], pid, status);
    // A child ended by a signal has no exit status; what it wrote before that is still passed on.
    if (!WIFEXITED(status))
        return {false, "child did not exit normally: " + text};
    switch (WEXITSTATUS(status)) {
    case exit_ok:
        return {false, {}};
    case exit_refused:
        return {true, text};
    // Also takes statuses that are not set here, such as that of a body which exits by itself,
    // perhaps without a text.
    default:
        return {false, text.empty() ? "child failed without a report" : text};
    }
}

} // namespace

// The mounts need no undoing: they go with the namespace when its last process ends.
child_report run_in_mount_namespace(const std::function<std::string()>& body)
{
    auto r = run_forked(enter_mount_namespace, body);
    if (r.refused)
        r.text = "mount namespaces are refused here (" + r.text + ")";
    return r;
}

// Meant for a body in run_in_mount_namespace, as mounting needs the rights that the child has
// there.
void mount_tmpfs(const std::filesystem::path& at, std::size_t bytes)
{
    const auto options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        throw std::runtime_error(errno_text("mounting a tmpfs"));
    }
}

// The kernel refuses this while a file on the mount is open for writing, so such files have to be
// closed first.
void remount_read_only(const std::filesystem::path& at, std::size_t bytes)
{
    const auto options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, options.c_str()) != 0) {
        throw std::runtime_error(errno_text("remounting read-only"));
    }
}

// Fills the file system with one file, then cuts that file back to free the wanted number of
// 4096-byte pages.
void fill_disk_but(const std::filesystem::path& folder, int pages)
{
    const auto ballast = folder / "ballast";
    std::FILE* f = std::fopen(ballast.c_str(), "wb");
    if (f == nullptr)
        throw std::runtime_error(errno_text("creating the ballast"));
    const std::string page(4096, 'b');
    std::size_t written = 0;
    // Flushing after each page brings out a full disk at the page that does not fit, so `written`
    // counts complete pages only.
    while (std::fwrite(page.data(), 1, page.size(), f) == page.size() && std::fflush(f) == 0)
        written += page.size();
    std::fclose(f);
    // If 256 pages fitted and 3 are to be free, the file shrinks from 1048576 to 1036288 bytes.
    // `pages` must not exceed the number written, or the unsigned subtraction wraps.
    std::filesystem::resize_file(ballast, written - static_cast<std::size_t>(pages) * page.size());
}

// Returns once the child is ready, has ended, or the timeout is over. After a timeout the child
// still runs and ready_ stays false; the destructor then kills it. `ready` is called in the
// parent, so it has to watch something both processes can see, such as a file.
live_child::live_child(const std::function<void()>& work, const std::function<bool()>& ready,
                       std::chrono::milliseconds timeout)
{
    pid_ = ::fork();
    if (pid_ < 0)
        return;
    if (pid_ == 0) {
        try {
            work();
        } catch (...) {
        }
        ::_exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // Asked before `ready`, so a child already seen to have ended does not count as ready. It
        // has been reaped here, and forgetting its pid keeps kill() from signalling a later
        // process with the same number.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1; // ended by itself
            return;
        }
        if (ready()) {
            ready_ = true;
            return;
        }
        std::this_thread::yield();
    }
}

live_child::~live_child()
{
    kill();
}

// True only if the signal is what ended the child: one that finished just before gives false, as
// does a second call.
bool live_child::kill()
{
    if (pid_ < 0)
        return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A child that was not ready in time is not killed here but by the destructor, and the result is
// false.
bool kill_child_when(const std::function<void()>& work, const std::function<bool()>& ready,
                     std::chrono::milliseconds timeout)
{
    live_child child{work, ready, timeout};
    return child.ready() && child.kill();
}

namespace {

// Tells a child that ran out of memory from one whose body reported a failure.
constexpr int exit_over_limit = 3;

#if defined(__SANITIZE_ADDRESS__)
std::size_t heap_limit = 0;

// Called by the sanitizer on each allocation. It leaves at once instead of throwing, so the body
// cannot catch the failure.
void on_malloc(const volatile void*, std::size_t)
{
    if (__sanitizer_get_current_allocated_bytes() > heap_limit)
        ::_exit(exit_over_limit);
}
// Does nothing, but the sanitizer installs the hooks only as a pair.
void on_free(const volatile void*)
{
}
#endif

// Bytes of address space the process holds now.
std::size_t address_space()
{
    // The first field of statm is the total size in pages: 5000 pages of 4096 bytes give 20480000.
    std::ifstream in("/proc/self/statm");
    std::size_t pages = 0;
    in >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The limit is `bytes` on top of what the child already holds, because a fork starts with all of
// the parent's memory.
void limit_memory(std::size_t bytes)
{
#if defined(__SANITIZE_ADDRESS__)
    // Set before the hooks are installed, since the first allocation after that is compared with
    // it.
    heap_limit = __sanitizer_get_current_allocated_bytes() + bytes;
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#else
    const rlimit limit{address_space() + bytes, address_space() + bytes};
    ::setrlimit(RLIMIT_AS, &limit);
#endif
}

} // namespace

// Whether the sanitizer's hook ends the child or a bad_alloc escapes the body, the status is
// exit_over_limit, and the parent words the report itself because no text was sent.
std::string run_with_memory_limit(std::size_t bytes, const std::function<std::string()>& body)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return errno_text("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return errno_text("fork");
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::string text;
        try {
            limit_memory(bytes);
            text = body();
        } catch (const std::bad_alloc&) {
            ::_exit(exit_over_limit);
        } catch (const std::exception& e) {
            text = std::string{"exception: "} + e.what();
        }
        write_all(fds[1], text);
        ::_exit(text.empty() ? exit_ok : exit_failed);
    }
    ::close(fds[1]);
    int status = 0;
    const std::string text = collect(fds[0], pid, status);
    if (!WIFEXITED(status))
        return "child did not exit normally: " + text;
    if (WEXITSTATUS(status) == exit_over_limit)
        return "the child went past its memory limit of " + std::to_string(bytes) + " bytes";
    return WEXITSTATUS(status) == exit_ok ? std::string{} : text;
}

bool address_space_can_be_limited()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#else
    return true;
#endif
}

// Unlike in run_with_memory_limit, a bad_alloc that escapes the body is reported as an ordinary
// exception, and the body may catch it and go on.
child_report run_with_address_space_limit(std::size_t bytes,
                                          const std::function<std::string()>& body)
{
    if (!address_space_can_be_limited())
        return {true, "the sanitizer's shadow memory takes more address space than any limit"};
    return run_forked(
        [bytes] {
            // Runs as the set-up step in the child, so the parent keeps its own limit, and a
            // setrlimit that fails counts as a refusal and not as a failure of the body.
            const rlimit limit{address_space() + bytes, address_space() + bytes};
            return ::setrlimit(RLIMIT_AS, &limit) != 0 ? errno_text("setrlimit(RLIMIT_AS)")
                                                       : std::string{};
        },
        body);
}

} // namespace osr::test
