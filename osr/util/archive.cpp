#include "osr/util/archive.hpp"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "osr/util/regular_file.hpp"

namespace osr::util {

namespace {

constexpr std::size_t chunk_size = 4096;

// libzip's error record, always finalised.
struct zip_error_record
{
    zip_error_t error;
    zip_error_record() { zip_error_init(&error); }
    explicit zip_error_record(int code) { zip_error_init_with_code(&error, code); }
    ~zip_error_record() { zip_error_fini(&error); }
    zip_error_record(const zip_error_record&) = delete;
    zip_error_record& operator=(const zip_error_record&) = delete;
    std::string text() { return zip_error_strerror(&error); }
};

struct source_deleter
{
    void operator()(zip_source_t* s) const { zip_source_free(s); }
};
using source_ptr = std::unique_ptr<zip_source_t, source_deleter>;

struct file_closer
{
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using file_ptr = std::unique_ptr<zip_file_t, file_closer>;

// Adds or replaces an entry; the archive owns the source once it is added.
std::uint64_t add_entry(zip_t* archive, const std::string& name, source_ptr source)
{
    const zip_int64_t index =
        zip_file_add(archive, name.c_str(), source.get(), ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        throw std::runtime_error(zip_strerror(archive));
    }
    source.release();
    return static_cast<std::uint64_t>(index);
}

std::string file_error_text(zip_file_t* f)
{
    return zip_error_strerror(zip_file_get_error(f));
}

// --- the archive's layout, read from its own records --------------------
//
// libzip neither refuses entries whose data overlap (one deflated stream
// counted by many entries inflates many times over) nor names that repeat
// (libzip finds the first, other readers the last). Both are read here from
// the central directory that libzip chose: every directory that an end
// record in the tail names, read as libzip reads it, is checked when it
// agrees with libzip's entries.

constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t end64_locator_signature = 0x07064b50;
constexpr std::uint32_t end64_signature = 0x06064b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::size_t end_size = 22;
constexpr std::size_t end64_locator_size = 20;
constexpr std::size_t end64_size = 56;
constexpr std::size_t central_size = 46;
constexpr std::size_t local_size = 30;
constexpr std::size_t max_comment = 0xFFFF;

// Reads `n` bytes at `offset`; false when they are not all there.
using read_at = std::function<bool(std::uint64_t offset, std::size_t n, unsigned char* out)>;

std::uint64_t little(const unsigned char* p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

struct libzip_entry
{
    std::uint64_t size;
    std::uint64_t comp_size;
    std::uint32_t crc;
};

struct central_entry
{
    std::uint64_t size = 0;
    std::uint64_t comp_size = 0;
    std::uint32_t crc = 0;
    std::uint64_t offset = 0;
};

// The ZIP64 values that stand in for the fields set to their maximum.
void read_zip64_extra(const unsigned char* extra, std::size_t length, central_entry& e, bool size64,
                      bool comp64, bool offset64)
{
    std::size_t at = 0;
    while (at + 4 <= length) {
        const auto id = little(extra + at, 2);
        const auto n = static_cast<std::size_t>(little(extra + at + 2, 2));
        const unsigned char* v = extra + at + 4;
        if (at + 4 + n > length)
            return;
        if (id == 1) {
            std::size_t k = 0;
            for (auto [wanted, field] :
                 {std::pair{size64, &e.size}, std::pair{comp64, &e.comp_size},
                  std::pair{offset64, &e.offset}}) {
                if (wanted && k + 8 <= n) {
                    *field = little(v + k, 8);
                    k += 8;
                }
            }
            return;
        }
        at += 4 + n;
    }
}

// Where the directory that an end record at `at` names lies, and how many
// entries it has, read as libzip reads them: from the ZIP64 end record
// whenever a ZIP64 locator lies just before the end record, whatever the end
// record itself says (libzip then gives the end record up when the ZIP64 one
// cannot be read), else from the end record.
struct directory_place
{
    std::uint64_t offset;
    std::uint64_t entries;
    bool zip64;
};

std::optional<directory_place> directory_named(const read_at& read, std::uint64_t at)
{
    unsigned char end[end_size];
    if (!read(at, end_size, end))
        return std::nullopt;
    unsigned char locator[end64_locator_size];
    if (at >= end64_locator_size && read(at - end64_locator_size, end64_locator_size, locator) &&
        little(locator, 4) == end64_locator_signature) {
        unsigned char end64[end64_size];
        if (!read(little(locator + 8, 8), end64_size, end64) || little(end64, 4) != end64_signature)
            return std::nullopt;
        return directory_place{little(end64 + 48, 8), little(end64 + 32, 8), true};
    }
    return directory_place{little(end + 16, 4), little(end + 10, 2), false};
}

// Whether libzip reads `count` entries from a directory of `place`: a plain
// end record may count them modulo 65,536, as writers that avoid ZIP64 do.
bool holds(const directory_place& place, std::uint64_t count)
{
    if (place.zip64)
        return place.entries == count;
    return count >= place.entries && (count - place.entries) % 0x10000 == 0;
}

// The directory of `count` entries at `offset`, when it reads whole.
std::optional<std::vector<central_entry>> read_directory(const read_at& read, std::uint64_t offset,
                                                         std::uint64_t count)
{
    std::vector<central_entry> directory;
    directory.reserve(static_cast<std::size_t>(count));
    std::vector<unsigned char> variable;
    for (std::uint64_t i = 0; i < count; ++i) {
        unsigned char h[central_size];
        if (!read(offset, central_size, h) || little(h, 4) != central_signature)
            return std::nullopt;
        central_entry e;
        e.crc = static_cast<std::uint32_t>(little(h + 16, 4));
        e.comp_size = little(h + 20, 4);
        e.size = little(h + 24, 4);
        e.offset = little(h + 42, 4);
        const auto name_length = little(h + 28, 2);
        const auto extra_length = static_cast<std::size_t>(little(h + 30, 2));
        const auto comment_length = little(h + 32, 2);
        variable.resize(extra_length);
        if (extra_length > 0 &&
            !read(offset + central_size + name_length, extra_length, variable.data()))
            return std::nullopt;
        read_zip64_extra(variable.data(), extra_length, e, e.size == 0xFFFFFFFF,
                         e.comp_size == 0xFFFFFFFF, e.offset == 0xFFFFFFFF);
        directory.push_back(e);
        offset += central_size + name_length + extra_length + comment_length;
    }
    return directory;
}

bool agrees(const std::vector<central_entry>& directory, const std::vector<libzip_entry>& entries)
{
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& d = directory[i];
        const auto& e = entries[i];
        if (d.size != e.size || d.comp_size != e.comp_size || d.crc != e.crc)
            return false;
    }
    return true;
}

// Where each entry's local header and data lie, in offset order.
using spans_t = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

spans_t entry_spans(const read_at& read, const std::vector<central_entry>& directory)
{
    spans_t spans;
    spans.reserve(directory.size());
    for (const auto& e : directory) {
        unsigned char h[local_size];
        std::uint64_t header = local_size;
        if (read(e.offset, local_size, h) && little(h, 4) == local_signature)
            header += little(h + 26, 2) + little(h + 28, 2);
        spans.emplace_back(e.offset, e.offset + header + e.comp_size);
    }
    std::sort(spans.begin(), spans.end());
    return spans;
}

// Throws when two entries' local headers and data share a byte.
void check_no_overlap(const spans_t& spans)
{
    for (std::size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].first < spans[i - 1].second)
            throw std::runtime_error("archive entries overlap: the data at offset " +
                                     std::to_string(spans[i].first) + " belong to two entries");
    }
}

// Whether the signature at `at` lies inside one entry's local header and
// data, given spans that do not overlap.
bool inside_entry(const spans_t& spans, std::uint64_t at)
{
    auto after = std::upper_bound(spans.begin(), spans.end(), std::pair{at, ~std::uint64_t{0}});
    if (after == spans.begin())
        return false;
    const auto& span = *std::prev(after);
    return at >= span.first && at + 4 <= span.second;
}

// Refuses repeated entry names and entries that share their data.
void check_layout(zip_t* archive, std::uint64_t archive_size, const read_at& read)
{
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count <= 0)
        return;
    std::vector<libzip_entry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    std::unordered_set<std::string> names;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0)
            throw std::runtime_error(zip_strerror(archive));
        if (st.name == nullptr || !names.insert(st.name).second)
            throw std::runtime_error(std::string{"archive entry name repeats: "} +
                                     (st.name ? st.name : ""));
        entries.push_back({st.size, st.comp_size, st.crc});
    }
    const std::uint64_t tail =
        std::min<std::uint64_t>(archive_size, max_comment + end_size + end64_locator_size);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(tail));
    if (!read(archive_size - tail, bytes.size(), bytes.data()))
        throw std::runtime_error("cannot read the archive's directory");
    const std::uint64_t base = archive_size - tail;
    // From the end backwards: the archive's own end record comes first (only
    // a comment follows it), and once a directory that agrees with libzip's
    // is read, the signatures that lie inside its entries' data are those
    // data, not records, and are not counted: stored audio may hold the four
    // bytes anywhere. A directory that they name is still checked, as each
    // directory is once: libzip takes any record in the tail for one, and
    // the one it reads may be named from inside another's entries.
    spans_t data;
    bool found = false;
    int records = 0;
    std::unordered_set<std::uint64_t> read_before;
    for (std::size_t at = bytes.size() >= end_size ? bytes.size() - end_size + 1 : 0; at-- > 0;) {
        if (little(bytes.data() + at, 4) != end_signature)
            continue;
        if (!(found && inside_entry(data, base + at)) && ++records > max_archive_end_records)
            throw std::runtime_error("archive holds too many end records");
        const auto place = directory_named(read, base + at);
        if (!place || !holds(*place, static_cast<std::uint64_t>(count)) ||
            !read_before.insert(place->offset).second)
            continue;
        const auto directory =
            read_directory(read, place->offset, static_cast<std::uint64_t>(count));
        if (!directory || !agrees(*directory, entries))
            continue;
        auto spans = entry_spans(read, *directory);
        check_no_overlap(spans);
        if (!found)
            data = std::move(spans);
        found = true;
    }
    if (!found)
        throw std::runtime_error("the archive's directory cannot be read back");
}

} // namespace

