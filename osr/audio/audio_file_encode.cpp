#include "osr/audio/audio_file.hpp"

#include "osr/audio/alac_file.hpp"
#include "osr/audio/audio_file_errors.hpp"
#include "osr/audio/audio_file_vio.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Writing audio files: every writer opens its file through sound_file_writer,
// which converts integer encodes, silences what is not a number and keeps
// the system's reason for a failure.

namespace osr::audio {

using detail::block_samples;
using detail::throw_file_error;

namespace {

// What an encode writes: the buffer at the settings' rate, and the format.
struct encode_plan
{
    stereo_buffer buf;
    int format;
    int channels;
};

encode_plan plan_encode(const stereo_buffer& input, const settings& s)
{
    // Interleaving would read the shorter channel past its end.
    if (!input.is_mono() && input.left.samples.size() != input.right.samples.size())
        throw std::runtime_error("cannot write audio whose channels differ in length (" +
                                 std::to_string(input.left.samples.size()) + " and " +
                                 std::to_string(input.right.samples.size()) + " frames)");
    encode_plan plan{resample(input, s.sample_rate), 0, 0};
    plan.format = detail::get_sndfile_format(s.device, s.bit_depth);
    plan.channels = plan.buf.is_mono() ? 1 : 2;
    detail::check_writable_sndfile_format(plan.format, plan.buf.left.sample_rate, plan.channels);
    return plan;
}

SF_INFO info_of(const encode_plan& plan)
{
    SF_INFO info{};
    info.samplerate = plan.buf.left.sample_rate;
    info.channels = plan.channels;
    info.format = plan.format;
    return info;
}

void configure_encoder(sound_file_writer& file, int format, const settings& s)
{
    if (detail::is_lossy_sndfile_format(format)) {
        int mode = SF_BITRATE_MODE_VARIABLE;
        file.command(SFC_SET_BITRATE_MODE, &mode, sizeof(mode));
        double level = s.compression;
        file.command(SFC_SET_COMPRESSION_LEVEL, &level, sizeof(level));
    }
}

// Writes the samples a block at a time, through a block of their own: the
// writer clips them in place.
void encode(sound_file_writer& file, const encode_plan& plan, const settings& s,
            const std::string& name)
{
    configure_encoder(file, plan.format, s);

    const bool mono = plan.channels == 1;
    const auto frames = static_cast<sf_count_t>(plan.buf.left.samples.size());
    const float* left = plan.buf.left.samples.data();
    const float* right = plan.buf.right.samples.data();
    std::vector<float> block(static_cast<std::size_t>(block_samples * plan.channels));
    for (sf_count_t at = 0; at < frames; at += block_samples) {
        const sf_count_t n = std::min(block_samples, frames - at);
        if (mono) {
            std::copy_n(left + at, n, block.data());
        } else {
            for (sf_count_t i = 0; i < n; ++i) {
                block[static_cast<std::size_t>(2 * i)] = left[at + i];
                block[static_cast<std::size_t>(2 * i + 1)] = right[at + i];
            }
        }
        if (file.write(block.data(), n) != n || file.error() != SF_ERR_NO_ERROR)
            throw_file_error("writing", name, {file.write_error()});
    }
}

// How the writer hands an encoding its samples.
enum class sample_path
{
    floats,   // float and double: as they are
    lossy,    // the lossy coders: within full scale
    integers, // converted here, written as libsndfile's ints
};

struct sample_plan
{
    sample_path path;
    int bits; // of an integer encoding
};

sample_plan sample_plan_of(int format) noexcept
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return {sample_path::integers, 8};
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_ALAC_16:
        return {sample_path::integers, 16};
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_ALAC_24:
        return {sample_path::integers, 24};
    case SF_FORMAT_PCM_32:
        return {sample_path::integers, 32};
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
        return {sample_path::lossy, 0};
    default:
        return {sample_path::floats, 0};
    }
}

