/*
 * Backs libsndfile's virtual I/O with four stores: bytes in memory, an archive entry, a growing
 * string and an open file descriptor. The callbacks() of a class fills a table of lambdas without
 * captures, which cast the user pointer back to that class and forward to its methods, so table
 * and pointer must belong to the same class. Both readers clamp a seek into the data, while both
 * writers refuse a negative target and allow one past the end. Failures inside the callbacks
 * become short counts or -1, and the entry reader and the writers also keep a record that the
 * caller can query afterwards.
 */
#include "osr/audio/audio_file_vio.hpp"

#include "osr/util/archive.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace osr::audio::detail {

namespace {

// The target of a seek, or -1 when whence is unknown or the sum overflows;
// a negative target is returned as it is.
sf_count_t seek_target(sf_count_t offset, int whence, sf_count_t position, sf_count_t size)
{
    // Picks the origin that offset is added to. With size 100, SEEK_END and -20 give 80.
    sf_count_t base;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = position;
        break;
    case SEEK_END:
        base = size;
        break;
    default:
        return -1;
    }
    sf_count_t target;
    // Signed overflow would be undefined behaviour, so the sum is checked as it is made. The -1
    // can't be told from a real target of -1, but the writers refuse both alike.
    if (__builtin_add_overflow(base, offset, &target))
        return -1;
    return target;
}

// Copies up to count bytes from position on, never past size.
sf_count_t read_bytes(const char* data, sf_count_t size, sf_count_t& position, void* out,
                      sf_count_t count) noexcept
{
    // A memory_writer's position may lie past its size after a seek; without this test n would be
    // negative and turn into a huge size_t in the copy.
    if (count <= 0 || position >= size)
        return 0;
    // With size 10, position 8 and count 4 this gives 2, a short read that marks the end of the
    // data.
    const sf_count_t n = std::min(count, size - position);
    std::memcpy(out, data + position, static_cast<std::size_t>(n));
    position += n;
    return n;
}

// A reader's seek: an unknown whence keeps the position; every other one
// lands within [0, size].
sf_count_t clamped_seek(sf_count_t offset, int whence, sf_count_t position, sf_count_t size)
{
    // Tested here because seek_target's -1 for an unknown whence would otherwise be clamped to 0
    // and rewind the reader.
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        return position;
    // In 100 bytes, SEEK_SET with -5 lands on 0, and SEEK_END with 20 lands on 100.
    sf_count_t target = seek_target(offset, whence, position, size);
    // Position and size are not negative, so a positive offset yields a negative target only
    // through overflow. Without this the clamp would send a far forward seek to the start.
    if (target < 0 && offset > 0)
        target = size; // the sum overflowed upwards
    return std::clamp<sf_count_t>(target, 0, size);
}

} // namespace

sf_count_t memory_reader::seek(sf_count_t offset, int whence) noexcept
{
    position_ = clamped_seek(offset, whence, position_, length());
    return position_;
}

sf_count_t memory_reader::read(void* out, sf_count_t count) noexcept
{
    return read_bytes(data_.data(), length(), position_, out, count);
}

SF_VIRTUAL_IO memory_reader::callbacks() noexcept
{
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* self) { return static_cast<memory_reader*>(self)->length(); };
    io.seek = [](sf_count_t offset, int whence, void* self) {
        return static_cast<memory_reader*>(self)->seek(offset, whence);
    };
    io.read = [](void* out, sf_count_t count, void* self) {
        return static_cast<memory_reader*>(self)->read(out, count);
    };
    // Reading never writes; a write reports that nothing was written.
    io.write = [](const void*, sf_count_t, void*) -> sf_count_t { return 0; };
    io.tell = [](void* self) { return static_cast<memory_reader*>(self)->tell(); };
    return io;
}

sf_count_t entry_reader::length() const noexcept
{
    return static_cast<sf_count_t>(entry_.size());
}

sf_count_t entry_reader::tell() const noexcept
{
    return static_cast<sf_count_t>(entry_.position());
}

