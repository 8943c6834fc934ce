#include "osr/util/atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace osr::util {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int err)
{
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Unique within the process; a name left by a crashed process is skipped by
// O_EXCL and the next number tried.
std::string temp_name(const fs::path& target)
{
    static std::atomic<unsigned long> counter{0};
    std::string name = ".";
    name += target.filename().string();
    name += ".tmp-";
    name += std::to_string(::getpid());
    name += '-';
    name += std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    return name;
}

fs::path folder_of(const fs::path& p)
{
    auto parent = p.parent_path();
    return parent.empty() ? fs::path{"."} : parent;
}

void sync_path(const fs::path& path, int flags)
{
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        fail("cannot open for syncing", path, errno);
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        fail("cannot sync", path, err);
    }
    ::close(fd);
}

} // namespace

pending_file::pending_file(fs::path target, fs::perms perms) : target_{std::move(target)}
{
    if (target_.filename().empty()) {
        fail("cannot replace a file without a name", target_, EINVAL);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_ = folder_of(target_) / temp_name(target_);
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                     static_cast<mode_t>(perms));
        if (fd_ >= 0) {
            return;
        }
        if (errno != EEXIST && errno != EINTR) {
            fail("cannot create a temporary file", temp_, errno);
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
    }
}

void pending_file::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        const auto n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot write", temp_, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void pending_file::commit()
{
    // fsync through our descriptor also flushes what another writer wrote
    // through the path: the data belong to the file, not to the descriptor.
    if (::fsync(fd_) != 0) {
        fail("cannot sync", temp_, errno);
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) {
        fail("cannot close", temp_, errno);
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        fail("cannot rename over", target_, errno);
    }
    committed_ = true;
    sync_directory(folder_of(target_));
}

void write_file_atomically(const fs::path& target, std::string_view bytes, fs::perms perms)
{
    pending_file file{target, perms};
    file.write(bytes);
    file.commit();
}

void copy_file_atomically(const fs::path& from, const fs::path& to)
{
    pending_file file{to};
    fs::copy_file(from, file.path(), fs::copy_options::overwrite_existing);
    file.commit();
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