bool is_alac(int format) noexcept
{
    const int sub = format & SF_FORMAT_SUBMASK;
    return (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_CAF &&
           (sub == SF_FORMAT_ALAC_16 || sub == SF_FORMAT_ALAC_20 || sub == SF_FORMAT_ALAC_24 ||
            sub == SF_FORMAT_ALAC_32);
}

int alac_bits(int format) noexcept
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_ALAC_16:
        return 16;
    case SF_FORMAT_ALAC_20:
        return 20;
    case SF_FORMAT_ALAC_24:
        return 24;
    default:
        return 32;
    }
}

// The loops below run eight samples at a time over a fixed length, which
// the compiler turns into vector selects, minimum and maximum and integer
// conversions: a render's file is written at the speed its mix is made.

// A sample that is not a finite number writes as silence. Told by its
// exponent's bits, all set for NaN and the infinities: a select on integers,
// which the loops keep in vectors.
inline float finite_or_zero(float x) noexcept
{
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits = (bits & 0x7f800000u) != 0x7f800000u ? bits : 0u;
    std::memcpy(&x, &bits, sizeof bits);
    return x;
}

void zero_non_finite(float* p, std::size_t n) noexcept
{
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t k = 0; k < 8; ++k)
            p[i + k] = finite_or_zero(p[i + k]);
    for (; i < n; ++i)
        p[i] = finite_or_zero(p[i]);
}

// The lossy coders are given full scale at most: a louder sample, or a
// huge one, is what trips their assertions.
void keep_within_full_scale(float* p, std::size_t n) noexcept
{
    const auto keep = [](float x) { return std::min(std::max(finite_or_zero(x), -1.0f), 1.0f); };
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t k = 0; k < 8; ++k)
            p[i + k] = keep(p[i + k]);
    for (; i < n; ++i)
        p[i] = keep(p[i]);
}

} // namespace

namespace detail {

// x * 2^(bits-1), rounded to the nearest integer (halves away from zero),
// clipped to [-2^(bits-1), 2^(bits-1) - 1], in the top bits of 32 as
// libsndfile's int writes take them. Up to 24 bits every step is exact in
// floats: the product, the clip, the integer part and the fraction left
// over. At 32 bits 2^31 - 1 needs more than a float's 24 bits: in double.
void to_integers(const float* in, int* out, std::size_t n, int bits) noexcept
{
    const auto shift = static_cast<unsigned>(32 - bits);
    const auto loop = [&](auto one) {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8)
            for (std::size_t k = 0; k < 8; ++k)
                out[i + k] = static_cast<int>(static_cast<unsigned>(one(in[i + k])) << shift);
        for (; i < n; ++i)
            out[i] = static_cast<int>(static_cast<unsigned>(one(in[i])) << shift);
    };
    if (bits <= 24) {
        const float scale = std::ldexp(1.0f, bits - 1);
        const float top = scale - 1.0f;
        loop([scale, top](float x) {
            const float y = std::min(std::max(finite_or_zero(x) * scale, -scale), top);
            const int whole = static_cast<int>(y);
            const float rest = y - static_cast<float>(whole);
            return whole + static_cast<int>(rest >= 0.5f) - static_cast<int>(rest <= -0.5f);
        });
    } else {
        const double scale = std::ldexp(1.0, bits - 1);
        const double top = scale - 1.0;
        loop([scale, top](float x) {
            double y = static_cast<double>(finite_or_zero(x)) * scale;
            y = std::min(std::max(y, -scale), top);
            return static_cast<int>(y + std::copysign(0.5, y));
        });
    }
}

} // namespace detail

sound_file_writer::sound_file_writer() noexcept = default;