sf_count_t entry_reader::seek(sf_count_t offset, int whence) noexcept
{
    // The clamp comes before the cast: a negative target made unsigned would become an enormous
    // position.
    entry_.seek(static_cast<std::uint64_t>(clamped_seek(offset, whence, tell(), length())));
    return tell();
}

sf_count_t entry_reader::read(void* out, sf_count_t count) noexcept
{
    // A failure is sticky: once one is kept, later reads give no bytes even after a seek, so the
    // first exception is not overwritten.
    if (count <= 0 || failure_)
        return 0;
    try {
        return static_cast<sf_count_t>(
            entry_.read(static_cast<char*>(out), static_cast<std::size_t>(count)));
    } catch (...) {
        // Everything is caught because the caller is C code and this function is noexcept, so an
        // escaping exception would end the program. The caller can rethrow it once libsndfile has
        // returned.
        failure_ = std::current_exception();
        return 0;
    }
}

SF_VIRTUAL_IO entry_reader::callbacks() noexcept
{
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* self) { return static_cast<entry_reader*>(self)->length(); };
    io.seek = [](sf_count_t offset, int whence, void* self) {
        return static_cast<entry_reader*>(self)->seek(offset, whence);
    };
    io.read = [](void* out, sf_count_t count, void* self) {
        return static_cast<entry_reader*>(self)->read(out, count);
    };
    io.write = [](const void*, sf_count_t, void*) -> sf_count_t { return 0; };
    io.tell = [](void* self) { return static_cast<entry_reader*>(self)->tell(); };
    return io;
}

sf_count_t memory_writer::seek(sf_count_t offset, int whence) noexcept
{
    const sf_count_t target = seek_target(offset, whence, position_, length());
    // Only the position moves here; the data does not grow until a write, so seeking past the end
    // and back leaves the length alone.
    if (target < 0)
        return -1;
    position_ = target;
    return position_;
}

sf_count_t memory_writer::write(const void* in, sf_count_t count) noexcept
{
    if (count <= 0)
        return 0;
    sf_count_t end;
    // Bounding end by max_size() keeps resize from throwing std::length_error, which the handler
    // below does not catch.
    if (__builtin_add_overflow(position_, count, &end) ||
        end > static_cast<sf_count_t>(data_.max_size())) {
        failed_ = true;
        errno = EFBIG;
        return 0;
    }
    try {
        // Grows only, so rewriting a header at the start keeps what follows. With length 10,
        // position 14 and count 4, end is 18 and bytes 10 to 13 are zeros.
        if (end > length())
            data_.resize(static_cast<std::size_t>(end), '\0');
    } catch (const std::bad_alloc&) {
        // A resize that throws leaves the string as it was, and position_ has not moved yet, so
        // the earlier bytes stay intact.
        failed_ = true;
        errno = ENOMEM;
        return 0;
    }
    std::memcpy(data_.data() + position_, in, static_cast<std::size_t>(count));
    position_ = end;
    return count;
}

sf_count_t memory_writer::read(void* out, sf_count_t count) noexcept
{
    return read_bytes(data_.data(), length(), position_, out, count);
}

SF_VIRTUAL_IO memory_writer::callbacks() noexcept
{
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* self) { return static_cast<memory_writer*>(self)->length(); };
    io.seek = [](sf_count_t offset, int whence, void* self) {
        return static_cast<memory_writer*>(self)->seek(offset, whence);
    };
    io.read = [](void* out, sf_count_t count, void* self) {
        return static_cast<memory_writer*>(self)->read(out, count);
    };
    io.write = [](const void* in, sf_count_t count, void* self) {
        return static_cast<memory_writer*>(self)->write(in, count);
    };
    io.tell = [](void* self) { return static_cast<memory_writer*>(self)->tell(); };
    return io;
}

descriptor_writer::descriptor_writer(int fd) noexcept : fd_{fd}
{
    struct stat st;
    // The descriptor may already hold data and stand at some offset; both are taken over so that
    // SEEK_END and SEEK_CUR agree with the system. If a query fails, the value is 0.
    if (::fstat(fd_, &st) == 0 && st.st_size > 0)
        length_ = static_cast<sf_count_t>(st.st_size);
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    position_ = at > 0 ? static_cast<sf_count_t>(at) : 0;
}

