#include "osr/format/take_writes.hpp"

#include "osr/model/documents/bundle_paths.hpp"
#include "osr/util/atomic_file.hpp"
#include "osr/util/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace osr::model {

namespace fs = std::filesystem;

namespace {

struct registry
{
    std::mutex mutex;
    std::condition_variable settled;
    std::unordered_map<std::string, take_phase> takes;
};

registry& takes()
{
    static registry r;
    return r;
}

std::string key(const std::string& path)
{
    return fs::path{path}.lexically_normal().string();
}

std::atomic<std::int64_t> wait_millis{default_take_write_wait.count()};

// The reservations this process holds, by path: each an open descriptor
// that holds the file's lock. A reservation and a sweep in this process take
// turns under the mutex, so that a sweep never sees a reservation half made.
struct reservations
{
    std::mutex mutex;
    std::unordered_map<std::string, int> held;
};

reservations& reserved()
{
    static reservations r;
    return r;
}

using file_id = std::pair<dev_t, ino_t>;

file_id id_of(const struct stat& st)
{
    return {st.st_dev, st.st_ino};
}

// The files the reservations of this process hold, with its mutex held. On
// a file system whose locks belong to the process rather than to the open
// file (NFS), the sweep's own lock test would not see them.
std::set<file_id> reserved_files(const reservations& r)
{
    std::set<file_id> out;
    for (const auto& [path, fd] : r.held) {
        struct stat st;
        if (::fstat(fd, &st) == 0)
            out.insert(id_of(st));
    }
    return out;
}

bool is_take_name(std::string_view name)
{
    constexpr std::string_view extension = ".wav";
    return name.size() > extension.size() && name[0] != '.' &&
           name.substr(name.size() - extension.size()) == extension;
}

// The empty take files in `folder` that nobody holds and `named` does not
// name: a reservation whose writer died. A file is taken only while it is
// locked here and the name still names it, so that neither a live writer's
// reservation nor a file renamed over one is removed.
std::size_t remove_dead_reservations(const fs::path& folder, const std::vector<std::string>& named)
{
    auto& r = reserved();
    const std::lock_guard lock{r.mutex};
    std::set<file_id> kept = reserved_files(r);
    for (const auto& p : named) {
        struct stat st;
        if (!p.empty() && ::stat(p.c_str(), &st) == 0)
            kept.insert(id_of(st));
    }
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return 0;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir))
        if (is_take_name(entry->d_name))
            names.emplace_back(entry->d_name);
    const int dfd = ::dirfd(dir);
    auto unclaimed = [&](const struct stat& st) {
        return S_ISREG(st.st_mode) && st.st_size == 0 && !kept.count(id_of(st));
    };
    std::size_t removed = 0;
    for (const auto& name : names) {
        struct stat st;
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !unclaimed(st))
            continue;
        const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat locked, now;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &locked) == 0 && unclaimed(locked) &&
            ::fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            id_of(now) == id_of(locked) && ::unlinkat(dfd, name.c_str(), 0) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

} // namespace

name_reservation reserve_take_name(const std::string& path, std::error_code& ec)
{
    auto k = key(path);
    auto& r = reserved();
    const std::lock_guard lock{r.mutex};
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EEXIST)
                return name_reservation::exists;
            ec = {errno, std::generic_category()};
            return name_reservation::failed;
        }
        // Where the file system has no locks the file is never taken for a
        // dead writer's, as none of its reservations can be told apart.
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        // Another process's sweep that found the file before it was locked
        // may have removed it: the name is this take's only while it names
        // the locked file.
        struct stat mine, named;
        if (::fstat(fd, &mine) == 0 && ::lstat(path.c_str(), &named) == 0 &&
            id_of(mine) == id_of(named)) {
            try {
                auto [it, added] = r.held.try_emplace(std::move(k), fd);
                if (!added) // a reservation whose file has gone since
                    ::close(std::exchange(it->second, fd));
            } catch (...) {
                ::unlink(path.c_str());
                ::close(fd);
                throw;
            }
            return name_reservation::taken;
        }
        ::close(fd);
    }
    ec = std::make_error_code(std::errc::device_or_resource_busy);
    return name_reservation::failed;
}

