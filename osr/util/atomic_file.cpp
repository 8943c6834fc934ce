#include "osr/util/atomic_file.hpp"

#include "osr/util/digest.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <cstring>
#include <ios>
#include <ostream>
#include <streambuf>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace osr::util {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int err)
{
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

fs::path folder_of(const fs::path& p)
{
    auto parent = p.parent_path();
    return parent.empty() ? fs::path{"."} : parent;
}

constexpr std::size_t name_max = max_file_name_bytes;
// ".tmp-", a pid of up to 10 digits, '-' and a counter of up to 20 digits.
constexpr std::size_t temp_tail_max = 5 + 10 + 1 + 20;
constexpr std::size_t digest_mark = 9; // '~' and 8 hexadecimal digits

// ".<name>.tmp-", with the name cut and marked by its digest where the whole
// temporary name (and `room` bytes more) would pass the limit of one name:
// whatever fits as a target fits as its temporary file. The same for every
// writer of one target, so that stale files can be told by it.
std::string temp_prefix(const fs::path& target, std::size_t room)
{
    const std::string name = target.filename().string();
    const std::size_t budget = name_max - std::min(name_max, 1 + temp_tail_max + room);
    if (name.size() <= budget)
        return "." + name + ".tmp-";
    const std::size_t keep = budget > digest_mark ? budget - digest_mark : 0;
    return "." + cut_utf8(name, keep) + "~" + sha256_digest(name).substr(0, 8) + ".tmp-";
}

// The temporary files this process has open, by name: the pid in a name says
// whether another process's writer is alive, the counter tells this
// process's own writers apart.
std::mutex live_mutex;
std::set<std::string>& live_names()
{
    static std::set<std::string> names;
    return names;
}

void set_live(const std::string& name, bool live)
{
    const std::lock_guard lock{live_mutex};
    if (live)
        live_names().insert(name);
    else
        live_names().erase(name);
}

bool is_live_here(const std::string& name)
{
    const std::lock_guard lock{live_mutex};
    return live_names().count(name) != 0;
}

// Unique within the process; a name left by a crashed process is skipped by
// O_EXCL and the next number tried.
std::string temp_name(const std::string& prefix)
{
    static std::atomic<unsigned long> counter{0};
    return prefix + std::to_string(::getpid()) + '-' +
           std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

// The writer's pid in `name` (prefix, pid, '-', counter, and what a writer by
// path adds after a dot), or nullopt for a name of another form.
std::optional<pid_t> writer_of(std::string_view name, std::string_view prefix)
{
    if (name.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    name.remove_prefix(prefix.size());
    long long pid = 0;
    const auto [dash, pid_error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (pid_error != std::errc{} || pid <= 0 || pid > std::numeric_limits<pid_t>::max() ||
        dash == name.data() + name.size() || *dash != '-')
        return std::nullopt;
    unsigned long long n = 0;
    const auto [rest, n_error] = std::from_chars(dash + 1, name.data() + name.size(), n);
    if (n_error != std::errc{} || (rest != name.data() + name.size() && *rest != '.'))
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

// The writer's own temporary name, without what a writer by path adds.
std::string_view own_part(std::string_view name, std::string_view prefix)
{
    const auto dot = name.find('.', prefix.size());
    return dot == std::string_view::npos ? name : name.substr(0, dot);
}

bool is_gone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes the temporary files of `target` that a killed writer left: those
// of a process that no longer runs, and those of this process's pid that no
// writer of this process holds (a former process of the same pid). Best
// effort: a failure leaves the file.
void remove_stale_temporaries(const fs::path& target)
{
    const std::string name = target.filename().string();
    std::vector<std::string> prefixes{temp_prefix(target, 0)};
    if (1 + name.size() + temp_tail_max <= name_max && prefixes[0] != "." + name + ".tmp-")
        prefixes.push_back("." + name + ".tmp-");
    DIR* dir = ::opendir(folder_of(target).c_str());
    if (dir == nullptr)
        return;
    const pid_t self = ::getpid();
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entry_name{entry->d_name};
        for (const auto& prefix : prefixes) {
            const auto pid = writer_of(entry_name, prefix);
            if (!pid)
                continue;
            if (*pid == self ? !is_live_here(std::string{own_part(entry_name, prefix)})
                             : is_gone(*pid))
                stale.emplace_back(entry_name);
            break;
        }
    }
    const int fd = ::dirfd(dir);
    for (const auto& s : stale)
        ::unlinkat(fd, s.c_str(), 0);
    ::closedir(dir);
}

// Whether `name` is a temporary file that a writer which no longer runs left
// in its folder, whatever its target was.
bool is_stale_temporary(std::string_view name, pid_t self)
{
    if (name.size() < 2 || name[0] != '.')
        return false;
    constexpr std::string_view mark = ".tmp-";
    for (auto at = name.find(mark, 1); at != std::string_view::npos; at = name.find(mark, at + 1)) {
        const auto prefix = name.substr(0, at + mark.size());
        const auto pid = writer_of(name, prefix);
        if (!pid)
            continue;
        return *pid == self ? !is_live_here(std::string{own_part(name, prefix)}) : is_gone(*pid);
    }
    return false;
}

ssize_t system_write(int fd, const void* data, std::size_t size)
{
    return ::write(fd, data, size);
}
int system_fsync(int fd)
{
    return ::fsync(fd);
}
int no_fsync(int)
{
    return 0;
}
int system_rename(const char* from, const char* to)
{
    return ::rename(from, to);
}

void sync_path(const fs::path& path, int flags, int (*sync)(int) = system_fsync)
{
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        fail("cannot open for syncing", path, errno);
    }
    if (sync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        fail("cannot sync", path, err);
    }
    ::close(fd);
}

// A stream buffer that hands the bytes to a pending file in large pieces.
class pending_buffer : public std::streambuf
{
public:
    explicit pending_buffer(pending_file& file) : file_{file}, buffer_(1 << 16)
    {
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }

    void drain()
    {
        file_.write({pbase(), static_cast<std::size_t>(pptr() - pbase())});
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }

protected:
    int_type overflow(int_type c) override
    {
        drain();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        std::streamsize done = 0;
        while (done < n) {
            if (pptr() == epptr()) {
                drain();
            }
            const auto take = std::min(static_cast<std::streamsize>(epptr() - pptr()), n - done);
            std::memcpy(pptr(), s + done, static_cast<std::size_t>(take));
            pbump(static_cast<int>(take));
            done += take;
        }
        return done;
    }
    int sync() override
    {
        drain();
        return 0;
    }

private:
    pending_file& file_;
    std::vector<char> buffer_;
};

} // namespace

std::string cut_utf8(std::string s, std::size_t n)
{
    if (s.size() <= n)
        return s;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    s.resize(n);
    return s;
}

file_calls file_calls::system()
{
    return {system_write, system_fsync, system_rename};
}

file_calls file_calls::without_sync()
{
    return {system_write, no_fsync, system_rename};
}

pending_file::pending_file(fs::path target, fs::perms perms, const file_calls& calls,
                           std::size_t name_room)
    : target_{std::move(target)}, calls_{calls}
{
    if (target_.filename().empty()) {
        fail("cannot replace a file without a name", target_, EINVAL);
    }
    struct stat existing;
    if (::stat(target_.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        fail("not a regular file", target_, EINVAL);
    }
    const std::string prefix = temp_prefix(target_, name_room);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temp_name(prefix);
        temp_ = folder_of(target_) / name;
        // Known as live before it exists, so that no cleanup takes it.
        set_live(name, true);
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                     static_cast<mode_t>(perms));
        if (fd_ >= 0) {
            return;
        }
        const int err = errno;
        set_live(name, false);
        if (err != EEXIST && err != EINTR) {
            fail("cannot create a temporary file", temp_, err);
        }
    }
    fail("cannot create a temporary file", temp_, EEXIST);
}

pending_file::~pending_file()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!committed_) {
        ::unlink(temp_.c_str());
        set_live(temp_.filename().string(), false);
    }
}

