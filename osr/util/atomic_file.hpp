#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace osr::util {

// Files are replaced, never rewritten in place: the new content goes to a
// temporary file in the target's folder, is flushed to the disk, and then
// renamed over the target, whose folder is flushed as well. A reader, a crash
// or a full disk therefore sees the old file byte for byte or the new one
// whole. Failures throw std::filesystem::filesystem_error and leave the
// target as it was, with no temporary file behind.
//
// The temporary file is named ".<name>.tmp-<pid>-<n>", the name cut and
// marked by its digest where that would not fit one file name. A writer
// killed midway leaves its file; the next successful replacement of the same
// target removes the files of writers that no longer run.

// Bytes of one file name.
inline constexpr std::size_t max_file_name_bytes = 255;

// `s` cut to at most n bytes without splitting a UTF-8 sequence, for names
// that must fit max_file_name_bytes.
std::string cut_utf8(std::string s, std::size_t n);

inline constexpr std::filesystem::perms default_file_perms =
    static_cast<std::filesystem::perms>(0666);

// The system calls a replacement goes through; a test replaces them to show a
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

// A temporary file beside `target`, created empty when the object is made.
// Write it through `write` or by opening `path()` (a writer that wants a path);
// `commit` then puts it in the target's place. Destroyed uncommitted, it
// removes the temporary file. A new file gets `perms` less the umask
// (0600 for a file that holds a secret). A target that exists and is no
// regular file (a device, a folder) is refused: renaming over it would
// replace it. `name_room` keeps that many bytes of the temporary name free
// for a writer by path that makes a temporary file of its own beside it.
class pending_file
{
public:
    explicit pending_file(std::filesystem::path target,
                          std::filesystem::perms perms = default_file_perms,
                          const file_calls& calls = file_calls::system(),
                          std::size_t name_room = 0);
    ~pending_file();
    pending_file(const pending_file&) = delete;
    pending_file& operator=(const pending_file&) = delete;

    // The temporary file.
    const std::filesystem::path& path() const { return temp_; }
    const std::filesystem::path& target() const { return target_; }

    // Appends to the temporary file.
    void write(std::string_view bytes);
    // Flushes the temporary file, renames it over the target and flushes the
    // folder. Once it returns, the target holds the new content.
    void commit();

private:
    std::filesystem::path target_;
    std::filesystem::path temp_;
    file_calls calls_;
    int fd_ = -1;
    bool committed_ = false;
};

// Replaces (or creates) the file at `target` with `bytes`.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                           std::filesystem::perms perms = default_file_perms,
                           const file_calls& calls = file_calls::system());

// Replaces (or creates) the file at `target` with what `fill` writes to the
// stream, which is buffered and throws on a failed write. An exception from
// `fill` or the stream leaves the target as it was and passes on.
void write_file_atomically(const std::filesystem::path& target,
                           const std::function<void(std::ostream&)>& fill,
                           std::filesystem::perms perms = default_file_perms,
                           const file_calls& calls = file_calls::system());

// Copies `from` over (or to) `to` the same way.
void copy_file_atomically(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes from `folder` the temporary files of replacements whose writer was
// killed (any target's, told by their name and a writer that no longer
// runs); returns how many. Best effort: a failure leaves the file.
std::size_t remove_stale_temporaries_in(const std::filesystem::path& folder);

// Flushes a file's content, or a folder's entries, to the disk.
void sync_file(const std::filesystem::path& path);
void sync_directory(const std::filesystem::path& path);

} // namespace osr::util