descriptor_writer::~descriptor_writer()
{
    // An error met here is lost with the object, so a caller that needs it calls close() first and
    // then asks failed() or take_error().
    close();
}

void descriptor_writer::fail(int error) noexcept
{
    // An error of 0 is stored as EIO, since take_error() uses 0 for no failure.
    error_ = error != 0 ? error : EIO;
    failed_ = true;
}

int descriptor_writer::take_error() noexcept
{
    // Clears the stored error but not failed_, which stays true for the life of the object.
    return std::exchange(error_, 0);
}

sf_count_t descriptor_writer::seek(sf_count_t offset, int whence) noexcept
{
    const sf_count_t target = seek_target(offset, whence, position_, length_);
    if (target < 0)
        return -1;
    // The system's offset moves first, and position_ follows only on success, so the two stay
    // equal. The target is absolute because whence is already resolved.
    if (::lseek(fd_, static_cast<off_t>(target), SEEK_SET) < 0) {
        fail(errno);
        return -1;
    }
    position_ = target;
    return position_;
}

sf_count_t descriptor_writer::read(void* out, sf_count_t count) noexcept
{
    if (count <= 0 || fd_ < 0)
        return 0;
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd_, static_cast<char*>(out) + done,
                                 static_cast<std::size_t>(count - done));
        // A signal that interrupts the call before any byte has moved is no failure; the same
        // request is made again.
        if (n < 0 && errno == EINTR)
            continue;
        // End of file and a read error both end the loop, and neither is recorded through fail();
        // the caller sees a short count.
        if (n <= 0)
            break;
        done += n;
    }
    position_ += done;
    return done;
}

sf_count_t descriptor_writer::write(const void* in, sf_count_t count) noexcept
{
    if (count <= 0)
        return 0;
    if (fd_ < 0) {
        fail(EBADF);
        return 0;
    }
    sf_count_t done = 0;
    // The system may accept fewer bytes than asked: if 3000 of 4096 are taken, the next turn
    // offers the remaining 1096.
    while (done < count) {
        const ssize_t n = ::write(fd_, static_cast<const char*>(in) + done,
                                  static_cast<std::size_t>(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is reported as a full disk instead of
            // being retried forever.
            fail(n < 0 ? errno : ENOSPC);
            break;
        }
        done += n;
    }
    // Bytes written before a failure count too, since the system's offset has moved past them.
    position_ += done;
    length_ = std::max(length_, position_);
    return done;
}

void descriptor_writer::sync() noexcept
{
    // EINVAL and EROFS mean that the descriptor does not support syncing, which says nothing about
    // the data written, so they are not failures.
    if (fd_ >= 0 && ::fdatasync(fd_) != 0 && errno != EINVAL && errno != EROFS)
        fail(errno);
}

void descriptor_writer::close() noexcept
{
    if (fd_ < 0)
        return;
    // fd_ becomes -1 before the result is known, so a second close(), or the destructor, can't
    // close a number the system may have given to another file. For the same reason EINTR is not
    // retried.
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR)
        fail(errno);
}

SF_VIRTUAL_IO descriptor_writer::callbacks() noexcept
{
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* self) { return static_cast<descriptor_writer*>(self)->length(); };
    io.seek = [](sf_count_t offset, int whence, void* self) {
        return static_cast<descriptor_writer*>(self)->seek(offset, whence);
    };
    io.read = [](void* out, sf_count_t count, void* self) {
        return static_cast<descriptor_writer*>(self)->read(out, count);
    };
    io.write = [](const void* in, sf_count_t count, void* self) {
        return static_cast<descriptor_writer*>(self)->write(in, count);
    };
    io.tell = [](void* self) { return static_cast<descriptor_writer*>(self)->tell(); };
    return io;
}

} // namespace osr::audio::detail
