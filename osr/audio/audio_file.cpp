#include "osr/audio/audio_file.hpp"

#include "osr/audio/alac_file.hpp"
#include "osr/audio/alac_reader.hpp"
#include "osr/audio/audio_file_errors.hpp"
#include "osr/audio/audio_file_vio.hpp"
#include "osr/util/archive.hpp"
#include "osr/util/regular_file.hpp"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <locale>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace osr::audio {

namespace {

std::atomic<std::uint64_t> decode_limit_bytes{default_decode_limit};

// --- errors that survive a heap out of memory ---------------------------
//
// A decode fails for want of memory, or holds up to the decode limit when
// it finds its stream too large: its error text may then find no room on the
// heap either. It goes into an exception of fixed size instead, cut to fit
// (the end of the file's name kept), rather than leaving as std::bad_alloc.

// Bytes of text, its terminating zero included, that such an error holds.
constexpr std::size_t fixed_text_size = 512;

// Every fixed-text error copies this base, built when the library is loaded:
// copying it takes no memory.
const std::runtime_error fixed_text_base{"error while reading an audio file"};

class fixed_text_error final : public std::runtime_error
{
public:
    // "error while <verb> file '<name>': <reason...>"
    fixed_text_error(std::string_view verb, std::string_view name,
                     std::initializer_list<std::string_view> reason) noexcept
        : std::runtime_error(fixed_text_base)
    {
        constexpr std::size_t room = fixed_text_size - 1;
        const std::string_view lead = "error while ";
        const std::string_view file = " file '";
        const std::string_view quote = "': ";
        std::size_t rest = lead.size() + verb.size() + file.size() + quote.size();
        for (const auto r : reason)
            rest += r.size();
        std::string_view cut;
        if (rest + name.size() > room) {
            // The file's name loses its head, marked by "...".
            cut = "...";
            const std::size_t keep = rest + cut.size() < room ? room - rest - cut.size() : 0;
            name = name.substr(name.size() - std::min(keep, name.size()));
        }
        std::size_t at = 0;
        const auto put = [&](std::string_view piece) {
            const std::size_t n = std::min(piece.size(), room - at);
            if (n > 0)
                std::memcpy(text_ + at, piece.data(), n);
            at += n;
        };
        put(lead);
        put(verb);
        put(file);
        put(cut);
        put(name);
        put(quote);
        for (const auto r : reason)
            put(r);
        text_[at] = '\0';
    }

    const char* what() const noexcept override { return text_; }

private:
    char text_[fixed_text_size];
};

} // namespace

[[noreturn]] void detail::throw_file_error(std::string_view verb, std::string_view name,
                                           std::initializer_list<std::string_view> reason)
{
    std::optional<std::runtime_error> error;
    try {
        std::string text = "error while ";
        text.append(verb).append(" file '").append(name).append("': ");
        for (const auto r : reason)
            text.append(r);
        error.emplace(text);
    } catch (const std::bad_alloc&) {
    }
    if (error)
        throw *error; // a copy shares the text
    throw fixed_text_error(verb, name, reason);
}

[[noreturn]] void detail::throw_decoder_out_of_memory(std::string_view name,
                                                      std::optional<header_count> count)
{
    if (!count)
        throw_file_error("loading", name, {"out of memory for its decoder"});
    const std::uint64_t kept = count->channels == 1 ? 1 : 2;
    throw_file_error("loading", name,
                     {"out of memory for its decoder, beside the ",
                      decimal{count->frames * kept * sizeof(float)}, " bytes of its samples (",
                      decimal{count->frames}, " frames of ", decimal{kept},
                      kept == 1 ? " channel" : " channels", ")"});
}

[[noreturn]] void detail::throw_cut_short(std::string_view name, const file_cut& cut)
{
    constexpr std::string_view lead = cut_short_or_damaged;
    switch (cut.what) {
    case file_cut::kind::inside:
        throw_file_error("reading", name,
                         {lead, "it ends after ", decimal{cut.held}, " of the ",
                          decimal{cut.counted}, " bytes its header counts"});
    case file_cut::kind::before_audio:
        throw_file_error("reading", name,
                         {lead, "it ends after ", decimal{cut.held}, " bytes, before its audio"});
    case file_cut::kind::before_last_page:
        throw_file_error(
            "reading", name,
            {lead, "its stream ends after ", decimal{cut.held}, " bytes without its last page"});
    }
    throw_file_error("reading", name, {lead});
}