struct zip_archive::callbacks
{
    std::function<void(double)> progress;
    std::function<bool()> cancel;
};

namespace {

void on_progress(zip_t*, double fraction, void* state)
{
    auto* f = static_cast<const std::function<void(double)>*>(state);
    if (*f) {
        (*f)(fraction);
    }
}

int on_cancel(zip_t*, void* state)
{
    auto* f = static_cast<const std::function<bool()>*>(state);
    return *f && (*f)() ? 1 : 0;
}

} // namespace

zip_archive::zip_archive(::zip* archive) : archive_(archive)
{
}

zip_archive zip_archive::open(const std::string& path, int flags)
{
    if (flags == ZIP_RDONLY) {
        return open_for_reading(path);
    }
    int code = 0;
    errno = 0;
    ::zip* archive = zip_open(path.c_str(), flags, &code);
    if (archive == nullptr) {
        zip_error_record error(code);
        throw std::runtime_error(error.text());
    }
    return zip_archive(archive);
}

zip_archive zip_archive::open_for_reading(const std::string& path)
{
    // Checked and read through one descriptor: the file cannot be swapped
    // for another (or for a named pipe) in between.
    file_descriptor file = open_regular_file(path);
    if (!file) {
        const int err = errno;
        zip_error_record error;
        zip_error_set(&error.error, ZIP_ER_OPEN, err);
        throw std::runtime_error(error.text());
    }
    struct stat st;
    if (::fstat(file.get(), &st) != 0) {
        const int err = errno;
        zip_error_record error;
        zip_error_set(&error.error, ZIP_ER_READ, err);
        throw std::runtime_error(error.text());
    }
    const int fd = file.get();
    // libzip takes a descriptor of its own over (it closes it with the
    // archive); ours serves the checks.
    const int given = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (given < 0) {
        const int err = errno;
        zip_error_record error;
        zip_error_set(&error.error, ZIP_ER_OPEN, err);
        throw std::runtime_error(error.text());
    }
    int code = 0;
    ::zip* handle = zip_fdopen(given, 0, &code);
    if (handle == nullptr) {
        ::close(given); // left to us when the open fails
        zip_error_record error(code);
        throw std::runtime_error(error.text());
    }
    zip_archive archive(handle);
    check_layout(handle, static_cast<std::uint64_t>(st.st_size),
                 [fd](std::uint64_t offset, std::size_t n, unsigned char* out) {
                     std::size_t done = 0;
                     while (done < n) {
                         const auto got =
                             ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
                         if (got < 0 && errno == EINTR)
                             continue;
                         if (got <= 0)
                             return false;
                         done += static_cast<std::size_t>(got);
                     }
                     return true;
                 });
    return archive;
}

