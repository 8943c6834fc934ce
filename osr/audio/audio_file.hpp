#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "osr/audio/buffer.hpp"
#include "osr/audio/frames.hpp"
#include "osr/audio/settings.hpp"
#include "osr/util/function_ref.hpp"

namespace osr::util {
class archive_entry_reader;
}

namespace osr::audio {

// Decodes any file libsndfile reads, CAF/ALAC through libavcodec's decoder
// (detail::alac_reader), keeping its rate and its first two channels (a mono
// file becomes one block shared by both). Throws
// std::runtime_error naming the path, also when the decoded samples would
// pass decode_limit(): checked against the frame count of the header before
// anything is allocated, and again as a stream that outgrows its header is
// read, and when the memory for its samples cannot be had (naming the bytes
// they need: all the header counts, or for a stream that does not say how
// long it is, what was read and the growth that would have held more; what
// the decode held goes with it), for a FLAC stream that stops short of the
// frames its header counts (libFLAC failing, as for want of memory, or a
// file cut short), and for a file of any format that ends before what its
// headers count where libsndfile cannot open it, fails reading it or finds
// no audio in it (a file cut short decodes the audio it holds, or says it
// is cut short; it is never an empty decode), and for a CAF/ALAC file cut
// short before its packets end or whose packet table, magic cookie or
// description lies. A decoder short of memory
// names the bytes the file's samples need where its headers count them.
// An error whose text finds no room on the heap keeps a
// shortened text of fixed size. The samples go straight
// into the result's own storage, which a stream longer than its size let the
// decode reserve (one that compresses to less than a byte a frame, or of
// unknown length) grows in place: the peak stays near the result, and a
// stream that ends where its storage does takes none more.
stereo_buffer load_file(const std::string& path);

// The same over a whole encoded file in memory; messages call it `name`
// ("<content>" unless given, such as a bundle entry's path).
stereo_buffer load_file_from_content(const std::string& content,
                                     const std::string& name = "<content>");

// The same over one entry of an archive read as a stream
// (util::open_archive_entry): the entry is never held whole, so that it
// decodes within the bound a file on disk does; messages call it `name`
// (a bundle's "bundle:" path). Throws std::runtime_error naming it, also
// for the archive's own failures as the entry is read (a checksum that does
// not match, data longer or shorter than declared), checked over all of the
// entry's data.
stereo_buffer load_file_from_archive_entry(util::archive_entry_reader& entry,
                                          const std::string& name);

// Bytes of decoded 32-bit samples one decode may produce (a mono block counts
// once); 2 GiB unless set. A process-wide setting, safe to change from any
// thread; decodes already running keep the limit they started with.
inline constexpr std::uint64_t default_decode_limit = std::uint64_t{2} << 30;
std::uint64_t decode_limit() noexcept;
void set_decode_limit(std::uint64_t bytes) noexcept;

namespace detail {
class descriptor_writer;
class alac_file;
}

// A sound file open for writing from floats: every file the library writes
// is opened through it. An integer encode (PCM, FLAC, ALAC) writes x as
// x * 2^(b-1) rounded to the nearest integer and clipped to
// [-2^(b-1), 2^(b-1) - 1], so that a b-bit source read as libsndfile reads
// it (n / 2^(b-1)) writes back bit for bit: -1.0 writes -2^(b-1), 1.0 and
// above 2^(b-1) - 1. A sample that is not finite writes 0 in every
// encoding; float encodes keep every finite value, the lossy coders are
// given at most full scale. ALAC is encoded by libavcodec into a CAF file
// framed here, at 16 or 24 bits and up to 8 channels: it has no SNDFILE
// behind it, and error(), error_text() and command() stand for libsndfile's
// calls on the file. A regular file is written through a descriptor that
// sees every write fail, also while the file closes.
class sound_file_writer
{
public:
    sound_file_writer() noexcept;
    sound_file_writer(sound_file_writer&& other) noexcept;
    sound_file_writer& operator=(sound_file_writer&& other) noexcept;
    ~sound_file_writer();