void pending_file::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        const auto n = calls_.write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot write", temp_, errno);
        }
        if (n == 0) {
            fail("cannot write", temp_, ENOSPC);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void pending_file::commit()
{
    // fsync through our descriptor also flushes what another writer wrote
    // through the path: the data belong to the file, not to the descriptor.
    if (calls_.fsync(fd_) != 0) {
        fail("cannot sync", temp_, errno);
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) {
        fail("cannot close", temp_, errno);
    }
    if (calls_.rename(temp_.c_str(), target_.c_str()) != 0) {
        fail("cannot rename over", target_, errno);
    }
    committed_ = true;
    set_live(temp_.filename().string(), false);
    sync_path(folder_of(target_), O_DIRECTORY, calls_.fsync);
    remove_stale_temporaries(target_);
}

void write_file_atomically(const fs::path& target, std::string_view bytes, fs::perms perms,
                           const file_calls& calls)
{
    pending_file file{target, perms, calls};
    file.write(bytes);
    file.commit();
}

void write_file_atomically(const fs::path& target, const std::function<void(std::ostream&)>& fill,
                           fs::perms perms, const file_calls& calls)
{
    pending_file file{target, perms, calls};
    {
        pending_buffer buffer{file};
        std::ostream out{&buffer};
        out.exceptions(std::ios::badbit | std::ios::failbit);
        fill(out);
        out.flush();
        buffer.drain();
    }
    file.commit();
}

void copy_file_atomically(const fs::path& from, const fs::path& to)
{
    pending_file file{to};
    fs::copy_file(from, file.path(), fs::copy_options::overwrite_existing);
    file.commit();
}

std::size_t remove_stale_temporaries_in(const fs::path& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return 0;
    const pid_t self = ::getpid();
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir))
        if (is_stale_temporary(entry->d_name, self))
            stale.emplace_back(entry->d_name);
    const int fd = ::dirfd(dir);
    std::size_t removed = 0;
    for (const auto& s : stale) {
        struct stat st;
        // Only files: a folder of that name is nobody's temporary file.
        if (::fstatat(fd, s.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
            ::unlinkat(fd, s.c_str(), 0) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

void sync_file(const fs::path& path)
{
    sync_path(path, 0);
}

void sync_directory(const fs::path& path)
{
    sync_path(path, O_DIRECTORY);
}

} // namespace osr::util