zip_archive zip_archive::open_buffer(std::string_view bytes, int flags)
{
    zip_error_record error;
    source_ptr source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error.error));
    if (!source) {
        throw std::runtime_error(error.text());
    }
    ::zip* archive = zip_open_from_source(source.get(), flags, &error.error);
    if (archive == nullptr) {
        // A failed open leaves the source to us; source_ptr frees it.
        throw std::runtime_error(error.text());
    }
    source.release(); // owned by the archive now
    zip_archive result(archive);
    if (flags == ZIP_RDONLY) {
        check_layout(archive, bytes.size(),
                     [bytes](std::uint64_t offset, std::size_t n, unsigned char* out) {
                         if (offset > bytes.size() || n > bytes.size() - offset)
                             return false;
                         std::memcpy(out, bytes.data() + offset, n);
                         return true;
                     });
    }
    return result;
}

zip_archive::zip_archive(zip_archive&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), close_error_(other.close_error_),
      callbacks_(std::move(other.callbacks_))
{
}

zip_archive& zip_archive::operator=(zip_archive&& other) noexcept
{
    if (this != &other) {
        discard();
        archive_ = std::exchange(other.archive_, nullptr);
        close_error_ = other.close_error_;
        callbacks_ = std::move(other.callbacks_);
    }
    return *this;
}