sound_file_writer::sound_file_writer(sound_file_writer&& other) noexcept
    : disk_{std::move(other.disk_)}, file_{std::move(other.file_)},
      alac_{std::move(other.alac_)}, open_error_{std::move(other.open_error_)},
      encoder_error_{std::move(other.encoder_error_)}, ints_{std::move(other.ints_)},
      channels_{other.channels_}, path_{other.path_}, bits_{other.bits_},
      write_errno_{other.write_errno_}, close_failed_{other.close_failed_}
{
}

sound_file_writer& sound_file_writer::operator=(sound_file_writer&& other) noexcept
{
    if (this != &other) {
        close();
        disk_ = std::move(other.disk_);
        file_ = std::move(other.file_);
        alac_ = std::move(other.alac_);
        open_error_ = std::move(other.open_error_);
        encoder_error_ = std::move(other.encoder_error_);
        ints_ = std::move(other.ints_);
        channels_ = other.channels_;
        path_ = other.path_;
        bits_ = other.bits_;
        write_errno_ = other.write_errno_;
        close_failed_ = other.close_failed_;
    }
    return *this;
}

sound_file_writer::~sound_file_writer()
{
    close();
}

sound_file_writer sound_file_writer::open(const std::string& path, SF_INFO& info)
{
    // Created or emptied, readable and writable as the umask allows, as
    // libsndfile's own open does.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        sound_file_writer w;
        w.open_error_ = "System error : " + std::generic_category().message(errno) + ".";
        return w;
    }
    return open(fd, info);
}

sound_file_writer sound_file_writer::open(int fd, SF_INFO& info)
{
    struct stat st = {};
    sound_file_writer w;
    if (!is_alac(info.format) && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        // A device or a pipe, as libsndfile writes to it itself.
        w.opened(sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE), info);
        return w;
    }
    w.disk_ = std::make_unique<detail::descriptor_writer>(fd);
    SF_VIRTUAL_IO io = detail::descriptor_writer::callbacks();
    w.open_virtual(io, w.disk_.get(), info);
    if (!w) {
        // What the header's write met, when it was the disk.
        if (const int error = w.disk_->take_error())
            w.open_error_ = "System error : " + std::generic_category().message(error) + ".";
        w.disk_.reset();
    }
    return w;
}

sound_file_writer sound_file_writer::open(SF_VIRTUAL_IO& io, void* user, SF_INFO& info)
{
    sound_file_writer w;
    w.open_virtual(io, user, info);
    return w;
}

void sound_file_writer::open_virtual(SF_VIRTUAL_IO& io, void* user, SF_INFO& info) noexcept
{
    if (!is_alac(info.format)) {
        opened(sf_open_virtual(&io, SFM_WRITE, &info, user), info);
        return;
    }
    std::string error;
    alac_ = detail::alac_file::open(io, user, info.samplerate, info.channels,
                                    alac_bits(info.format), error);
    if (!alac_) {
        open_error_ = std::move(error);
        return;
    }
    opened(nullptr, info);
}

void sound_file_writer::opened(SNDFILE* file, const SF_INFO& info) noexcept
{
    file_.reset(file);
    if (!file && !alac_) {
        try {
            open_error_ = sf_strerror(nullptr);
        } catch (...) {
        }
        return;
    }
    channels_ = info.channels > 0 ? info.channels : 1;
    const sample_plan plan = sample_plan_of(info.format);
    path_ = static_cast<int>(plan.path);
    bits_ = plan.bits;
    if (plan.path == sample_path::integers) {
        // Whole frames, a block's worth or one frame at the least.
        const auto channels = static_cast<std::size_t>(channels_);
        const std::size_t frames = std::max<std::size_t>(1, integer_block_samples / channels);
        try {
            ints_.assign(frames * channels, 0);
        } catch (...) {
            file_.reset();
            alac_.reset();
            open_error_ = "out of memory for the samples to write";
        }
    }
}

int sound_file_writer::descriptor() const noexcept
{
    return disk_ ? disk_->descriptor() : -1;
}

