#pragma once

// libsndfile's virtual I/O over memory. The callbacks are C functions
// called from inside libsndfile: they never throw, and report a failure by
// their return value.

#include <sndfile.h>

#include <exception>
#include <string>
#include <string_view>

namespace osr::util {
class archive_entry_reader;
}

namespace osr::audio::detail {

// Reads a complete encoded file from memory. Every position stays within
// [0, size]; no read goes outside the bytes.
class memory_reader
{
public:
    explicit memory_reader(std::string_view data) noexcept : data_(data) {}

    sf_count_t length() const noexcept { return static_cast<sf_count_t>(data_.size()); }
    sf_count_t seek(sf_count_t offset, int whence) noexcept;
    sf_count_t read(void* out, sf_count_t count) noexcept;
    sf_count_t tell() const noexcept { return position_; }

    static SF_VIRTUAL_IO callbacks() noexcept;

private:
    std::string_view data_;
    sf_count_t position_ = 0;
};

// Reads an encoded file from an archive entry as a stream, with the seeks
// of memory_reader (every position within [0, size]). A failure of the
// entry's reads is kept, and reported as no bytes: the decoder then fails or
// ends, and failure() says why.
class entry_reader
{
public:
    explicit entry_reader(util::archive_entry_reader& entry) noexcept : entry_(entry) {}

    sf_count_t length() const noexcept;
    sf_count_t seek(sf_count_t offset, int whence) noexcept;
    sf_count_t read(void* out, sf_count_t count) noexcept;
    sf_count_t tell() const noexcept;

    // The first failure of a read, or null.
    std::exception_ptr failure() const noexcept { return failure_; }

    static SF_VIRTUAL_IO callbacks() noexcept;

private:
    util::archive_entry_reader& entry_;
    std::exception_ptr failure_;
};

// Collects an encoded file in memory. The length is the highest position a
// write reached; a write past the end fills the gap with zeros.
class memory_writer
{
public:
    sf_count_t length() const noexcept { return static_cast<sf_count_t>(data_.size()); }
    sf_count_t seek(sf_count_t offset, int whence) noexcept;
    sf_count_t write(const void* in, sf_count_t count) noexcept;
    // Encoders may read back what they wrote (headers, packet tables).
    sf_count_t read(void* out, sf_count_t count) noexcept;
    sf_count_t tell() const noexcept { return position_; }

    std::string take() noexcept { return std::move(data_); }

    // Whether a write found no memory for its bytes.
    bool failed() const noexcept { return failed_; }

    static SF_VIRTUAL_IO callbacks() noexcept;

private:
    std::string data_;
    sf_count_t position_ = 0;
    bool failed_ = false;
};

// Writes an encoded file to an open descriptor of a regular file, which it
// owns, keeping the system's reason for every write that fails: libsndfile's
// encoders lose those they meet while the file closes (the last frames of
// FLAC and Ogg), and sf_close reports none; the ALAC writer completes its
// file as it closes too.
class descriptor_writer
{
public:
    explicit descriptor_writer(int fd) noexcept;
    ~descriptor_writer();
    descriptor_writer(const descriptor_writer&) = delete;
    descriptor_writer& operator=(const descriptor_writer&) = delete;

    sf_count_t length() const noexcept { return length_; }
    sf_count_t seek(sf_count_t offset, int whence) noexcept;
    sf_count_t read(void* out, sf_count_t count) noexcept;
    sf_count_t write(const void* in, sf_count_t count) noexcept;
    sf_count_t tell() const noexcept { return position_; }

    int descriptor() const noexcept { return fd_; }

    // The system's error for the latest failure since the last call, or 0.
    int take_error() noexcept;
    // Whether anything failed, ever.
    bool failed() const noexcept { return failed_; }

    // Flushes the system's copy to the disk.
    void sync() noexcept;
    // Closes the descriptor; a failure counts as a failed write.
    void close() noexcept;

    static SF_VIRTUAL_IO callbacks() noexcept;

private:
    void fail(int error) noexcept;

    int fd_;
    sf_count_t length_ = 0;
    sf_count_t position_ = 0;
    int error_ = 0;
    bool failed_ = false;
};

} // namespace osr::audio::detail