zip_archive::~zip_archive()
{
    discard();
}

void zip_archive::discard() noexcept
{
    if (archive_ != nullptr) {
        zip_discard(archive_);
        archive_ = nullptr;
    }
}

void zip_archive::close()
{
    if (archive_ == nullptr) {
        return;
    }
    if (zip_close(archive_) != 0) {
        std::string text = error_text();
        close_error_ = error_code();
        discard();
        throw std::runtime_error(text);
    }
    archive_ = nullptr;
}

std::string zip_archive::error_text() const
{
    return archive_ != nullptr ? zip_strerror(archive_) : "archive is closed";
}

int zip_archive::error_code() const
{
    return archive_ != nullptr ? zip_error_code_zip(zip_get_error(archive_)) : ZIP_ER_OK;
}

void zip_archive::set_write_callbacks(double precision, std::function<void(double)> progress,
                                      std::function<bool()> cancel)
{
    if (!callbacks_) {
        callbacks_ = std::make_unique<callbacks>();
    }
    callbacks_->progress = std::move(progress);
    callbacks_->cancel = std::move(cancel);
    if (zip_register_progress_callback_with_state(archive_, precision, on_progress, nullptr,
                                                  &callbacks_->progress) != 0 ||
        zip_register_cancel_callback_with_state(archive_, on_cancel, nullptr,
                                                &callbacks_->cancel) != 0) {
        throw std::runtime_error(error_text());
    }
}

std::optional<std::uint64_t> zip_archive::locate(const std::string& name) const
{
    const zip_int64_t index = zip_name_locate(archive_, name.c_str(), 0);
    if (index < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(index);
}

std::uint64_t zip_archive::declared_size(std::uint64_t index) const
{
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
        throw std::runtime_error(error_text());
    }
    return st.size;
}

std::uint32_t zip_archive::declared_crc(std::uint64_t index) const
{
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, index, 0, &st) != 0 || (st.valid & ZIP_STAT_CRC) == 0) {
        throw std::runtime_error(error_text());
    }
    return st.crc;
}

void zip_archive::read_entry(std::uint64_t index,
                             const std::function<void(const char*, std::size_t)>& sink,
                             std::uint64_t max_size) const
{
    const std::uint64_t declared = declared_size(index);
    if (declared > max_size) {
        throw std::runtime_error("archive entry too large: " + std::to_string(declared) +
                                 " bytes, limit " + std::to_string(max_size));
    }
    file_ptr file(zip_fopen_index(archive_, index, 0));
    if (!file) {
        throw std::runtime_error(error_text());
    }
    char buffer[chunk_size];
    std::uint64_t total = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            throw std::runtime_error(file_error_text(file.get()));
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::uint64_t>(n);
        // Never trust the data beyond what the archive declared.
        if (total > declared) {
            throw std::runtime_error("archive entry longer than its declared size");
        }
        sink(buffer, static_cast<std::size_t>(n));
    }
    if (total != declared) {
        throw std::runtime_error("archive entry shorter than its declared size");
    }
}

std::uint64_t zip_archive::add_file(const std::string& name, const std::string& source_path)
{
    source_ptr source(zip_source_file(archive_, source_path.c_str(), 0, -1 /* to the end */));
    if (!source) {
        throw std::runtime_error(error_text());
    }
    return add_entry(archive_, name, std::move(source));
}

std::uint64_t zip_archive::add_bytes(const std::string& name, std::string_view bytes)
{
    zip_error_record error;
    // Copied so the caller's bytes need not outlive close().
    void* copy = nullptr;
    if (!bytes.empty()) {
        copy = std::malloc(bytes.size());
        if (copy == nullptr) {
            throw std::bad_alloc();
        }
        std::memcpy(copy, bytes.data(), bytes.size());
    }
    source_ptr source(zip_source_buffer_create(copy, bytes.size(), 1, &error.error));
    if (!source) {
        std::free(copy);
        throw std::runtime_error(error.text());
    }
    return add_entry(archive_, name, std::move(source));
}

