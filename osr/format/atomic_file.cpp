/*
 * Replaces a file by way of a hidden temporary in the same folder. The caller's fill function
 * writes to an ostream whose buffer gathers 64 KiB and passes it to the descriptor through the
 * replaceable calls. The data is synced and the descriptor closed before the rename, and the
 * folder is synced after it. Each failed step throws, and the temporary's destructor then cleans
 * up whatever is still open or not yet renamed.
 */
#include "osr/format/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <ios>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>

namespace osr::format {

namespace fs = std::filesystem;

namespace {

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

// The error number is also kept as a generic-category code, so a caller can test it without
// parsing the text.
[[noreturn]] void fail(const std::string& what, int error)
{
    throw std::ios_base::failure(what + ": " + std::strerror(error),
                                 std::error_code(error, std::generic_category()));
}

// A stream buffer over a file descriptor that writes every byte or throws.
class fd_buffer : public std::streambuf
{
public:
    fd_buffer(int fd, const file_calls& calls, std::string name)
        : fd_{fd}, calls_{calls}, name_{std::move(name)}, buffer_(1 << 16)
    {
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }

    // A write may take only part of the data: with 65536 bytes pending and 40000 taken, the next
    // round sends the remaining 25536. The buffer counts as empty only after the last byte is out.
    void drain()
    {
        const char* p = pbase();
        std::size_t left = static_cast<std::size_t>(pptr() - pbase());
        while (left > 0) {
            const ssize_t n = calls_.write(fd_, p, left);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail("cannot write " + name_, errno);
            }
            if (n == 0) {
                // A zero return sets no errno and would loop forever, so it is reported as a full
                // disk.
                fail("cannot write " + name_, ENOSPC);
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }

protected:
    // After the drain the whole buffer is free, so storing the one character cannot overrun it.
    int_type overflow(int_type c) override
    {
        drain();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        // Returning eof would signal failure, so an eof argument is turned into another value.
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        std::streamsize done = 0;
        while (done < n) {
            if (pptr() == epptr()) {
                drain();
            }
            const auto room = static_cast<std::streamsize>(epptr() - pptr());
            const auto take = std::min(room, n - done);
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
    int fd_;
    const file_calls& calls_;
    std::string name_;
    std::vector<char> buffer_;
};

// Closes the descriptor and removes the temporary unless it was renamed.
struct temporary
{
    // Negative means there is nothing to close.
    int fd = -1;
    std::string path;
    bool renamed = false;
    ~temporary()
    {
        if (fd >= 0) {
            ::close(fd);
        }
        if (!renamed && !path.empty()) {
            ::unlink(path.c_str());
        }
    }
};

// The file-creation mask, read without changing it (umask() would, for every
// thread at once).
mode_t process_umask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            // The mask is printed in octal, hence base 8: "0022" gives 18, which is 022.
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
        }
    }
    return 022;
}

} // namespace

file_calls file_calls::system()
{
    return {system_write, system_fsync, system_rename};
}

file_calls file_calls::without_sync()
{
    return {system_write, no_fsync, system_rename};
}

void write_file_atomically(const fs::path& target, const std::function<void(std::ostream&)>& fill,
                           const file_calls& calls)
{
    struct stat existing;
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        // Renaming over a device or a folder would replace it.
        throw std::runtime_error("not a regular file: " + target.string());
    }
    fs::path folder = target.parent_path();
    if (folder.empty()) {
        folder = ".";
    }

    temporary tmp;
    // A target "song" gives ".song.XXXXXX"; mkostemp overwrites the X's in place, so name then
    // holds the real path.
    std::string hidden(1, '.');
    hidden += target.filename().string();
    hidden += ".XXXXXX";
    std::string name = (folder / hidden).string();
    tmp.fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (tmp.fd < 0) {
        fail("cannot create a temporary file beside " + target.string(), errno);
    }
    // Set only once the file exists, so a failed creation unlinks nothing.
    tmp.path = name;
    // With a mask of 022 a new file gets 0644. The mask is applied by hand because fchmod ignores
    // it.
    const mode_t mode = exists ? (existing.st_mode & 07777) : (0666 & ~process_umask());
    if (::fchmod(tmp.fd, mode) != 0) {
        fail("cannot set the permissions of " + name, errno);
    }

    {
        fd_buffer buffer(tmp.fd, calls, target.string());
        std::ostream out(&buffer);
        // The stream catches what the buffer throws and sets badbit; this mask makes it rethrow,
        // so a failed write cannot go unnoticed.
        out.exceptions(std::ios::badbit | std::ios::failbit);
        fill(out);
        out.flush();
        buffer.drain();
    }
    if (calls.fsync(tmp.fd) != 0) {
        fail("cannot sync " + target.string(), errno);
    }
    const int fd = tmp.fd;
    // Cleared before closing, so the destructor cannot close the same number twice.
    tmp.fd = -1;
    if (::close(fd) != 0) {
        fail("cannot close " + target.string(), errno);
    }
    if (calls.rename(name.c_str(), target.c_str()) != 0) {
        fail("cannot replace " + target.string(), errno);
    }
    // The temporary's name is gone now, so the destructor must not unlink it.
    tmp.renamed = true;

    // The rename itself lasts only once the folder is synced.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        fail("cannot open the folder " + folder.string(), errno);
    }
    const int synced = calls.fsync(dir);
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(dir);
    if (synced != 0) {
        fail("cannot sync the folder " + folder.string(), error);
    }
}

} // namespace osr::format