int sound_file_writer::error() const noexcept
{
    if (file_)
        return sf_error(file_.get());
    return alac_ && alac_->failed() ? SF_ERR_SYSTEM : SF_ERR_NO_ERROR;
}

std::string sound_file_writer::error_text() const
{
    if (file_)
        return sf_strerror(file_.get());
    if (alac_)
        return alac_->error();
    return open_error_;
}

int sound_file_writer::command(int command, void* data, int size) noexcept
{
    // An ALAC file takes no commands: the lossy coders' settings do not
    // apply to it.
    return file_ ? sf_command(file_.get(), command, data, size) : 0;
}

sf_count_t sound_file_writer::write(float* interleaved, sf_count_t frames) noexcept
{
    if (frames <= 0 || !*this)
        return 0;
    const std::size_t samples =
        static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels_);
    errno = 0;
    sf_count_t written = 0;
    switch (static_cast<sample_path>(path_)) {
    case sample_path::floats:
        zero_non_finite(interleaved, samples);
        written = sf_writef_float(file_.get(), interleaved, frames);
        break;
    case sample_path::lossy:
        keep_within_full_scale(interleaved, samples);
        written = sf_writef_float(file_.get(), interleaved, frames);
        break;
    case sample_path::integers: {
        const auto block = static_cast<sf_count_t>(ints_.size()) / channels_;
        while (written < frames) {
            const sf_count_t n = std::min(block, frames - written);
            detail::to_integers(interleaved + written * channels_, ints_.data(),
                                static_cast<std::size_t>(n * channels_), bits_);
            const sf_count_t took = alac_ ? alac_->write(ints_.data(), n)
                                          : sf_writef_int(file_.get(), ints_.data(), n);
            written += took;
            if (took != n)
                break;
        }
        if (alac_ && alac_->failed() && encoder_error_.empty())
            encoder_error_ = alac_->error();
        break;
    }
    }
    write_errno_ = disk_ ? disk_->take_error() : errno;
    return written;
}

std::string sound_file_writer::write_error() const
{
    if (write_errno_ != 0)
        return "System error : " + std::generic_category().message(write_errno_) + ".";
    if (!encoder_error_.empty())
        return encoder_error_;
    const int code = file_ ? sf_error(file_.get()) : SF_ERR_NO_ERROR;
    if (code > SF_ERR_NO_ERROR && code <= SF_ERR_UNSUPPORTED_ENCODING)
        return sf_strerror(file_.get());
    return "incomplete write";
}

void sound_file_writer::sync() noexcept
{
    if (!*this)
        return;
    if (file_)
        sf_write_sync(file_.get());
    if (disk_) {
        disk_->sync();
        if (const int error = disk_->take_error())
            write_errno_ = error;
    }
}

int sound_file_writer::close() noexcept
{
    if (!*this)
        return close_failed_ ? -1 : 0;
    int closed = 0;
    if (file_) {
        closed = sf_close(file_.release());
    } else {
        closed = alac_->close();
        if (closed != 0 && encoder_error_.empty()) {
            try {
                encoder_error_ = alac_->error();
            } catch (...) {
            }
        }
        alac_.reset();
    }
    if (disk_) {
        disk_->close();
        const bool failed = disk_->failed();
        if (const int error = disk_->take_error())
            write_errno_ = error;
        disk_.reset();
        close_failed_ = close_failed_ || failed;
    }
    close_failed_ = close_failed_ || closed != 0;
    return close_failed_ ? -1 : 0;
}