std::uint64_t zip_archive::add_bytes_view(const std::string& name, std::string_view bytes)
{
    zip_error_record error;
    source_ptr source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error.error));
    if (!source) {
        throw std::runtime_error(error.text());
    }
    return add_entry(archive_, name, std::move(source));
}

std::uint64_t zip_archive::add_directory(const std::string& name)
{
    const zip_int64_t index = zip_dir_add(archive_, name.c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        throw std::runtime_error(error_text());
    }
    return static_cast<std::uint64_t>(index);
}

void zip_archive::store_uncompressed(std::uint64_t index)
{
    if (zip_set_file_compression(archive_, index, ZIP_CM_STORE, 0) != 0) {
        throw std::runtime_error(error_text());
    }
}

void zip_archive::set_fixed_time(std::uint64_t index)
{
    // MS-DOS fields: time 00:00:00; date (year - 1980) << 9 | month << 5 | day.
    constexpr zip_uint16_t midnight = 0;
    constexpr zip_uint16_t first_of_january_1980 = (1 << 5) | 1;
    if (zip_file_set_dostime(archive_, index, midnight, first_of_january_1980, 0) != 0) {
        throw std::runtime_error(error_text());
    }
}

void zip_archive::check_total(const archive_total_limit& limit) const
{
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive_, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
            throw std::runtime_error(error_text());
        }
        if (st.name != nullptr && limit.except == st.name) {
            continue;
        }
        total += st.size;
        if (total > limit.max_total || total < st.size) {
            throw std::runtime_error("archive entries declare more than " +
                                     std::to_string(limit.max_total) + " bytes together");
        }
    }
}

namespace {

void check_total_beside(const zip_archive& archive, std::uint64_t index, std::uint64_t max_size,
                        const std::optional<archive_total_limit>& total)
{
    // An entry too large by itself is refused as such, by read_entry.
    if (total && archive.declared_size(index) <= max_size) {
        archive.check_total(*total);
    }
}

} // namespace

void read_from_archive(const std::string& archive_path, const std::string& entry_name,
                       std::ostream& out, std::uint64_t max_size,
                       const std::optional<archive_total_limit>& total)
{
    const zip_archive archive = zip_archive::open(archive_path, ZIP_RDONLY);
    const auto index = archive.locate(entry_name);
    if (!index) {
        throw std::runtime_error(entry_name + " doesn't exist in " + archive_path);
    }
    check_total_beside(archive, *index, max_size, total);
    archive.read_entry(
        *index,
        [&](const char* data, std::size_t n) { out.write(data, static_cast<std::streamsize>(n)); },
        max_size);
}

std::string read_from_archive(const std::string& archive_path, const std::string& entry_name,
                              std::uint64_t max_size,
                              const std::optional<archive_total_limit>& total)
{
    std::ostringstream out;
    read_from_archive(archive_path, entry_name, out, max_size, total);
    return std::move(out).str();
}

namespace {

// The entry, refused as read_from_archive refuses it; `where` ends the text
// of a missing entry.
std::uint64_t find_entry(const zip_archive& archive, const std::string& entry_name,
                         const std::string& where, std::uint64_t max_size,
                         const std::optional<archive_total_limit>& total)
{
    const auto index = archive.locate(entry_name);
    if (!index) {
        throw std::runtime_error(entry_name + " doesn't exist in " + where);
    }
    check_total_beside(archive, *index, max_size, total);
    return *index;
}

} // namespace

archive_entry_reader open_archive_entry(const std::string& archive_path,
                                        const std::string& entry_name, std::uint64_t max_size,
                                        const std::optional<archive_total_limit>& total)
{
    zip_archive archive = zip_archive::open(archive_path, ZIP_RDONLY);
    const auto index = find_entry(archive, entry_name, archive_path, max_size, total);
    return archive_entry_reader(std::move(archive), index, max_size);
}

archive_entry_reader open_archive_buffer_entry(std::string_view archive_bytes,
                                               const std::string& entry_name,
                                               std::uint64_t max_size,
                                               const std::optional<archive_total_limit>& total)
{
    zip_archive archive = zip_archive::open_buffer(archive_bytes, ZIP_RDONLY);
    const auto index = find_entry(archive, entry_name, "archive", max_size, total);
    return archive_entry_reader(std::move(archive), index, max_size);
}

// --- an entry read as a stream ---------------------------------------------

