#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// libzip's handles, declared here so that its header stays out of ours.
struct zip;
struct zip_file;
struct zip_source;

namespace osr::util {

// Entries declared larger than this are refused before anything is read: a
// small hostile archive may claim, or inflate to, any size.
inline constexpr std::uint64_t max_archive_entry_size = std::uint64_t{1} << 30;

// Bytes libzip adds to an archive's file name for the temporary file it
// writes the archive through ("<path>.XXXXXX").
inline constexpr std::size_t zip_temp_suffix_size = 7;

// A bound on what all entries of an archive but one (the document of a
// bundle) declare together: entries that are each within their own limit
// may still add up to more memory than a reader can give.
struct archive_total_limit
{
    std::uint64_t max_total;
    std::string except;
};

// Copies the decompressed bytes of one entry into `out`. Throws
// std::runtime_error with libzip's text when the archive cannot be opened or
// read, with entry_name + " doesn't exist in " + archive_path for a missing
// entry (exact, case-sensitive name), and when the entry is declared larger
// than `max_size` or its data do not match the declared size, and when the
// archive's entries pass `total`. `out` may hold part of the entry after a
// failure.
void read_from_archive(const std::string& archive_path, const std::string& entry_name,
                       std::ostream& out, std::uint64_t max_size = max_archive_entry_size,
                       const std::optional<archive_total_limit>& total = {});
std::string read_from_archive(const std::string& archive_path, const std::string& entry_name,
                              std::uint64_t max_size = max_archive_entry_size,
                              const std::optional<archive_total_limit>& total = {});
// The same over archive bytes held by the caller (read in place, unchanged
// during the call); a missing entry gives entry_name + " doesn't exist in archive".
std::string read_from_archive_buffer(const std::string& archive, const std::string& entry_name,
                                     std::uint64_t max_size = max_archive_entry_size,
                                     const std::optional<archive_total_limit>& total = {});

// An open libzip archive. The destructor discards it (nothing is written);
// close() writes pending changes.
class zip_archive
{
public:
    // Throws std::runtime_error with libzip's text for the failure. Opened
    // with ZIP_RDONLY alone, a file is read only when it is a regular file,
    // and an archive whose entry names repeat or whose entries share their
    // data is refused.
    static zip_archive open(const std::string& path, int flags);
    // Over bytes that the caller keeps alive and unchanged while the archive
    // is open; ZIP_RDONLY alone refuses the same archives.
    static zip_archive open_buffer(std::string_view bytes, int flags);

    zip_archive(zip_archive&& other) noexcept;
    zip_archive& operator=(zip_archive&& other) noexcept;
    ~zip_archive();

    ::zip* get() const { return archive_; }

    // Index of the entry with exactly this name.
    std::optional<std::uint64_t> locate(const std::string& name) const;
    // The uncompressed size the archive declares for an entry.
    std::uint64_t declared_size(std::uint64_t index) const;
    // Throws std::runtime_error when the entries but `limit.except` declare
    // more than `limit.max_total` bytes together.
    void check_total(const archive_total_limit& limit) const;

    // Streams the decompressed entry to `sink` in chunks of 4,096 bytes.
    // Refuses entries declared above `max_size` and data longer or shorter
    // than declared.
    void read_entry(std::uint64_t index, const std::function<void(const char*, std::size_t)>& sink,
                    std::uint64_t max_size) const;

    // Writing: adds or replaces an entry from a file on disk or from bytes
    // (copied); the data are read when close() writes the archive.
    std::uint64_t add_file(const std::string& name, const std::string& source_path);
    std::uint64_t add_bytes(const std::string& name, std::string_view bytes);
    // As add_bytes without the copy: the caller keeps the bytes alive and
    // unchanged until close() or discard() returns.
    std::uint64_t add_bytes_view(const std::string& name, std::string_view bytes);
    // A folder entry; `name` ends with "/".
    std::uint64_t add_directory(const std::string& name);
    // Stores the entry without compressing it (for data that is compressed already).
    void store_uncompressed(std::uint64_t index);
    // Dates the entry 1980-01-01 00:00, the earliest time ZIP holds, in place
    // of the clock or the source file's time: the same entries then give the
    // same archive bytes whenever and wherever they are written.
    void set_fixed_time(std::uint64_t index);

    // Called by close() while it writes: `progress` with fractions at least
    // `precision` apart, `cancel` between steps; when `cancel` answers true
    // close() fails with libzip's ZIP_ER_CANCELLED. Both may be empty.
    void set_write_callbacks(double precision, std::function<void(double)> progress,
                             std::function<bool()> cancel);

    // Writes the changes and releases the handle; throws std::runtime_error
    // with libzip's text, and the archive is discarded then.
    void close();
    // Releases the handle without writing.
    void discard() noexcept;

    // libzip's text and code (ZIP_ER_*) for the archive's last error.
    std::string error_text() const;
    int error_code() const;

    // The code close() failed with, 0 when it did not fail.
    int close_error_code() const { return close_error_; }

private:
    struct callbacks;
    static zip_archive open_for_reading(const std::string& path);
    explicit zip_archive(::zip* archive);
    ::zip* archive_ = nullptr;
    int close_error_ = 0;
    // Owned here: libzip holds only a pointer while the archive is open.
    std::unique_ptr<callbacks> callbacks_;
};

} // namespace osr::util