namespace {

using detail::block_samples;
using detail::decimal;
using detail::throw_cut_short;
using detail::throw_decoder_out_of_memory;
using detail::throw_file_error;

[[noreturn]] void throw_too_large(const std::string& name, std::uint64_t limit, bool header)
{
    throw_file_error("loading", name,
                     {header ? "its header claims" : "the stream outgrows its header and holds",
                      " more than the decode limit of ", decimal{limit}, " bytes of samples"});
}

struct sndfile_closer
{
    void operator()(SNDFILE* f) const noexcept { sf_close(f); }
};
using sndfile_ptr = std::unique_ptr<SNDFILE, sndfile_closer>;

// Reads up to `frames` frames, keeping the first two channels (one for a
// mono file, r null); returns the frames read.
std::size_t read_frames(SNDFILE* file, sf_count_t channels, float* l, float* r, std::size_t frames,
                        std::vector<float>& block)
{
    std::size_t at = 0;
    if (channels == 1) {
        // Straight into the destination.
        while (at < frames) {
            const auto want = std::min<std::size_t>(frames - at, block_samples);
            const sf_count_t n = sf_readf_float(file, l + at, static_cast<sf_count_t>(want));
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
            if (static_cast<std::size_t>(n) < want)
                break;
        }
        return at;
    }
    const auto per_block =
        static_cast<std::size_t>(std::max<sf_count_t>(1, block_samples / channels));
    block.resize(per_block * static_cast<std::size_t>(channels));
    while (at < frames) {
        const auto want = std::min(frames - at, per_block);
        const sf_count_t n = sf_readf_float(file, block.data(), static_cast<sf_count_t>(want));
        if (n <= 0)
            break;
        const float* in = block.data();
        for (sf_count_t i = 0; i < n; ++i) {
            l[at + static_cast<std::size_t>(i)] = in[i * channels];
            r[at + static_cast<std::size_t>(i)] = in[i * channels + 1];
        }
        at += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < want)
            break;
    }
    return at;
}

void check_read(SNDFILE* file, const std::string& name)
{
    if (sf_error(file) != SF_ERR_NO_ERROR)
        throw_file_error("reading", name, {sf_strerror(file)});
}

// Frames a stream grows by past its first reservation, at the least.
constexpr std::size_t growth_frames = std::size_t{1} << 22;

std::string_view channels_text(std::uint64_t channels)
{
    return channels == 1 ? " channel" : " channels";
}

// Samples whose count the stream gave: all it needs.
[[noreturn]] void throw_out_of_memory(const std::string& name, std::size_t frames,
                                      std::uint64_t channels)
{
    throw_file_error("loading", name,
                     {"out of memory for its samples: ", decimal{frames * channels * sizeof(float)},
                      " bytes (", decimal{frames}, " frames of ", decimal{channels},
                      channels_text(channels), ")"});
}

// Samples of a stream whose length is not known before its end, or that
// outgrew the `claimed` frames its header counts: what was read and the
// growth that would have held more.
[[noreturn]] void throw_out_of_memory_growing(const std::string& name, std::size_t read,
                                              std::size_t more, std::uint64_t channels,
                                              std::optional<std::uint64_t> claimed)
{
    // Pieces of fixed size only: the heap has just failed.
    const decimal counted{claimed.value_or(0)};
    throw_file_error("loading", name,
                     {"out of memory for its samples: at least ",
                      decimal{(read + more) * channels * sizeof(float)}, " bytes (the ",
                      decimal{read}, " frames of ", decimal{channels}, channels_text(channels),
                      " read so far and room for ", decimal{more}, " more; the stream ",
                      claimed ? "outgrew the " : "does not say how long it is)",
                      claimed ? static_cast<std::string_view>(counted) : std::string_view{},
                      claimed ? " frames its header counts)" : ""});
}

// Reads up to n bytes at offset of a file libsndfile could not open.
using read_at_fn = util::function_ref<std::size_t(std::uint64_t, char*, std::size_t)>;