struct archive_entry_reader::stream
{
    enum class kind {
        stored,   // libzip reads it, and seeks in it in place
        deflated, // libzip reads its compressed bytes, inflated here
        other,    // libzip reads and inflates it, and can only start again
    };

    // The state of the inflation once it had given `out` bytes, having
    // taken `in` compressed ones. zlib's state points back at its z_stream:
    // a point never moves.
    struct point
    {
        std::uint64_t out = 0;
        std::uint64_t in = 0;
        z_stream z{};
        point() = default;
        point(const point&) = delete;
        point& operator=(const point&) = delete;
        ~point() { inflateEnd(&z); } // harmless on a state never copied in
    };

    stream(zip_t* archive, std::uint64_t index, const zip_stat_t& st);
    ~stream();
    stream(const stream&) = delete;
    stream& operator=(const stream&) = delete;

    void read(std::uint64_t from, char* out, std::size_t n);
    void finish();

    // Brings the byte at `to` (below the size) into the window, reading on
    // no further than `until`: what the stream reads ahead leaves the window.
    void reach(std::uint64_t to, std::uint64_t until);
    // Puts the stream at the entry's start (opening it the first time).
    void start();
    void restore(point& p);
    // The last point at or before `to`, or null.
    point* point_before(std::uint64_t to);
    // Gives up to `most` bytes more into the window; 0 where the data end.
    std::size_t pull(std::uint64_t most);
    std::size_t inflate_into(unsigned char* out, std::size_t room);
    void keep_point();

    // The first position the window holds.
    std::uint64_t window_start() const
    {
        return std::max(kept_from, at > archive_entry_window ? at - archive_entry_window : 0);
    }

    zip_t* archive;
    std::uint64_t index;
    std::uint64_t size;
    kind how;
    std::optional<std::uint32_t> crc; // what a deflated entry's data must give
    file_ptr file;
    // The bytes before `at` from window_start() on, each at its position
    // modulo the window's size.
    std::unique_ptr<unsigned char[]> window;
    std::uint64_t at = 0;
    std::uint64_t kept_from = 0;
    // The end of what has been read in order: by this handle of libzip's,
    // which checks the sum, or for a deflated entry, summed in `checksum`.
    std::uint64_t furthest = 0;
    std::uint64_t streamed = 0;
    int restarts = 0;
    std::exception_ptr failure;

    // A deflated entry's inflation.
    z_stream z{};
    bool inflating = false;     // z holds a state
    bool ended = false;         // the compressed data said they end
    bool input_ended = false;   // no compressed bytes are left
    std::uint64_t taken = 0;    // compressed bytes read by libzip
    std::uint32_t checksum = 0; // of the bytes before `furthest`
    std::vector<std::unique_ptr<point>> points;
    unsigned char input[chunk_size];
};

archive_entry_reader::stream::stream(zip_t* archive_, std::uint64_t index_, const zip_stat_t& st)
    : archive(archive_), index(index_), size(st.size),
      window(new unsigned char[archive_entry_window])
{
    const bool method_known = (st.valid & ZIP_STAT_COMP_METHOD) != 0;
    const bool plain =
        (st.valid & ZIP_STAT_ENCRYPTION_METHOD) == 0 || st.encryption_method == ZIP_EM_NONE;
    if (method_known && st.comp_method == ZIP_CM_STORE)
        how = kind::stored;
    else if (method_known && st.comp_method == ZIP_CM_DEFLATE && plain &&
             (st.valid & ZIP_STAT_CRC) != 0)
        how = kind::deflated;
    else
        how = kind::other;
    if (how == kind::deflated) {
        crc = st.crc;
        points.reserve(static_cast<std::size_t>(size / archive_inflate_interval));
    }
    start();
}

archive_entry_reader::stream::~stream()
{
    if (inflating)
        inflateEnd(&z);
}

void archive_entry_reader::stream::start()
{
    if (how == kind::deflated) {
        if (!file) {
            file.reset(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED));
            if (!file)
                throw std::runtime_error(zip_strerror(archive));
        } else if (zip_fseek(file.get(), 0, SEEK_SET) != 0) {
            throw std::runtime_error(file_error_text(file.get()));
        }
        if (inflating) {
            inflateReset(&z);
        } else {
            z = z_stream{};
            const int r = inflateInit2(&z, -MAX_WBITS); // raw deflate, as ZIP holds it
            if (r == Z_MEM_ERROR)
                throw std::bad_alloc();
            if (r != Z_OK)
                throw std::runtime_error(zip_error_record(ZIP_ER_INTERNAL).text());
            inflating = true;
        }
        z.next_in = input;
        z.avail_in = 0;
        taken = 0;
        ended = false;
        input_ended = false;
    } else {
        if (file && ++restarts > max_archive_entry_restarts)
            throw std::runtime_error("archive entry read again from its start more than " +
                                     std::to_string(max_archive_entry_restarts) +
                                     " times: its compression cannot seek");
        zip_file_t* f = zip_fopen_index(archive, index, 0);
        if (!f)
            throw std::runtime_error(zip_strerror(archive));
        file.reset(f);
        furthest = 0; // a new handle sums from its start
    }
    at = 0;
    kept_from = 0;
}

