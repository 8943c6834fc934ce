#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "osr/audio/buffer.hpp"
#include "osr/audio/frames.hpp"
#include "osr/audio/settings.hpp"

namespace osr::util {
class archive_entry_reader;
}

namespace osr::audio {

// Decodes any file libsndfile reads, keeping its rate and its first two
// channels (a mono file becomes one block shared by both). Throws
// std::runtime_error naming the path, also when the decoded samples would
// pass decode_limit(): checked against the frame count of the header before
// anything is allocated, and again as a stream that outgrows its header is
// read, and when the memory for its samples cannot be had (naming the bytes
// they need: all the header counts, or for a stream that does not say how
// long it is, what was read and the growth that would have held more; what
// the decode held goes with it), and for a FLAC stream that stops short of
// the frames its header counts (libFLAC failing, as for want of memory, or a
// file cut short). An error whose text finds no room on the heap keeps a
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

// Encodes a buffer as the format that the settings' `device` names by its
// extension, at the settings' rate (0 keeps the buffer's) and bit depth;
// returns the whole file. Throws std::runtime_error, also for a format this
// libsndfile cannot write in that configuration and for a stereo buffer whose
// channels differ in length.
std::string save_file_content(const stereo_buffer& buffer, const settings& s);

// The same straight into the file at `path`, created or truncated, without
// the whole file in memory; the samples are read where they are. Throws
// std::runtime_error naming the path; a failed write may leave part of a
// file there.
void save_file(const stereo_buffer& buffer, const settings& s, const std::string& path);

// The same for a recording's growing channels, read from the chunks they
// are held in, a block at a time: no second copy of them is made. Written at
// the buffer's rate (a settings rate other than 0 or that one throws
// std::invalid_argument); two empty channels make a file of one.
void save_file(const recording_stereo_buffer& buffer, const settings& s, const std::string& path);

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

// Throws std::runtime_error with a readable reason when this libsndfile
// cannot write the format with that rate and channel count. Call it before
// creating or truncating a target file.
void check_writable_sndfile_format(int format, int sample_rate, int channels);

// Frames to reserve per channel for a decode: a hostile header may claim any
// count, so no more than the encoded size in bytes; files that compress
// better grow past it.
std::size_t decode_reserve(std::int64_t frames, std::uintmax_t encoded_bytes);

} // namespace detail
} // namespace osr::audio

namespace osr::model {

// Placeholder for onset detection; always throws std::runtime_error.
std::vector<audio::frames_t> detect_onsets(const audio::stereo_buffer& buffer,
                                           audio::frames_t window, audio::frames_t hop);

} // namespace osr::model
