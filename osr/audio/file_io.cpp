#include "osr/audio/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "osr/audio/audio_file.hpp"
#include "osr/audio/buffer_ops.hpp"

namespace osr::audio {

namespace {

struct sndfile_closer
{
    void operator()(SNDFILE* f) const noexcept
    {
        sf_write_sync(f);
        sf_close(f);
    }
};

// What both file back-ends share: the blocks, the open file and the step.
class sndfile_output : public io_interface::handle_impl
{
public:
    bool running() const override { return file_ != nullptr; }
    void close() override { sf_write_sync(file_.get()); }

    void step(frames_t frames) override
    {
        auto block = settings_.buffer_size;
        auto left = frames.value;
        while (left > block) {
            if (!render(block))
                return;
            left -= block;
        }
        if (left > 0)
            render(left);
    }

protected:
    // Everything up to the opening of the file.
    sndfile_output(settings s, io_interface::process_fn process, io_interface::error_fn error)
        : settings_{std::move(s)}, process_{std::move(process)}, error_{std::move(error)}
    {
        if (settings_.buffer_size <= 0 || settings_.channels <= 0)
            throw std::runtime_error{"error while opening file '" + settings_.device +
                                     "': invalid channel count or buffer size"};
        check_stream_settings(settings_);
        auto channels = static_cast<std::size_t>(settings_.channels);
        auto size = static_cast<std::size_t>(settings_.buffer_size);
        interleaved_.assign(channels * size, 0.f);
        scratch_.assign(channels * size, 0.f);
        for (std::size_t c = 0; c < channels; ++c)
            ptrs_.push_back(scratch_.data() + c * size);
        info_.samplerate = settings_.sample_rate;
        info_.channels = settings_.channels;
        info_.format = detail::get_sndfile_format(settings_.device, settings_.bit_depth);
        detail::check_writable_sndfile_format(info_.format, info_.samplerate, info_.channels);
    }

    void opened(SNDFILE* file)
    {
        if (!file)
            throw std::runtime_error{"error while opening file '" + settings_.device +
                                     "': " + sf_strerror(nullptr)};
        file_.reset(file);
        if (sf_error(file) != SF_ERR_NO_ERROR)
            throw std::runtime_error{"error while opening file '" + settings_.device +
                                     "': " + sf_strerror(file)};
    }

    bool lossy() const { return detail::is_lossy_sndfile_format(info_.format); }

    // The settings as opened: as requested, with no input.
    settings reported() const
    {
        settings s = settings_;
        s.input_device.clear();
        s.in_channels = 0;
        return s;
    }

    settings settings_;
    SF_INFO info_{};
    std::unique_ptr<SNDFILE, sndfile_closer> file_;
    // The descriptor of a regular output file, or -1: its written pages go
    // to the disk while the render runs, so that the flush at the end
    // waits for a few of them rather than for the whole file.
    int writeback_fd_ = -1;

private:
    // Frames between two requests, and the end of the file left alone: the
    // next writes fill its last pages, and writing into a page that is
    // being sent would wait for it.
    static constexpr std::int64_t writeback_frames = std::int64_t{1} << 18;
    static constexpr off_t writeback_margin = off_t{1} << 16;

    // Starts (does not wait for) the writing out of what was written so far.
    void send_to_disk(std::int64_t frames) noexcept
    {
#ifdef SYNC_FILE_RANGE_WRITE
        if (writeback_fd_ < 0)
            return;
        unsent_frames_ += frames;
        if (unsent_frames_ < writeback_frames)
            return;
        unsent_frames_ = 0;
        const off_t end = ::lseek(writeback_fd_, 0, SEEK_CUR);
        const off_t to = (end - writeback_margin) & ~off_t{4095};
        if (end < 0 || to <= sent_)
            return;
        // A failure only leaves the work to the flush.
        ::sync_file_range(writeback_fd_, sent_, to - sent_, SYNC_FILE_RANGE_WRITE);
        sent_ = to;
#else
        (void)frames;
#endif
    }

    // The encoders of FLAC and Ogg replace a failed write's system error by
    // codes of their own whose texts mislead ("problem with initialization
    // of the flac decoder"; for Ogg a code the library has no text for, which
    // it prints to stdout): the system's reason is what the user can act on.
    std::string write_error_text(int code, int system_error) const
    {
        const bool public_code = code > SF_ERR_NO_ERROR && code <= SF_ERR_UNSUPPORTED_ENCODING;
        if (public_code)
            return sf_strerror(file_.get());
        if (system_error != 0)
            return "System error : " + std::generic_category().message(system_error) + ".";
        return "incomplete write";
    }

    bool render(std::int64_t n)
    {
        process_(n, ptrs_.data(), nullptr);
        interleave(ptrs_.data(), interleaved_.data(), n, settings_.channels);
        errno = 0;
        auto written = sf_writef_float(file_.get(), interleaved_.data(), n);
        const int system_error = errno;
        const int code = sf_error(file_.get());
        if (written == n && code == SF_ERR_NO_ERROR) {
            send_to_disk(n);
            return true;
        }
        error_(error_type::file, write_error_text(code, system_error));
        return false;
    }