void archive_entry_reader::stream::restore(point& p)
{
    inflateEnd(&z);
    inflating = false;
    if (inflateCopy(&z, &p.z) != Z_OK)
        throw std::bad_alloc();
    inflating = true;
    if (zip_fseek(file.get(), static_cast<zip_int64_t>(p.in), SEEK_SET) != 0)
        throw std::runtime_error(file_error_text(file.get()));
    z.next_in = input;
    z.avail_in = 0;
    taken = p.in;
    ended = false;
    input_ended = false;
    at = p.out;
    kept_from = p.out;
}

archive_entry_reader::stream::point* archive_entry_reader::stream::point_before(std::uint64_t to)
{
    const auto after = std::upper_bound(points.begin(), points.end(), to,
                                        [](std::uint64_t v, const auto& p) { return v < p->out; });
    return after == points.begin() ? nullptr : std::prev(after)->get();
}

void archive_entry_reader::stream::keep_point()
{
    const std::uint64_t last = points.empty() ? 0 : points.back()->out;
    if (at < last + archive_inflate_interval || points.size() == points.capacity())
        return;
    // A point that cannot be had costs time later, not the read.
    std::unique_ptr<point> p(new (std::nothrow) point);
    if (!p || inflateCopy(&p->z, &z) != Z_OK)
        return;
    p->out = at;
    p->in = taken - z.avail_in;
    points.push_back(std::move(p)); // within what was reserved: no throw
}

std::size_t archive_entry_reader::stream::inflate_into(unsigned char* out, std::size_t room)
{
    if (ended || room == 0)
        return 0;
    z.next_out = out;
    z.avail_out = static_cast<uInt>(room);
    while (z.avail_out == room) {
        if (z.avail_in == 0 && !input_ended) {
            const zip_int64_t n = zip_fread(file.get(), input, sizeof input);
            if (n < 0)
                throw std::runtime_error(file_error_text(file.get()));
            input_ended = n == 0;
            taken += static_cast<std::uint64_t>(n);
            z.next_in = input;
            z.avail_in = static_cast<uInt>(n);
        }
        const int r = inflate(&z, Z_NO_FLUSH);
        if (r == Z_STREAM_END) {
            ended = true;
            break;
        }
        if (r == Z_BUF_ERROR && z.avail_in == 0 && input_ended)
            break; // the data end before the stream does
        if (r == Z_MEM_ERROR)
            throw std::bad_alloc();
        if (r != Z_OK && r != Z_BUF_ERROR)
            throw std::runtime_error(zip_error_record(ZIP_ER_COMPRESSED_DATA).text());
    }
    return room - z.avail_out;
}

std::size_t archive_entry_reader::stream::pull(std::uint64_t most)
{
    const auto slot = static_cast<std::size_t>(at % archive_entry_window);
    const auto room =
        static_cast<std::size_t>(std::min<std::uint64_t>(archive_entry_window - slot, most));
    unsigned char* out = window.get() + slot;
    std::size_t got = 0;
    if (how == kind::deflated) {
        got = inflate_into(out, room);
        // Summed once, in order: a read from a point gives what it gave.
        if (at + got > furthest) {
            const auto from = static_cast<std::size_t>(furthest - at);
            checksum = static_cast<std::uint32_t>(
                crc32(checksum, out + from, static_cast<uInt>(got - from)));
        }
    } else {
        const zip_int64_t n = zip_fread(file.get(), out, room);
        if (n < 0)
            throw std::runtime_error(file_error_text(file.get()));
        got = static_cast<std::size_t>(n);
    }
    at += got;
    furthest = std::max(furthest, at);
    streamed += got;
    if (how == kind::deflated)
        keep_point();
    return got;
}