// A source as libsndfile opened it, or failed to.
struct opened_source
{
    SNDFILE* file;
    const SF_INFO& info;
    // errno as the open left it: ENOMEM when an allocation failed in it.
    int open_errno;
    // The file's bytes for a header read of our own.
    read_at_fn read_at;
};

// What a decoder says of its stream before it is read.
struct stream_shape
{
    std::int32_t rate;
    std::uint64_t channels;
    // The frames its header counts; 0 or SF_COUNT_MAX where it does not say.
    std::int64_t frames;
};

// Decodes up to n frames of the first channel into l and of the second into
// r (null for a mono stream); fewer only at the end of the stream.
using read_frames_fn = util::function_ref<std::size_t(float*, float*, std::size_t)>;

// The samples a decode holds, in their final storage, the first `frames` of
// it read.
struct read_samples
{
    persist::array<float>::growing left{0};
    std::optional<persist::array<float>::growing> right;
    std::size_t frames = 0;
};

// The frames a decode may hold: those whose samples stay within the limit,
// one block for a mono file and two for the rest.
struct decode_bound
{
    std::uint64_t limit;
    std::size_t max_frames;
};

// Checked against the header's count before anything is allocated; streams
// of unknown length claim the largest count and are measured as they are
// read.
decode_bound bound_of(const stream_shape& shape, const std::string& name)
{
    const std::uint64_t limit = decode_limit();
    const std::uint64_t kept = shape.channels == 1 ? 1 : 2;
    const auto max_frames = static_cast<std::size_t>(limit / (kept * sizeof(float)));
    if (shape.frames > 0 && shape.frames != SF_COUNT_MAX &&
        static_cast<std::uint64_t>(shape.frames) > max_frames)
        throw_too_large(name, limit, true);
    return {limit, max_frames};
}

// The decoded samples go straight into the buffers' final storage, sized by
// the header's frame count (bounded by the encoded size and the decode
// limit: a hostile header may claim any count). A stream longer than that
// (one that compresses to less than a byte a frame, or of unknown length)
// grows that storage in place, by an eighth or 16 MiB a channel at a time
// (and no further than the header's count while the stream keeps within it),
// so that the peak stays near the result: nothing is copied, and no moment
// holds old and new storage at once. Full storage reads one frame aside to
// learn whether the stream goes on, so a stream that ends there (as one whose
// header counts its frames exactly does) never grows.
void read_all(const stream_shape& shape, const decode_bound& bound, read_frames_fn read,
              const std::string& name, std::uintmax_t encoded_bytes, read_samples& out)
{
    const bool mono = shape.channels == 1;
    const std::uint64_t limit = bound.limit;
    const std::uint64_t kept = mono ? 1 : 2;
    const std::size_t max_frames = bound.max_frames;
    const bool claimed = shape.frames > 0 && shape.frames != SF_COUNT_MAX;
    if (!mono)
        out.right.emplace(0);
    std::size_t& head = out.frames;
    // Storage that cannot be had is the file's error, naming what its
    // samples need: all the header counts, or for a stream that does not
    // say (or outgrows its count) what was read and the growth asked for.
    // The storage stays as it was, and goes with the decode.
    const auto reserve = [&](std::size_t frames) {
        try {
            out.left.reserve(frames);
            if (out.right)
                out.right->reserve(frames);
        } catch (const std::bad_alloc&) {
            if (claimed && head < static_cast<std::uint64_t>(shape.frames))
                throw_out_of_memory(name, static_cast<std::size_t>(shape.frames), kept);
            throw_out_of_memory_growing(
                name, head, frames - head, kept,
                claimed ? std::optional<std::uint64_t>{static_cast<std::uint64_t>(shape.frames)}
                        : std::nullopt);
        }
    };
    reserve(std::min<std::size_t>(detail::decode_reserve(shape.frames, encoded_bytes), max_frames));
    for (;;) {
        const std::size_t room = out.left.capacity() - head;
        const std::size_t n =
            read(out.left.data() + head, mono ? nullptr : out.right->data() + head, room);
        head += n;
        if (n < room)
            break;
        float l = 0.0f;
        float r = 0.0f;
        if (read(&l, mono ? nullptr : &r, 1) == 0)
            break;
        // Full to the limit: one frame more is one too many.
        if (head == max_frames)
            throw_too_large(name, limit, false);
        // Never past the header's count while the stream keeps within it.
        std::size_t grown = head + std::max(growth_frames, head / 8);
        if (claimed && head < static_cast<std::uint64_t>(shape.frames))
            grown = std::min(grown, static_cast<std::size_t>(shape.frames));
        reserve(std::min(max_frames, grown));
        out.left.data()[head] = l;
        if (out.right)
            out.right->data()[head] = r;
        ++head;
    }
}

