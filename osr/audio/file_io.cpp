#include "osr/audio/file_io.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include "osr/audio/audio_file.hpp"
#include "osr/audio/buffer_ops.hpp"

namespace osr::audio {

namespace {

// What both file back-ends share: the blocks, the open file and the step.
class sndfile_output : public io_interface::handle_impl
{
public:
    ~sndfile_output() override { finish(); }

    bool running() const override { return static_cast<bool>(file_); }
    void close() override { file_.sync(); }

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

    void opened(sound_file_writer file)
    {
        if (!file)
            throw std::runtime_error{"error while opening file '" + settings_.device +
                                     "': " + file.open_error()};
        file_ = std::move(file);
        if (file_.error() != SF_ERR_NO_ERROR)
            throw std::runtime_error{"error while opening file '" + settings_.device +
                                     "': " + file_.error_text()};
    }

    // Flushes and closes the file, once. What the encoder fails to write
    // as it closes (its last frames) is told as every failed write is.
    void finish() noexcept
    {
        if (!file_)
            return;
        file_.sync();
        if (file_.close() == 0 || reported_)
            return;
        try {
            report_write_error();
        } catch (...) {
        }
    }

    void report_write_error()
    {
        reported_ = true;
        error_(error_type::file,
               "error while writing file '" + settings_.device + "': " + file_.write_error());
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
    sound_file_writer file_;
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

    bool render(std::int64_t n)
    {
        process_(n, ptrs_.data(), nullptr);
        interleave(ptrs_.data(), interleaved_.data(), n, settings_.channels);
        const auto written = file_.write(interleaved_.data(), n);
        if (written == n && file_.error() == SF_ERR_NO_ERROR) {
            send_to_disk(n);
            return true;
        }
        report_write_error();
        return false;
    }

    io_interface::process_fn process_;
    io_interface::error_fn error_;
    bool reported_ = false; // a failed write was told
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
            file_.command(SFC_SET_BITRATE_MODE, &mode, sizeof(mode));
            double level = settings_.compression;
            file_.command(SFC_SET_COMPRESSION_LEVEL, &level, sizeof(level));
        }
        prepare(reported());
    }

private:
    // Opens the path as the sound-file library's own open does (created or
    // emptied, readable and writable as the umask allows), keeping the
    // descriptor of a regular file for the writeback.
    sound_file_writer open_file()
    {
        auto file = sound_file_writer::open(settings_.device, info_);
        if (!file)
            throw std::runtime_error{"error while opening file '" + settings_.device +
                                     "': " + file.open_error()};
        writeback_fd_ = file.descriptor();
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
        opened(sound_file_writer::open(virtual_io_, this, info_));
        if (lossy()) {
            double level = settings_.compression;
            file_.command(SFC_SET_COMPRESSION_LEVEL, &level, sizeof(level));
            if (file_.error() != SF_ERR_NO_ERROR)
                throw std::runtime_error{"error setting compression level '" + settings_.device +
                                         "': " + file_.error_text()};
        }
        prepare(reported());
    }

    // The file closes first: closing still writes through the table.
    ~handle_impl() override { finish(); }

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
