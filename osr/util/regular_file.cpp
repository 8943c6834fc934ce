/*
 * Opens a path as a regular file and reads its content into a string under a size limit, with the
 * descriptor held by a move-only owner. Opening yields either an empty owner, for which errno must
 * be read at once, or a checked descriptor that the caller then passes to the reader. The path
 * given to the reader serves only its error messages.
 */
#include "osr/util/regular_file.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace osr::util {

namespace fs = std::filesystem;

file_descriptor& file_descriptor::operator=(file_descriptor&& other) noexcept
{
    // Without this test a self-move would close the descriptor the object is about to keep.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

file_descriptor::~file_descriptor()
{
    if (fd_ >= 0)
        ::close(fd_);
}

file_descriptor open_regular_file(const fs::path& path)
{
    int fd;
    do {
        // Without O_NONBLOCK, opening a named pipe waits for a writer.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return {};
    // Owned from here on, so the throws below close the descriptor.
    file_descriptor file{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw fs::filesystem_error("cannot read the status of", path,
                                   std::error_code{errno, std::generic_category()});
    if (!S_ISREG(st.st_mode))
        throw fs::filesystem_error("not a regular file", path,
                                   std::make_error_code(std::errc::invalid_argument));
    // The flag was needed only for the open; later reads run in blocking mode, and a failure here
    // is ignored.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

std::string read_whole_file(const file_descriptor& file, const fs::path& path,
                            std::uint64_t max_size, const std::string& what)
{
    const auto too_large = [&] {
        return std::runtime_error(what + " larger than " + std::to_string(max_size) + " bytes");
    };
    struct stat st;
    if (::fstat(file.get(), &st) != 0)
        throw fs::filesystem_error("cannot read the status of", path,
                                   std::error_code{errno, std::generic_category()});
    const auto size = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
    if (size > max_size)
        throw too_large();
    // One byte more than measured shows a file that grew since.
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t done = 0;
    for (;;) {
        if (done == text.size()) {
            if (text.size() > max_size)
                throw too_large();
            // Doubles up to one byte past the limit: with 10 bytes measured and a limit of 30 the
            // buffer grows 11, 22, 31, and filling 31 throws.
            text.resize(std::min<std::uint64_t>(text.size() * 2, max_size + 1));
        }
        const auto n = ::read(file.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw fs::filesystem_error("cannot read", path,
                                       std::error_code{errno, std::generic_category()});
        }
        // Only a read of 0 marks the end, since a read may return fewer bytes than asked.
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    if (done > max_size)
        throw too_large();
    text.resize(done);
    return text;
}

} // namespace osr::util
