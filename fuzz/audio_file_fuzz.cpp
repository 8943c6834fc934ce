// Reads arbitrary bytes as an audio file from memory, and the same bytes as
// a stored and as a deflated entry of a ZIP archive read as a stream: any
// outcome but a std::runtime_error or a buffer is a fault, and so is an
// entry that decodes otherwise than the same bytes in memory. The header
// read that counts a file's frames, for a decoder out of memory, reads them
// too: a count it gives is of at least one frame and one channel. So does
// the read that finds where a file is cut short: a cut it finds counts more
// bytes than the file holds.

#include "osr/audio/audio_file.hpp"
#include "osr/util/archive.hpp"

#include <zip.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

// The bytes as the only entry, "a", of an archive made in memory.
std::string zipped(const std::string& bytes, bool stored)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(out);
    zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
    zip_source_t* in = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    const zip_int64_t index = zip_file_add(archive, "a", in, 0);
    if (index < 0 || (stored && zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                                         ZIP_CM_STORE, 0) != 0) ||
        zip_close(archive) != 0)
        std::abort();
    zip_stat_t st;
    std::string result;
    if (zip_source_stat(out, &st) != 0 || zip_source_open(out) != 0)
        std::abort();
    result.resize(static_cast<std::size_t>(st.size));
    if (zip_source_read(out, result.data(), result.size()) != static_cast<zip_int64_t>(st.size))
        std::abort();
    zip_source_close(out);
    zip_source_free(out);
    zip_error_fini(&error);
    return result;
}

template <class Decode> std::optional<osr::audio::stereo_buffer> decoded(Decode decode)
{
    try {
        auto b = decode();
        if (b.right.samples.size() < b.left.samples.size() ||
            b.left.sample_rate != b.right.sample_rate)
            std::abort();
        return b;
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A valid input of 64 KiB may decode to more than a gigabyte within the
    // default limit (FLAC of silence); with the sanitizers' own memory that
    // passes what the fuzzer may hold. Under this limit such an input ends
    // with its clear error, its peak well inside -rss_limit_mb.
    osr::audio::set_decode_limit(std::uint64_t{256} << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string content(reinterpret_cast<const char*>(data), size);
    const auto read_at = [&](std::uint64_t at, char* out, std::size_t n) -> std::size_t {
        if (at >= size)
            return 0;
        n = std::min<std::size_t>(n, size - static_cast<std::size_t>(at));
        std::memcpy(out, data + at, n);
        return n;
    };
    const auto count = osr::audio::detail::counted_frames(read_at, size);
    if (count &&
        (count->frames == 0 || count->channels == 0 || count->frames > (std::uint64_t{1} << 56)))
        std::abort();
    const auto cut = osr::audio::detail::cut_short(read_at, size);
    if (cut && (cut->held != size ||
                (cut->what == osr::audio::detail::file_cut::kind::inside && cut->counted <= size)))
        std::abort();
    const auto in_memory = decoded([&] { return osr::audio::load_file_from_content(content); });
    for (const bool stored : {true, false}) {
        const std::string archive = zipped(content, stored);
        const auto from_entry = decoded([&] {
            auto entry = osr::util::open_archive_buffer_entry(archive, "a");
            return osr::audio::load_file_from_archive_entry(entry, "a");
        });
        if (in_memory.has_value() != from_entry.has_value())
            std::abort();
        if (in_memory && !(in_memory->left.samples == from_entry->left.samples &&
                           in_memory->right.samples == from_entry->right.samples &&
                           in_memory->left.sample_rate == from_entry->left.sample_rate &&
                           in_memory->is_mono() == from_entry->is_mono()))
            std::abort();
    }
    return 0;
}