stereo_buffer finished_buffer(read_samples& samples, std::int32_t rate, const std::string& name)
{
    const std::size_t head = samples.frames;
    try {
        if (!samples.right)
            return make_mono_buffer(std::move(samples.left).finish(head), rate);
        stereo_buffer result;
        result.left = buffer{std::move(samples.left).finish(head), rate};
        result.right = buffer{std::move(*samples.right).finish(head), rate};
        return result;
    } catch (const std::bad_alloc&) {
        // A small result moves to the heap.
        throw_out_of_memory(name, head, samples.right ? 2 : 1);
    }
}

stereo_buffer decode(const opened_source& source, const std::string& name,
                     std::uintmax_t encoded_bytes)
{
    SNDFILE* file = source.file;
    const SF_INFO& info = source.info;
    if (!file) {
        // libsndfile or a codec could not have the memory it opens with
        // (libsndfile says "Internal malloc () failed.", the codecs other
        // things, or nothing that tells).
        if (source.open_errno == ENOMEM)
            throw_decoder_out_of_memory(name,
                                        detail::counted_frames(source.read_at, encoded_bytes));
        const std::string_view reason = sf_strerror(nullptr);
        // Whose reason, for a file cut short, does not say so.
        if (const auto cut = detail::cut_short(source.read_at, encoded_bytes))
            throw_cut_short(name, *cut);
        throw_file_error("loading", name, {reason});
    }
    if (info.channels < 1)
        throw_file_error("loading", name, {"bad number of channels"});
    const auto channels = static_cast<sf_count_t>(info.channels);
    const stream_shape shape{static_cast<std::int32_t>(info.samplerate),
                             static_cast<std::uint64_t>(channels), info.frames};
    const decode_bound bound = bound_of(shape, name);
    // Interleaved frames are read a block at a time.
    std::vector<float> block;
    if (channels > 1) {
        const auto samples = static_cast<std::size_t>(
            std::max<sf_count_t>(1, block_samples / channels) * channels);
        try {
            block.reserve(samples);
        } catch (const std::bad_alloc&) {
            throw_file_error("loading", name,
                             {"out of memory for its reading block: ",
                              decimal{samples * sizeof(float)}, " bytes"});
        }
    }
    // A codec's allocation that fails leaves ENOMEM behind, whatever its
    // reader then reports.
    errno = 0;
    read_samples samples;
    read_all(
        shape, bound,
        [&](float* l, float* r, std::size_t n) {
            return read_frames(file, channels, l, r, n, block);
        },
        name, encoded_bytes, samples);
    const std::size_t head = samples.frames;
    const bool claimed = info.frames > 0 && info.frames != SF_COUNT_MAX;
    const bool short_of_memory = errno == ENOMEM;
    const bool short_of_count = claimed && head < static_cast<std::uint64_t>(info.frames);
    if (short_of_memory && (short_of_count || sf_error(file) != SF_ERR_NO_ERROR))
        throw_decoder_out_of_memory(
            name, detail::header_count{claimed ? static_cast<std::uint64_t>(info.frames) : head,
                                       static_cast<std::uint64_t>(channels)});
    // A FLAC stream counts its frames exactly; libsndfile's reader ends
    // early where the stream does (saying it lost sync, or nothing).
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC && short_of_count)
        throw_file_error("reading", name,
                         {"the file is cut short or damaged: its stream ends after ", decimal{head},
                          " of the ", decimal{static_cast<std::uint64_t>(info.frames)},
                          " frames its header counts"});
    // libsndfile ends a stream cut short where it can no longer read it,
    // with an error that does not say so or none (a Vorbis stream whose
    // pages end inside one decodes nothing): a file that holds audio is
    // never a silent empty one.
    if (sf_error(file) != SF_ERR_NO_ERROR || head == 0)
        if (const auto cut = detail::cut_short(source.read_at, encoded_bytes))
            throw_cut_short(name, *cut);
    check_read(file, name);
    return finished_buffer(samples, shape.rate, name);
}