    // The file at `path`, created or truncated.
    static sound_file_writer open(const std::string& path, SF_INFO& info);
    // An open descriptor, closed with the file (also when the open fails).
    static sound_file_writer open(int fd, SF_INFO& info);
    // Over libsndfile's virtual I/O, `user` being its handle.
    static sound_file_writer open(SF_VIRTUAL_IO& io, void* user, SF_INFO& info);

    // False when the open failed, and open_error() says why.
    explicit operator bool() const noexcept { return file_ != nullptr || alac_ != nullptr; }
    const std::string& open_error() const noexcept { return open_error_; }

    // sf_error of the file, or for ALAC SF_ERR_SYSTEM once it failed.
    int error() const noexcept;
    // sf_strerror of the file, or what the ALAC encoder met.
    std::string error_text() const;
    // sf_command on the file; 0 for ALAC, which takes none.
    int command(int command, void* data, int size) noexcept;

    // The descriptor of a regular file being written, or -1.
    int descriptor() const noexcept;

    // Writes `frames` interleaved frames, converting them first (float
    // and lossy encodes in place). Returns the frames written; a short
    // count, or error(), is a failure that write_error() explains.
    sf_count_t write(float* interleaved, sf_count_t frames) noexcept;

    // Why the last write (or close) failed: the system's reason where it
    // has one (libsndfile's FLAC and Ogg encoders hide a full disk behind
    // codes of their own), else the encoder's.
    std::string write_error() const;

    // Flushes libsndfile's header and the system's copy of a file on disk.
    void sync() noexcept;

    // Closes the file (the encoder completes it); 0 when everything was
    // written, also what the encoder wrote while closing, else non-zero and
    // write_error() says why.
    int close() noexcept;

    // Samples converted to integers at a time.
    static constexpr std::size_t integer_block_samples = 8192;

private:
    struct closer
    {
        void operator()(SNDFILE* f) const noexcept { sf_close(f); }
    };

    void open_virtual(SF_VIRTUAL_IO& io, void* user, SF_INFO& info) noexcept;
    void opened(SNDFILE* file, const SF_INFO& info) noexcept;