void archive_entry_reader::stream::reach(std::uint64_t to, std::uint64_t until)
{
    if (to >= window_start() && to < at)
        return;
    if (to < at) {
        // Further back than the window.
        if (how == kind::stored &&
            zip_fseek(file.get(), static_cast<zip_int64_t>(to), SEEK_SET) == 0) {
            at = to;
            kept_from = to;
        } else if (point* p = how == kind::deflated ? point_before(to) : nullptr) {
            restore(*p);
        } else {
            start(); // also where a stored entry cannot seek
        }
    } else if (how == kind::stored && at < furthest) {
        // What this handle has summed, it may seek over.
        const std::uint64_t in_place = std::min(to, furthest);
        if (zip_fseek(file.get(), static_cast<zip_int64_t>(in_place), SEEK_SET) == 0) {
            at = in_place;
            kept_from = in_place;
        }
    } else if (point* p = how == kind::deflated ? point_before(to) : nullptr; p && p->out > at) {
        restore(*p);
    }
    until = std::min(size, std::max(until, to + 1));
    while (at <= to) {
        if (pull(until - at) == 0)
            throw std::runtime_error("archive entry shorter than its declared size");
    }
}

void archive_entry_reader::stream::read(std::uint64_t from, char* out, std::size_t n)
{
    if (failure)
        std::rethrow_exception(failure);
    try {
        for (std::size_t done = 0; done < n;) {
            const std::uint64_t p = from + done;
            reach(p, from + n + chunk_size);
            const auto slot = static_cast<std::size_t>(p % archive_entry_window);
            const auto k = static_cast<std::size_t>(
                std::min<std::uint64_t>({n - done, at - p, archive_entry_window - slot}));
            std::memcpy(out + done, window.get() + slot, k);
            done += k;
        }
    } catch (...) {
        failure = std::current_exception();
        throw;
    }
}

void archive_entry_reader::stream::finish()
{
    if (failure)
        std::rethrow_exception(failure);
    try {
        // What lies before the furthest byte read in order has been summed.
        if (at < furthest)
            reach(furthest - 1, furthest);
        for (;;) {
            const std::size_t got = pull(archive_entry_window);
            // Never trust the data beyond what the archive declared.
            if (at > size)
                throw std::runtime_error("archive entry longer than its declared size");
            if (got == 0)
                break;
        }
        if (at != size)
            throw std::runtime_error("archive entry shorter than its declared size");
        if (crc && checksum != *crc)
            throw std::runtime_error(zip_error_record(ZIP_ER_CRC).text());
    } catch (...) {
        failure = std::current_exception();
        throw;
    }
}

archive_entry_reader::archive_entry_reader(zip_archive archive, std::uint64_t index,
                                           std::uint64_t max_size)
    : archive_(std::move(archive))
{
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_.get(), index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
        throw std::runtime_error(archive_.error_text());
    }
    if (st.size > max_size) {
        throw std::runtime_error("archive entry too large: " + std::to_string(st.size) +
                                 " bytes, limit " + std::to_string(max_size));
    }
    size_ = st.size;
    stream_ = std::make_unique<stream>(archive_.get(), index, st);
}

archive_entry_reader::archive_entry_reader(archive_entry_reader&&) noexcept = default;

archive_entry_reader& archive_entry_reader::operator=(archive_entry_reader&& other) noexcept
{
    if (this != &other) {
        stream_.reset(); // before the archive it reads from
        archive_ = std::move(other.archive_);
        stream_ = std::move(other.stream_);
        size_ = other.size_;
        position_ = other.position_;
    }
    return *this;
}

archive_entry_reader::~archive_entry_reader() = default;

void archive_entry_reader::seek(std::uint64_t position) noexcept
{
    position_ = std::min(position, size_);
}

std::size_t archive_entry_reader::read(char* out, std::size_t n)
{
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - position_));
    if (n == 0) {
        return 0;
    }
    stream_->read(position_, out, n);
    position_ += n;
    return n;
}

void archive_entry_reader::finish()
{
    stream_->finish();
}

std::uint64_t archive_entry_reader::streamed() const noexcept
{
    return stream_ ? stream_->streamed : 0;
}

std::string read_from_archive_buffer(const std::string& archive_bytes,
                                     const std::string& entry_name, std::uint64_t max_size,
                                     const std::optional<archive_total_limit>& total)
{
    const zip_archive archive = zip_archive::open_buffer(archive_bytes, ZIP_RDONLY);
    const auto index = archive.locate(entry_name);
    if (!index) {
        throw std::runtime_error(entry_name + " doesn't exist in archive");
    }
    check_total_beside(archive, *index, max_size, total);
    std::string result;
    archive.read_entry(
        *index, [&](const char* data, std::size_t n) { result.append(data, n); }, max_size);
    return result;
}

} // namespace osr::util
