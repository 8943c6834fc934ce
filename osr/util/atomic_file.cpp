#include "osr/util/atomic_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ios>
#include <ostream>
#include <streambuf>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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

file_calls file_calls::system()
{
    return {system_write, system_fsync, system_rename};
}

file_calls file_calls::without_sync()
{
    return {system_write, no_fsync, system_rename};
}

pending_file::pending_file(fs::path target, fs::perms perms, const file_calls& calls)
    : target_{std::move(target)}, calls_{calls}
{
    if (target_.filename().empty()) {
        fail("cannot replace a file without a name", target_, EINVAL);
    }
    struct stat existing;
    if (::stat(target_.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        fail("not a regular file", target_, EINVAL);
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
    sync_path(folder_of(target_), O_DIRECTORY, calls_.fsync);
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

void sync_file(const fs::path& path)
{
    sync_path(path, 0);
}

void sync_directory(const fs::path& path)
{
    sync_path(path, O_DIRECTORY);
}

} // namespace osr::util