std::string save_file_content(const stereo_buffer& input, const settings& s,
                              const std::string& name)
{
    const encode_plan plan = plan_encode(input, s);
    detail::memory_writer writer;
    SF_VIRTUAL_IO io = detail::memory_writer::callbacks();
    SF_INFO info = info_of(plan);
    sound_file_writer file = sound_file_writer::open(io, &writer, info);
    if (!file)
        throw std::runtime_error("error while vio for write: " + file.open_error());
    if (file.error() != SF_ERR_NO_ERROR)
        throw std::runtime_error("error while vio for write: " + file.error_text());
    encode(file, plan, s, name);
    // The encoder's last writes come as it closes.
    const bool closed = file.close() == 0;
    if (writer.failed())
        throw_file_error("writing", name, {"out of memory for the encoded file"});
    if (!closed)
        throw_file_error("writing", name, {file.write_error()});
    return writer.take();
}

namespace {

// Every writer to a path opens its file here, through the writer that clips
// integer encodes and keeps the system's reason for a failed write.
sound_file_writer open_for_writing(const std::string& path, SF_INFO& info,
                                   const std::string& name)
{
    sound_file_writer file = sound_file_writer::open(path, info);
    if (!file)
        throw std::runtime_error("error while writing file '" + name + "': " + file.open_error());
    return file;
}

// Copies frames [at, at + n) of `v` to `out`, leaf by leaf.
void copy_frames(const persist::vector<float>& v, std::size_t at, std::size_t n, float* out)
{
    v.drop(at).take(n).for_each_chunk(
        [&](const float* first, const float* last) { out = std::copy(first, last, out); });
}

} // namespace

void save_file(const stereo_buffer& input, const settings& s, const std::string& path)
{
    save_file(input, s, path, path);
}

void save_file(const stereo_buffer& input, const settings& s, const std::string& path,
               const std::string& name)
{
    const encode_plan plan = plan_encode(input, s);
    SF_INFO info = info_of(plan);
    sound_file_writer file = open_for_writing(path, info, name);
    encode(file, plan, s, name);
    // Closing writes the header's final sizes and the encoder's last frames.
    if (file.close() != 0)
        throw std::runtime_error("error while writing file '" + name + "': " + file.write_error());
}

void save_file(const recording_stereo_buffer& input, const settings& s, const std::string& path)
{
    save_file(input, s, path, path);
}

void save_file(const recording_stereo_buffer& input, const settings& s, const std::string& path,
               const std::string& name)
{
    const auto& left = input.left.samples;
    const auto& right = input.right.samples;
    if (left.size() != right.size())
        throw std::runtime_error("cannot write audio whose channels differ in length (" +
                                 std::to_string(left.size()) + " and " +
                                 std::to_string(right.size()) + " frames)");
    const int rate = input.left.sample_rate;
    if (s.sample_rate != 0 && s.sample_rate != rate)
        throw std::invalid_argument("a recording is written at its own rate (" +
                                    std::to_string(rate) + "), not at " +
                                    std::to_string(s.sample_rate));
    // Two empty channels are one empty block, as a decoded file's would be.
    const int channels = left.empty() ? 1 : 2;
    const int format = detail::get_sndfile_format(s.device, s.bit_depth);
    detail::check_writable_sndfile_format(format, rate, channels);
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    sound_file_writer file = open_for_writing(path, info, name);
    configure_encoder(file, format, s);
    const auto size = static_cast<std::size_t>(block_samples);
    std::vector<float> l(size), r(size), block(2 * size);
    for (std::size_t at = 0; at < left.size(); at += size) {
        const std::size_t n = std::min(size, left.size() - at);
        copy_frames(left, at, n, l.data());
        copy_frames(right, at, n, r.data());
        for (std::size_t i = 0; i < n; ++i) {
            block[2 * i] = l[i];
            block[2 * i + 1] = r[i];
        }
        const auto frames = static_cast<sf_count_t>(n);
        if (file.write(block.data(), frames) != frames || file.error() != SF_ERR_NO_ERROR)
            throw_file_error("writing", name, {file.write_error()});
    }
    // Closing writes the header's final sizes and the encoder's last frames.
    if (file.close() != 0)
        throw std::runtime_error("error while writing file '" + name + "': " + file.write_error());
}

} // namespace osr::audio