void release_take_name(const std::string& path) noexcept
{
    if (path.empty())
        return;
    try {
        const auto k = key(path);
        auto& r = reserved();
        const std::lock_guard lock{r.mutex};
        if (const auto it = r.held.find(k); it != r.held.end()) {
            ::close(it->second);
            r.held.erase(it);
        }
    } catch (const std::exception& e) {
        util::logger()->error("the reservation of {} could not be let go: {}", path, e.what());
    }
}

std::size_t sweep_takes_folder(const fs::path& folder, const std::vector<std::string>& named)
{
    const auto n =
        util::remove_stale_temporaries_in(folder) + remove_dead_reservations(folder, named);
    if (n > 0)
        util::logger()->info("removed {} file(s) that killed writes left in {}", n,
                             folder.string());
    return n;
}

void mark_take(const std::string& path, take_phase phase) noexcept
{
    if (path.empty())
        return;
    auto& r = takes();
    try {
        auto k = key(path);
        const std::lock_guard lock{r.mutex};
        r.takes[std::move(k)] = phase;
    } catch (const std::exception& e) {
        util::logger()->error("a take in progress could not be noted ({}): {}", path, e.what());
    }
}

void take_settled(const std::string& path) noexcept
{
    if (path.empty())
        return;
    auto& r = takes();
    std::optional<std::string> k;
    try {
        k = key(path);
    } catch (...) {
        // The recorder's own paths are normal already: found as they are.
    }
    {
        const std::lock_guard lock{r.mutex};
        r.takes.erase(k ? *k : path);
    }
    r.settled.notify_all();
}

std::optional<take_phase> take_in_progress(const std::string& path)
{
    if (path.empty())
        return std::nullopt;
    auto& r = takes();
    const auto k = key(path);
    const std::lock_guard lock{r.mutex};
    const auto it = r.takes.find(k);
    if (it == r.takes.end())
        return std::nullopt;
    return it->second;
}

std::chrono::milliseconds take_write_wait() noexcept
{
    return std::chrono::milliseconds{wait_millis.load(std::memory_order_relaxed)};
}

void set_take_write_wait(std::chrono::milliseconds wait) noexcept
{
    wait_millis.store(std::max<std::int64_t>(0, wait.count()), std::memory_order_relaxed);
}

std::vector<std::string> wait_for_take_writes(const std::vector<std::string>& paths,
                                              std::chrono::milliseconds wait)
{
    std::vector<std::string> keys;
    for (const auto& p : paths)
        if (!p.empty())
            keys.push_back(key(p));
    auto& r = takes();
    std::vector<std::string> writing;
    auto still_writing = [&] {
        writing.clear();
        for (const auto& k : keys)
            if (auto it = r.takes.find(k); it != r.takes.end() && it->second == take_phase::writing)
                writing.push_back(k);
        return !writing.empty();
    };
    std::unique_lock lock{r.mutex};
    r.settled.wait_for(lock, wait, [&] { return !still_writing(); });
    return writing;
}

void settle_takes_for_save(const document_t& document, const std::string& path,
                           const std::vector<std::string>& temporary_folders)
{
    std::vector<std::string> files;
    for (const auto& [id, text] : document.arrangement.audio_files)
        if (!is_bundle_path_format(text))
            files.push_back(text);
    const auto wait = take_write_wait();
    if (const auto writing = wait_for_take_writes(files, wait); !writing.empty())
        throw std::runtime_error(fmt::format(
            "the recording {} is still being written after {} s; save again once it is written",
            writing.front(), std::chrono::duration<double>(wait).count()));
    std::vector<fs::path> folders{fs::path{path}.parent_path() / "recordings"};
    for (const auto& f : temporary_folders)
        folders.emplace_back(f);
    for (const auto& f : folders)
        sweep_takes_folder(f, files);
}

} // namespace osr::model