    io_interface::process_fn process_;
    io_interface::error_fn error_;
    std::int64_t unsent_frames_ = 0;
    off_t sent_ = 0;
    std::vector<float> interleaved_;
    std::vector<float> scratch_;
    std::vector<float*> ptrs_;
};

} // namespace

class offline_io::handle_impl final : public sndfile_output
{
public:
    handle_impl(settings s, prepare_fn prepare, process_fn process, error_fn error)
        : sndfile_output{std::move(s), std::move(process), std::move(error)}
    {
        opened(open_file());
        if (lossy()) {
            int mode = SF_BITRATE_MODE_VARIABLE;
            sf_command(file_.get(), SFC_SET_BITRATE_MODE, &mode, sizeof(mode));
            double level = settings_.compression;
            sf_command(file_.get(), SFC_SET_COMPRESSION_LEVEL, &level, sizeof(level));
        }
        prepare(reported());
    }

private:
    // Opens the path as the sound-file library's own open does (created or
    // emptied, readable and writable as the umask allows), keeping the
    // descriptor for the writeback.
    SNDFILE* open_file()
    {
        const int fd =
            ::open(settings_.device.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0)
            throw std::runtime_error{"error while opening file '" + settings_.device +
                                     "': System error : " + std::generic_category().message(errno) +
                                     "."};
        struct stat st = {};
        const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        // Closes the descriptor when it fails, and with the file.
        SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info_, SF_TRUE);
        if (file && regular)
            writeback_fd_ = fd;
        return file;
    }
};

std::unique_ptr<io_interface::handle_impl> offline_io::start(settings s, prepare_fn prepare,
                                                             process_fn process, error_fn error)
{
    return std::make_unique<handle_impl>(std::move(s), std::move(prepare), std::move(process),
                                         std::move(error));
}

class virtual_io::handle_impl final : public sndfile_output
{
public:
    handle_impl(settings s, sink_fn sink, prepare_fn prepare, process_fn process, error_fn error)
        : sndfile_output{std::move(s), std::move(process), std::move(error)}, sink_{std::move(sink)}
    {
        opened(sf_open_virtual(&virtual_io_, SFM_WRITE, &info_, this));
        if (lossy()) {
            double level = settings_.compression;
            sf_command(file_.get(), SFC_SET_COMPRESSION_LEVEL, &level, sizeof(level));
            if (sf_error(file_.get()) != SF_ERR_NO_ERROR)
                throw std::runtime_error{"error setting compression level '" + settings_.device +
                                         "': " + sf_strerror(file_.get())};
        }
        prepare(reported());
    }

    // The file closes first: closing still writes through the table.
    ~handle_impl() override { file_.reset(); }

    // libsndfile's virtual I/O, in its order. These are called from C: they
    // must not throw.
    static SF_VIRTUAL_IO virtual_io_;

private:
    static handle_impl& self(void* user) { return *static_cast<handle_impl*>(user); }

    static sf_count_t length(void* user) { return self(user).length_; }

    static sf_count_t seek(sf_count_t offset, int whence, void* user)
    {
        auto& h = self(user);
        sf_count_t to = h.position_;
        switch (whence) {
        case SEEK_SET:
            to = offset;
            break;
        case SEEK_CUR:
            to = h.position_ + offset;
            break;
        case SEEK_END:
            to = h.length_ + offset;
            break;
        default:
            break;
        }
        if (to < 0)
            return -1; // before the start: refused, the position stays
        h.position_ = to;
        return to;
    }

    // The sink cannot be read back; an exception may not cross into C, so
    // this reports that nothing was read.
    static sf_count_t read(void*, sf_count_t, void*) { return 0; }

    static sf_count_t write(const void* data, sf_count_t count, void* user)
    {
        auto& h = self(user);
        if (count <= 0)
            return 0;
        std::size_t n = 0;
        try {
            n = h.sink_(static_cast<const unsigned char*>(data), static_cast<std::size_t>(count),
                        static_cast<std::size_t>(h.position_));
        } catch (...) {
            return 0; // libsndfile reports a short write
        }
        n = std::min(n, static_cast<std::size_t>(count));
        h.position_ += static_cast<sf_count_t>(n);
        h.length_ = std::max(h.length_, h.position_);
        return static_cast<sf_count_t>(n);
    }

    static sf_count_t tell(void* user) { return self(user).position_; }

    sink_fn sink_;
    sf_count_t length_ = 0;
    sf_count_t position_ = 0;
};

SF_VIRTUAL_IO virtual_io::handle_impl::virtual_io_{
    &virtual_io::handle_impl::length, &virtual_io::handle_impl::seek,
    &virtual_io::handle_impl::read, &virtual_io::handle_impl::write,
    &virtual_io::handle_impl::tell};

std::unique_ptr<io_interface::handle_impl> virtual_io::start(settings s, prepare_fn prepare,
                                                             process_fn process, error_fn error)
{
    return std::make_unique<handle_impl>(std::move(s), sink_, std::move(prepare),
                                         std::move(process), std::move(error));
}

virtual_io::sink_fn virtual_io::memory_sink(std::string& out)
{
    return [&out](const unsigned char* data, std::size_t count, std::size_t offset) {
        if (out.size() < offset + count)
            out.resize(offset + count, '\0');
        std::copy_n(data, count, out.begin() + static_cast<std::ptrdiff_t>(offset));
        return count;
    };
}

} // namespace osr::audio
