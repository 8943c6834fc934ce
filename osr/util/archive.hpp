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
struct zip_source;

namespace osr::util {

// Entries declared larger than this are refused before anything is read: a
// small hostile archive may claim, or inflate to, any size.
inline constexpr std::uint64_t max_archive_entry_size = std::uint64_t{1} << 30;

// End records an archive may hold outside its entries' data (its own and
// any in its comment or between its records); one more is refused rather
// than parsed over and over. Signatures inside an entry's data (stored
// audio holds any bytes) are not end records and are not counted.
inline constexpr int max_archive_end_records = 16;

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

class archive_entry_reader;

// One entry opened for reading as a stream, refused as read_from_archive
// refuses it (the same texts); the reader holds the archive. Over bytes, the
// caller keeps them alive and unchanged while the reader lives.
archive_entry_reader open_archive_entry(const std::string& archive_path,
                                        const std::string& entry_name,
                                        std::uint64_t max_size = max_archive_entry_size,
                                        const std::optional<archive_total_limit>& total = {});
archive_entry_reader open_archive_buffer_entry(std::string_view archive,
                                               const std::string& entry_name,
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
    // The CRC-32 the archive declares for an entry's uncompressed data.
    std::uint32_t declared_crc(std::uint64_t index) const;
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

namespace osr::util {

// What an entry's reader keeps of the bytes its stream gave last (the
// stream runs at most 4,096 bytes past the end of the last read): a read
// among them reads nothing of the archive again.
inline constexpr std::size_t archive_entry_window = 65536;
// A deflated entry's reader keeps the state of its inflation (some 40 KB)
// each time it has inflated this much more of the entry, so that a read
// further back than the window inflates on from the last such point before
// it instead of from the entry's start.
inline constexpr std::uint64_t archive_inflate_interval = std::uint64_t{1} << 20;
// An entry compressed otherwise (libzip inflates it, and cannot seek in it)
// is read again from its start for a read further back than the window; a
// reader that asks for that more often than this is refused.
inline constexpr int max_archive_entry_restarts = 16;

// The decompressed bytes of one entry, read piece by piece at positions of
// the reader's choosing (a decoder's): nothing holds the entry whole. Beside
// its caller's buffer a reader holds libzip's state and the window, and for a
// deflated entry zlib's state and a point per interval. A seek only moves the
// position; the next read reaches it: from the window, by reading on, or from
// further back (a stored entry seeks in place, a deflated one inflates on
// from its last point before, another is read again from its start), so that
// in whatever order reads come, each costs at most what it reads, the window
// and an interval. Every byte up to the furthest one read has been read in
// order once, so that the entry's checksum covers it when finish() reads the
// rest. A read that fails leaves the reader failing with the same error.
class archive_entry_reader
{
public:
    archive_entry_reader(archive_entry_reader&&) noexcept;
    archive_entry_reader& operator=(archive_entry_reader&&) noexcept;
    ~archive_entry_reader();

    // The size the archive declares; reads never go past it.
    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t position() const noexcept { return position_; }
    // Positions past the end are the end.
    void seek(std::uint64_t position) noexcept;
    // Up to n bytes from the position on, fewer only at the declared end.
    // Throws std::runtime_error with libzip's text (also for deflated data
    // that are not valid), with "archive entry shorter than its declared
    // size" when the data end early, and for an entry read again from its
    // start too often.
    std::size_t read(char* out, std::size_t n);
    // Reads what is left of the entry, so that its data are checked whole:
    // throws std::runtime_error with libzip's text for a checksum that does
    // not match, and when the data are longer or shorter than declared.
    void finish();

    // The bytes the entry's stream has given so far, those given again after
    // a read further back than the window included: what the reads cost.
    std::uint64_t streamed() const noexcept;

private:
    friend archive_entry_reader open_archive_entry(const std::string&, const std::string&,
                                                   std::uint64_t,
                                                   const std::optional<archive_total_limit>&);
    friend archive_entry_reader open_archive_buffer_entry(
        std::string_view, const std::string&, std::uint64_t,
        const std::optional<archive_total_limit>&);
    struct stream;
    // Refuses an entry declared above max_size, with read_entry's text.
    archive_entry_reader(zip_archive archive, std::uint64_t index, std::uint64_t max_size);

    zip_archive archive_;
    // Declared after the archive, so that it goes first: it reads from it.
    std::unique_ptr<stream> stream_;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0; // where the next read starts
};

} // namespace osr::util