    // Declared first: the encoders write through it until the file closes.
    std::unique_ptr<detail::descriptor_writer> disk_;
    std::unique_ptr<SNDFILE, closer> file_;
    std::unique_ptr<detail::alac_file> alac_;
    std::string open_error_;
    std::string encoder_error_;
    std::vector<int> ints_;
    int channels_ = 0;
    int path_ = 0; // how the samples reach the encoder (audio_file_encode.cpp)
    int bits_ = 0; // of an integer encoding
    int write_errno_ = 0;
    bool close_failed_ = false;
};

// Encodes a buffer as the format that the settings' `device` names by its
// extension, at the settings' rate (0 keeps the buffer's) and bit depth;
// returns the whole file. Throws std::runtime_error, also for a format this
// libsndfile cannot write in that configuration and for a stereo buffer whose
// channels differ in length; a failed write names the file as `name`.
std::string save_file_content(const stereo_buffer& buffer, const settings& s,
                              const std::string& name = "<content>");

// The same straight into the file at `path`, created or truncated, without
// the whole file in memory. Throws std::runtime_error naming the file as
// `name` (the path unless given) with the system's reason; a failed write
// may leave part of a file there.
void save_file(const stereo_buffer& buffer, const settings& s, const std::string& path);
void save_file(const stereo_buffer& buffer, const settings& s, const std::string& path,
               const std::string& name);

// The same for a recording's growing channels, read from the chunks they
// are held in, a block at a time: no second copy of them is made. Written at
// the buffer's rate (a settings rate other than 0 or that one throws
// std::invalid_argument); two empty channels make a file of one.
void save_file(const recording_stereo_buffer& buffer, const settings& s, const std::string& path);
void save_file(const recording_stereo_buffer& buffer, const settings& s, const std::string& path,
               const std::string& name);

// Sample-rate conversion with the best sinc converter; a rate of 0 or the
// buffer's own returns it unchanged, and a shared mono block stays shared.
stereo_buffer resample(stereo_buffer buffer, int sample_rate);
buffer resample(buffer b, int sample_rate);

// Placeholders for a platform decoder; on this platform they always throw.
stereo_buffer load_file_native(const std::string& path);
stereo_buffer load_file_from_bundle_native(const std::string& bundle, const std::string& path);

namespace detail {

// The libsndfile format for an extension, file name or path and a bit depth.
// Throws std::runtime_error "unknown extension: ..." or "invalid bit depth: ...".
int get_sndfile_format(std::string name, int bit_depth);

// True for Ogg Vorbis, Ogg Opus and MPEG layer III.
bool is_lossy_sndfile_format(int format);

// Throws std::runtime_error for a bit depth that the format's encoder
// cannot write exactly (FLAC at 32 bits, ALAC at 20 or 32), whatever the
// rate and channels.
void check_writable_depth(int format);

// Throws std::runtime_error with a readable reason when the format cannot
// be written with that rate and channel count (ALAC: at 20 or 32 bits, or
// with more than 8 channels). Call it before creating or truncating a
// target file.
void check_writable_sndfile_format(int format, int sample_rate, int channels);

// Floats as an integer encode of `bits` bits writes them (see
// sound_file_writer), in the top bits of 32 as libsndfile's int writes take
// them.
void to_integers(const float* in, int* out, std::size_t n, int bits) noexcept;

// Frames to reserve per channel for a decode: a hostile header may claim any
// count, so no more than the encoded size in bytes; files that compress
// better grow past it.
std::size_t decode_reserve(std::int64_t frames, std::uintmax_t encoded_bytes);

// The frames and channels a file counts, read without libsndfile for a
// decode that libsndfile could not open (short of memory): FLAC's stream
// information, the sample data of a WAV or an AIFF, a CAF's packet table or
// its data, an Ogg Vorbis or Opus stream's first audio page and the granule
// position of its last page (sought in the file's last ogg_tail_window
// bytes), an MP3's Xing or Info tag. libsndfile's own count where it has
// one, or nothing: for a format or a file it cannot tell (an MP3 without
// such a tag, whose length libsndfile only estimates). `read_at(offset, out,
// n)` copies up to n bytes of the file of `size` bytes from offset on and
// returns how many; reads are of at most read_block_size bytes, chunk
// headers walked by their sizes.
struct header_count
{
    std::uint64_t frames;
    std::uint64_t channels;
};
std::optional<header_count>
counted_frames(util::function_ref<std::size_t(std::uint64_t, char*, std::size_t)> read_at,
               std::uint64_t size);

// Where a file ends before what its own headers count, for a decode that
// libsndfile could not open or that found no audio: libsndfile's reasons do
// not say (a CAF or an Ogg stream cut short is "malformed", a cut Vorbis
// stream decodes nothing). Nothing for a file whose headers fit in it, or a
// format this reader does not know.
struct file_cut
{
    enum class kind
    {
        inside,           // a header counts `counted` bytes, past the end
        before_audio,     // it ends where its headers do, before its audio
        before_last_page, // an Ogg stream whose last page does not end it
    };
    kind what;
    std::uint64_t held;    // bytes in the file
    std::uint64_t counted; // for `inside`
};
std::optional<file_cut>
cut_short(util::function_ref<std::size_t(std::uint64_t, char*, std::size_t)> read_at,
          std::uint64_t size);

// The fixed buffers those reads go through.
inline constexpr std::size_t read_block_size = 4096;      // the file, read forward
inline constexpr std::uint64_t ogg_tail_window = 65536;    // where the last page is sought
inline constexpr int ogg_max_header_pages = 64;            // pages of Ogg headers walked
inline constexpr std::size_t ogg_ident_size = 30;          // of an identification header
inline constexpr std::size_t vorbis_setup_tail = 330;      // the end of a setup header: 64 modes
inline constexpr std::size_t mpeg_tag_bytes = 180;         // of a first frame: Xing and LAME

} // namespace detail
} // namespace osr::audio

namespace osr::model {

// Placeholder for onset detection; always throws std::runtime_error.
std::vector<audio::frames_t> detect_onsets(const audio::stereo_buffer& buffer,
                                           audio::frames_t window, audio::frames_t hop);

} // namespace osr::model
