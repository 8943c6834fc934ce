#include "osr/util/archive.hpp"

#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <utility>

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
    int code = 0;
    errno = 0;
    ::zip* archive = zip_open(path.c_str(), flags, &code);
    if (archive == nullptr) {
        zip_error_record error(code);
        throw std::runtime_error(error.text());
    }
    return zip_archive(archive);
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
    return zip_archive(archive);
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

void read_from_archive(const std::string& archive_path, const std::string& entry_name,
                       std::ostream& out, std::uint64_t max_size)
{
    const zip_archive archive = zip_archive::open(archive_path, ZIP_RDONLY);
    const auto index = archive.locate(entry_name);
    if (!index) {
        throw std::runtime_error(entry_name + " doesn't exist in " + archive_path);
    }
    archive.read_entry(
        *index,
        [&](const char* data, std::size_t n) { out.write(data, static_cast<std::streamsize>(n)); },
        max_size);
}

std::string read_from_archive(const std::string& archive_path, const std::string& entry_name,
                              std::uint64_t max_size)
{
    std::ostringstream out;
    read_from_archive(archive_path, entry_name, out, max_size);
    return std::move(out).str();
}

std::string read_from_archive_buffer(const std::string& archive_bytes,
                                     const std::string& entry_name, std::uint64_t max_size)
{
    const zip_archive archive = zip_archive::open_buffer(archive_bytes, ZIP_RDONLY);
    const auto index = archive.locate(entry_name);
    if (!index) {
        throw std::runtime_error(entry_name + " doesn't exist in archive");
    }
    std::string result;
    archive.read_entry(
        *index, [&](const char* data, std::size_t n) { result.append(data, n); }, max_size);
    return result;
}

} // namespace osr::util
