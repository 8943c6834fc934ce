#pragma once

// Writing a file so that a reader sees the old one or the new one, never a
// part: a temporary in the same folder, synced, renamed over the target,
// the folder synced.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <sys/types.h>

namespace osr::format {

// The system calls the write goes through; a test replaces them to show a
// full disk or a failing device.
struct file_calls
{
    ssize_t (*write)(int fd, const void* data, std::size_t size);
    int (*fsync)(int fd);
    int (*rename)(const char* from, const char* to);

    static file_calls system();
    // As system(), without the two syncs.
    static file_calls without_sync();
};

// Runs `fill` on a stream over a new temporary file beside `target`, then
// replaces `target` with it. `fill` and the stream report failures by
// exceptions (std::ios_base::failure for the stream). On any failure the
// temporary file is removed, `target` is left as it was and the exception
// passes on. A target that exists and is no regular file (a device, a
// folder) is refused with std::runtime_error. An existing target's
// permissions carry over to the new file.
void write_file_atomically(const std::filesystem::path& target,
                           const std::function<void(std::ostream&)>& fill,
                           const file_calls& calls = file_calls::system());

} // namespace osr::format
