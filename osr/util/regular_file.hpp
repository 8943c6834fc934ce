#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace osr::util {

// An open file descriptor, closed when the object goes away.
class file_descriptor
{
public:
    file_descriptor() = default;
    explicit file_descriptor(int fd) : fd_{fd} {}
    file_descriptor(file_descriptor&& other) noexcept : fd_{std::exchange(other.fd_, -1)} {}
    file_descriptor& operator=(file_descriptor&& other) noexcept;
    ~file_descriptor();

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Opens `path` for reading when it is a regular file. A named pipe, a device
// or a folder is refused with std::filesystem::filesystem_error "not a
// regular file" before anything is read: the open does not wait for a
// writer, and the check is made on the open descriptor, so the path cannot
// change in between. When the open itself fails, the result is empty and
// errno tells why.
file_descriptor open_regular_file(const std::filesystem::path& path);

// The whole content of the open file. Throws std::runtime_error
// "<what> larger than <max_size> bytes" before reading a file that is larger,
// or that grows past it while it is read, and filesystem_error for a failed
// read.
std::string read_whole_file(const file_descriptor& file, const std::filesystem::path& path,
                            std::uint64_t max_size, const std::string& what);

} // namespace osr::util