// A CAF file of ALAC packets, decoded by libavcodec rather than libsndfile
// (detail::alac_reader). `read_at` reads it forward but for one step back,
// to its packets once their table is read.
stereo_buffer decode_alac(detail::read_at_fn read_at, std::uint64_t size, const std::string& name)
{
    detail::alac_reader alac{read_at, size, name};
    const stream_shape shape{alac.sample_rate(), static_cast<std::uint64_t>(alac.channels()),
                             static_cast<std::int64_t>(alac.frames())};
    const decode_bound bound = bound_of(shape, name);
    read_samples samples;
    read_all(
        shape, bound, [&](float* l, float* r, std::size_t n) { return alac.read(l, r, n); }, name,
        size, samples);
    return finished_buffer(samples, shape.rate, name);
}

bool is_opus_rate(int rate)
{
    return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

bool is_mpeg_rate(int rate)
{
    for (int r : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000})
        if (rate == r)
            return true;
    return false;
}

} // namespace

stereo_buffer load_file(const std::string& path)
{
    // Only a regular file: a named pipe would hold the decode until somebody
    // writes to it.
    util::file_descriptor fd;
    try {
        fd = util::open_regular_file(path);
    } catch (const std::exception& e) {
        throw std::runtime_error("error while loading file '" + path + "': " + e.what());
    }
    if (!fd)
        throw std::runtime_error("error while loading file '" + path +
                                 "': " + std::strerror(errno));
    struct stat st;
    const auto size = ::fstat(fd.get(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
    // A header read of our own when libsndfile cannot open the file, which
    // closes the descriptor it is given also when the open fails.
    const util::file_descriptor spare{::dup(fd.get())};
    const auto read_at = [&](std::uint64_t offset, char* out, std::size_t n) -> std::size_t {
        std::size_t done = 0;
        while (spare && done < n) {
            const ssize_t got =
                ::pread(spare.get(), out + done, n - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    };
    if (detail::is_caf_alac(read_at))
        return decode_alac(read_at, size, path);
    SF_INFO info{};
    errno = 0;
    sndfile_ptr file{sf_open_fd(fd.release(), SFM_READ, &info, SF_TRUE)};
    return decode({file.get(), info, errno, read_at}, path, size);
}

stereo_buffer load_file_from_content(const std::string& content, const std::string& name)
{
    detail::memory_reader reader{content};
    SF_VIRTUAL_IO io = detail::memory_reader::callbacks();
    const auto read_at = [&](std::uint64_t offset, char* out, std::size_t n) -> std::size_t {
        if (offset >= content.size())
            return 0;
        return content.copy(out, n, static_cast<std::size_t>(offset));
    };
    if (detail::is_caf_alac(read_at))
        return decode_alac(read_at, content.size(), name);
    SF_INFO info{};
    errno = 0;
    sndfile_ptr file{sf_open_virtual(&io, SFM_READ, &info, &reader)};
    return decode({file.get(), info, errno, read_at}, name, content.size());
}

stereo_buffer load_file_from_archive_entry(util::archive_entry_reader& entry,
                                          const std::string& name)
{
    detail::entry_reader reader{entry};
    // A failed read of the entry is why the decode failed or ended early.
    const auto report_failed_read = [&] {
        if (!reader.failure())
            return;
        try {
            std::rethrow_exception(reader.failure());
        } catch (const std::bad_alloc&) {
            throw_file_error("loading", name, {"out of memory for reading its archive entry"});
        } catch (const std::exception& e) {
            throw_file_error("loading", name, {e.what()});
        }
    };
    stereo_buffer result;
    try {
        SF_VIRTUAL_IO io = detail::entry_reader::callbacks();
        const auto read_at = [&](std::uint64_t offset, char* out, std::size_t n) -> std::size_t {
            try {
                entry.seek(offset);
                return entry.read(out, n);
            } catch (...) {
                return 0;
            }
        };
        // Reads that keep the entry's failure, which is why the decode
        // failed.
        const auto read_kept = [&](std::uint64_t offset, char* out, std::size_t n) -> std::size_t {
            reader.seek(static_cast<sf_count_t>(offset), SEEK_SET);
            const sf_count_t got = reader.read(out, static_cast<sf_count_t>(n));
            return got > 0 ? static_cast<std::size_t>(got) : 0;
        };
        if (detail::is_caf_alac(read_kept)) {
            result = decode_alac(read_kept, entry.size(), name);
        } else {
            reader.seek(0, SEEK_SET);
            SF_INFO info{};
            errno = 0;
            sndfile_ptr file{sf_open_virtual(&io, SFM_READ, &info, &reader)};
            const int open_errno = errno;
            result = decode({file.get(), info, open_errno, read_at}, name, entry.size());
        }
    } catch (const std::runtime_error&) {
        report_failed_read();
        throw;
    }
    report_failed_read();
    // What the decoder left unread is read too: the archive's checks of the
    // entry's checksum and length cover all of it.
    try {
        entry.finish();
    } catch (const std::exception& e) {
        throw_file_error("loading", name, {e.what()});
    }
    return result;
}

std::uint64_t decode_limit() noexcept
{
    return decode_limit_bytes.load(std::memory_order_relaxed);
}

void set_decode_limit(std::uint64_t bytes) noexcept
{
    decode_limit_bytes.store(bytes, std::memory_order_relaxed);
}

buffer resample(buffer b, int sample_rate)
{
    if (sample_rate == 0 || sample_rate == b.sample_rate)
        return b;
    const auto frames = static_cast<long>(b.samples.size());
    if (frames == 0)
        return buffer{{}, sample_rate};
    const double ratio = static_cast<double>(sample_rate) / static_cast<double>(b.sample_rate);
    const auto capacity = static_cast<long>(std::ceil(static_cast<double>(frames) * ratio)) + 1;
    std::vector<float> out(static_cast<std::size_t>(std::max(capacity, 1L)));
    SRC_DATA data{};
    data.data_in = b.samples.data();
    data.input_frames = frames;
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size());
    data.src_ratio = ratio;
    data.end_of_input = 1;
    if (int err = src_simple(&data, SRC_SINC_BEST_QUALITY, 1))
        throw std::runtime_error(std::string("sample rate converter error: ") + src_strerror(err));
    if (data.input_frames_used != frames)
        throw std::runtime_error("sample rate conversion should use all frames!");
    return buffer{persist::array<float>(out.begin(), out.begin() + data.output_frames_gen),
                  sample_rate};
}

stereo_buffer resample(stereo_buffer b, int sample_rate)
{
    if (sample_rate == 0 || sample_rate == b.left.sample_rate)
        return b;
    if (b.is_mono()) {
        auto converted = resample(b.left, sample_rate);
        return stereo_buffer{converted, converted};
    }
    return stereo_buffer{resample(b.left, sample_rate), resample(b.right, sample_rate)};
}

stereo_buffer load_file_native(const std::string&)
{
    throw std::runtime_error("load_file_native is not implemented for the current platform");
}

stereo_buffer load_file_from_bundle_native(const std::string&, const std::string&)
{
    throw std::runtime_error(
        "load_file_from_bundle_native is not implemented for the current platform");
}

namespace detail {

std::size_t decode_reserve(std::int64_t frames, std::uintmax_t encoded_bytes)
{
    if (frames <= 0)
        return 0;
    return static_cast<std::size_t>(
        std::min<std::uintmax_t>(static_cast<std::uintmax_t>(frames), encoded_bytes));
}

int get_sndfile_format(std::string name, int bit_depth)
{
    if (!name.empty() && name.front() == '.')
        name.insert(name.begin(), 'x');
    std::string ext = std::filesystem::path(name).extension().string();
    const std::locale loc;
    for (char& c : ext)
        c = std::tolower(c, loc);

    auto pcm = [&](int major) {
        switch (bit_depth) {
        case 16:
            return major | SF_FORMAT_PCM_16;
        case 24:
            return major | SF_FORMAT_PCM_24;
        case 32:
            return major | SF_FORMAT_PCM_32;
        }
        throw std::runtime_error("invalid bit depth: " + std::to_string(bit_depth));
    };
    if (ext == ".ogg")
        return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    if (ext == ".opus")
        return SF_FORMAT_OGG | SF_FORMAT_OPUS;
    if (ext == ".mp3")
        return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    if (ext == ".alac" || ext == ".caf") {
        switch (bit_depth) {
        case 16:
            return SF_FORMAT_CAF | SF_FORMAT_ALAC_16;
        case 20:
            return SF_FORMAT_CAF | SF_FORMAT_ALAC_20;
        case 24:
            return SF_FORMAT_CAF | SF_FORMAT_ALAC_24;
        case 32:
            return SF_FORMAT_CAF | SF_FORMAT_ALAC_32;
        }
        throw std::runtime_error("invalid bit depth: " + std::to_string(bit_depth));
    }
    if (ext == ".wav")
        return pcm(SF_FORMAT_WAV);
    if (ext == ".aiff")
        return pcm(SF_FORMAT_AIFF);
    if (ext == ".flac")
        return pcm(SF_FORMAT_FLAC);
    throw std::runtime_error("unknown extension: " + ext);
}

bool is_lossy_sndfile_format(int format)
{
    return format == (SF_FORMAT_OGG | SF_FORMAT_VORBIS) ||
           format == (SF_FORMAT_OGG | SF_FORMAT_OPUS) ||
           format == (SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
}

void check_writable_depth(int format)
{
    const int major = format & SF_FORMAT_TYPEMASK;
    const int sub = format & SF_FORMAT_SUBMASK;
    if (major == SF_FORMAT_FLAC && sub == SF_FORMAT_PCM_32)
        throw std::runtime_error("cannot write FLAC with 32-bit samples: use 16 or 24 bits");
    // libavcodec's encoder takes 16 and 24 bits only, libsndfile's stores
    // wrong samples.
    if (major == SF_FORMAT_CAF && (sub == SF_FORMAT_ALAC_20 || sub == SF_FORMAT_ALAC_32))
        throw std::runtime_error(std::string("cannot write ALAC with ") +
                                 (sub == SF_FORMAT_ALAC_20 ? "20" : "32") +
                                 "-bit samples exactly: no encoder here stores them; use 16 or "
                                 "24 bits");
}

void check_writable_sndfile_format(int format, int sample_rate, int channels)
{
    const int major = format & SF_FORMAT_TYPEMASK;
    const int sub = format & SF_FORMAT_SUBMASK;
    check_writable_depth(format);
    if (major == SF_FORMAT_CAF && (sub == SF_FORMAT_ALAC_16 || sub == SF_FORMAT_ALAC_24) &&
        channels > alac_max_channels)
        throw std::runtime_error("cannot write ALAC with " + std::to_string(channels) +
                                 " channels: use at most " + std::to_string(alac_max_channels));
    if (major == SF_FORMAT_OGG && sub == SF_FORMAT_OPUS && !is_opus_rate(sample_rate))
        throw std::runtime_error("cannot write Ogg Opus at " + std::to_string(sample_rate) +
                                 " Hz: use 8000, 12000, 16000, 24000 or 48000 Hz");
    if (major == SF_FORMAT_MPEG && !is_mpeg_rate(sample_rate))
        throw std::runtime_error("cannot write MPEG layer III at " + std::to_string(sample_rate) +
                                 " Hz: use 8000, 11025, 12000, 16000, 22050, 24000, 32000, "
                                 "44100 or 48000 Hz");
    // The Vorbis encoder opens above this rate but then takes no samples.
    if (major == SF_FORMAT_OGG && sub == SF_FORMAT_VORBIS && sample_rate > 192000)
        throw std::runtime_error("cannot write Ogg Vorbis at " + std::to_string(sample_rate) +
                                 " Hz: use at most 192000 Hz");
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = channels;
    info.format = format;
    if (sample_rate <= 0 || !sf_format_check(&info))
        throw std::runtime_error("cannot write this format at " + std::to_string(sample_rate) +
                                 " Hz with " + std::to_string(channels) + " channels");
}

} // namespace detail
} // namespace osr::audio

namespace osr::model {

std::vector<audio::frames_t> detect_onsets(const audio::stereo_buffer&, audio::frames_t,
                                           audio::frames_t)
{
    throw std::runtime_error("onset_detection: python not enabled!");
}

} // namespace osr::model
