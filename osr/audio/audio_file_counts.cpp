// Header reads of our own, for decodes that libsndfile could not open or
// that found no audio: the frames a file counts, and where a file ends
// before what its headers count. Every read is of a fixed, small size, so
// that they run where the heap has just failed.

#include "osr/audio/audio_file.hpp"
#include "osr/util/archive.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <optional>

namespace osr::audio::detail {

namespace {

using read_at_fn = util::function_ref<std::size_t(std::uint64_t, char*, std::size_t)>;

std::uint64_t big_endian(const unsigned char* p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | p[i];
    return v;
}

std::uint64_t little_endian(const unsigned char* p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Chunks walked past before a header gives up.
constexpr int max_chunks = 64;

// Exactly n bytes at offset, or false.
bool read_exactly(read_at_fn read_at, std::uint64_t offset, unsigned char* out, std::size_t n)
{
    return read_at(offset, reinterpret_cast<char*>(out), n) == n;
}

std::optional<header_count> counted(std::uint64_t frames, std::uint64_t channels)
{
    // Past 2^56 frames a count is no file's, and its bytes would not be told.
    if (frames == 0 || channels == 0 || frames > (std::uint64_t{1} << 56))
        return std::nullopt;
    return header_count{frames, channels};
}

std::optional<header_count> flac_count(read_at_fn read_at)
{
    // "fLaC", then the stream information block first of all.
    unsigned char b[26];
    if (!read_exactly(read_at, 0, b, sizeof b) || (b[4] & 0x7f) != 0)
        return std::nullopt;
    const std::uint64_t channels = ((b[20] >> 1) & 7u) + 1;
    const std::uint64_t frames = (std::uint64_t{b[21] & 0x0fu} << 32) | big_endian(b + 22, 4);
    return counted(frames, channels);
}

std::optional<header_count> wav_count(read_at_fn read_at)
{
    std::uint64_t at = 12;
    std::uint64_t block_align = 0;
    std::uint64_t channels = 0;
    for (int i = 0; i < max_chunks; ++i) {
        unsigned char h[8];
        if (!read_exactly(read_at, at, h, sizeof h))
            return std::nullopt;
        const std::uint64_t size = little_endian(h + 4, 4);
        if (std::memcmp(h, "fmt ", 4) == 0) {
            unsigned char f[14];
            if (!read_exactly(read_at, at + 8, f, sizeof f))
                return std::nullopt;
            channels = little_endian(f + 2, 2);
            block_align = little_endian(f + 12, 2);
        } else if (std::memcmp(h, "data", 4) == 0) {
            if (block_align == 0)
                return std::nullopt;
            return counted(size / block_align, channels);
        }
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

std::optional<header_count> aiff_count(read_at_fn read_at)
{
    std::uint64_t at = 12;
    for (int i = 0; i < max_chunks; ++i) {
        unsigned char h[8];
        if (!read_exactly(read_at, at, h, sizeof h))
            return std::nullopt;
        const std::uint64_t size = big_endian(h + 4, 4);
        if (std::memcmp(h, "COMM", 4) == 0) {
            unsigned char c[6];
            if (!read_exactly(read_at, at + 8, c, sizeof c))
                return std::nullopt;
            return counted(big_endian(c + 2, 4), big_endian(c, 2));
        }
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

std::optional<header_count> caf_count(read_at_fn read_at)
{
    std::uint64_t at = 8;
    std::uint64_t channels = 0;
    std::uint64_t bytes_per_packet = 0;
    std::uint64_t frames_per_packet = 0;
    std::optional<std::uint64_t> pcm_frames;
    for (int i = 0; i < max_chunks; ++i) {
        unsigned char h[12];
        if (!read_exactly(read_at, at, h, sizeof h))
            break;
        const std::uint64_t size = big_endian(h + 4, 8);
        if (std::memcmp(h, "desc", 4) == 0) {
            unsigned char d[28];
            if (!read_exactly(read_at, at + 12, d, sizeof d))
                return std::nullopt;
            bytes_per_packet = big_endian(d + 16, 4);
            frames_per_packet = big_endian(d + 20, 4);
            channels = big_endian(d + 24, 4);
        } else if (std::memcmp(h, "pakt", 4) == 0) {
            unsigned char p[16];
            if (!read_exactly(read_at, at + 12, p, sizeof p))
                return std::nullopt;
            return counted(big_endian(p + 8, 8), channels);
        } else if (std::memcmp(h, "data", 4) == 0) {
            // A size of -1 runs to the end: no count there. Packets of
            // varying size are counted by a packet table, which may follow.
            std::uint64_t frames = 0;
            if (size == ~std::uint64_t{0} || size < 4)
                return std::nullopt;
            if (bytes_per_packet != 0) {
                if (__builtin_mul_overflow((size - 4) / bytes_per_packet, frames_per_packet,
                                           &frames))
                    return std::nullopt;
                pcm_frames = frames;
            }
        }
        if (size > (std::uint64_t{1} << 62) || __builtin_add_overflow(at, 12 + size, &at))
            break;
    }
    if (pcm_frames)
        return counted(*pcm_frames, channels);
    return std::nullopt;
}

// --- Ogg -----------------------------------------------------------------
//
// A page is its fixed header, its table of segment sizes and its body, and
// carries a checksum of all three: libsndfile (through libogg) takes only
// pages whose checksum holds, finding the next after any bytes that are
// not one, and so do these reads.

// A file read forward through one fixed block, as its pages come: an
// archive entry read back past what its reader keeps is partly read again.
class forward_bytes
{
public:
    forward_bytes(read_at_fn read_at, std::uint64_t size) noexcept : read_at_(read_at), size_(size)
    {
    }

    std::uint64_t size() const noexcept { return size_; }

    // The bytes from offset on that the block holds, at least `least` of
    // them where the file has that many (the block is filled from offset
    // when it does not hold them); n is 0 at the end of the file.
    const unsigned char* view(std::uint64_t offset, std::size_t least, std::size_t& n)
    {
        n = 0;
        if (offset >= size_)
            return block_;
        const std::uint64_t left = size_ - offset;
        if (offset < start_ || offset - start_ >= held_ ||
            held_ - (offset - start_) < std::min<std::uint64_t>(least, left)) {
            start_ = offset;
            held_ =
                read_at_(offset, reinterpret_cast<char*>(block_),
                         static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block_, left)));
        }
        const std::uint64_t from = offset - start_;
        if (from >= held_)
            return block_;
        n = held_ - static_cast<std::size_t>(from);
        return block_ + from;
    }

    // Up to n bytes from offset on, fewer only where the file ends.
    std::size_t get(std::uint64_t offset, unsigned char* out, std::size_t n)
    {
        std::size_t done = 0;
        while (done < n) {
            std::size_t held = 0;
            const unsigned char* p = view(offset + done, 1, held);
            if (held == 0)
                break;
            const std::size_t k = std::min(n - done, held);
            std::memcpy(out + done, p, k);
            done += k;
        }
        return done;
    }

private:
    read_at_fn read_at_;
    std::uint64_t size_;
    std::uint64_t start_ = 0;
    std::size_t held_ = 0;
    unsigned char block_[read_block_size];
};

constexpr std::array<std::uint32_t, 256> ogg_crc_table = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int k = 0; k < 8; ++k)
            r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04c11db7u : r << 1;
        table[i] = r;
    }
    return table;
}();

std::uint32_t ogg_crc(std::uint32_t crc, const unsigned char* p, std::size_t n) noexcept
{
    for (std::size_t i = 0; i < n; ++i)
        crc = (crc << 8) ^ ogg_crc_table[((crc >> 24) ^ p[i]) & 0xffu];
    return crc;
}

constexpr std::size_t ogg_fixed_header = 27;
constexpr std::uint8_t ogg_continued = 0x01;
constexpr std::uint8_t ogg_first = 0x02;
constexpr std::uint8_t ogg_last = 0x04;
constexpr std::uint64_t no_granule = ~std::uint64_t{0};

struct ogg_page
{
    std::uint64_t offset = 0;
    std::uint64_t body = 0;
    // One past its last byte; for a page that runs past the end of the
    // file, as far as the bytes it has tell.
    std::uint64_t end = 0;
    std::uint8_t version = 0;
    std::uint8_t flags = 0;
    std::uint64_t granule = 0;
    std::uint32_t serial = 0;
    unsigned segments = 0;
    unsigned char lacing[255] = {};
};

enum class page_read
{
    whole,
    past_end, // the page goes on past the end of the file
    not_a_page,
};

page_read read_ogg_page(forward_bytes& bytes, std::uint64_t offset, ogg_page& page)
{
    page.offset = offset;
    page.end = offset + ogg_fixed_header;
    unsigned char head[ogg_fixed_header];
    const std::size_t got = bytes.get(offset, head, sizeof head);
    if (got < 4) {
        // The file ends inside a capture pattern: a page cut short.
        const bool cut = got == bytes.size() - offset && std::memcmp(head, "OggS", got) == 0;
        return cut ? page_read::past_end : page_read::not_a_page;
    }
    if (std::memcmp(head, "OggS", 4) != 0)
        return page_read::not_a_page;
    if (got < sizeof head)
        return page_read::past_end;
    page.version = head[4];
    page.flags = head[5];
    page.granule = little_endian(head + 6, 8);
    page.serial = static_cast<std::uint32_t>(little_endian(head + 14, 4));
    page.segments = head[26];
    page.body = offset + ogg_fixed_header + page.segments;
    if (bytes.get(offset + ogg_fixed_header, page.lacing, page.segments) < page.segments) {
        page.end = page.body;
        return page_read::past_end;
    }
    std::uint64_t body_size = 0;
    for (unsigned i = 0; i < page.segments; ++i)
        body_size += page.lacing[i];
    page.end = page.body + body_size;
    if (page.end > bytes.size())
        return page_read::past_end;
    const auto stored = static_cast<std::uint32_t>(little_endian(head + 22, 4));
    std::memset(head + 22, 0, 4);
    std::uint32_t crc = ogg_crc(0, head, sizeof head);
    crc = ogg_crc(crc, page.lacing, page.segments);
    for (std::uint64_t at = page.body; at < page.end;) {
        std::size_t held = 0;
        const unsigned char* p = bytes.view(at, 1, held);
        if (held == 0)
            return page_read::past_end;
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(held, page.end - at));
        crc = ogg_crc(crc, p, k);
        at += k;
    }
    return crc == stored ? page_read::whole : page_read::not_a_page;
}

// The next offset at or after `from` where "OggS" begins, or where the
// file's last bytes begin it; nothing when the rest holds neither.
std::optional<std::uint64_t> next_capture(forward_bytes& bytes, std::uint64_t from)
{
    for (std::uint64_t at = from; at < bytes.size();) {
        std::size_t held = 0;
        const unsigned char* p = bytes.view(at, 4, held);
        if (held == 0)
            return std::nullopt;
        const bool file_ends = at + held == bytes.size();
        std::size_t i = 0;
        for (; i < held; ++i) {
            const std::size_t k = std::min<std::size_t>(4, held - i);
            if (k < 4 && !file_ends)
                break; // may straddle the block's end: view it again from here
            if (std::memcmp(p + i, "OggS", k) == 0)
                return at + i;
        }
        if (i == 0)
            return std::nullopt; // the file gives no more bytes
        at += i;
    }
    return std::nullopt;
}

// Where a libsndfile reader looks for a stream's last page: the file's last
// 64 KiB, read page by page, back to each capture pattern after one that is
// no page. An archive entry's reader keeps that window whole, so that the
// search reads the entry's bytes once, however many steps it takes.
static_assert(ogg_tail_window <= util::archive_entry_window);
struct ogg_tail
{
    // The last page whose checksum holds, if any.
    std::optional<ogg_page> last;
    // The offset of the last page of `serial` with a granule position, and
    // that position.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> granule;
    // What ends the file, when it is not a whole page: a page cut short
    // (its end as far as it tells), or bytes that are no page.
    std::optional<std::uint64_t> cut_page_end;
    bool junk = false;
};

ogg_tail read_ogg_tail(forward_bytes& bytes, std::optional<std::uint32_t> serial)
{
    ogg_tail tail;
    const std::uint64_t size = bytes.size();
    std::uint64_t at = size > ogg_tail_window ? size - ogg_tail_window : 0;
    while (at < size) {
        const auto capture = next_capture(bytes, at);
        if (!capture) {
            tail.junk = true;
            break;
        }
        ogg_page page;
        const page_read r = read_ogg_page(bytes, *capture, page);
        if (r == page_read::past_end) {
            tail.cut_page_end = page.end;
            break;
        }
        if (r == page_read::not_a_page) {
            at = *capture + 1;
            continue;
        }
        if (serial && page.serial == *serial && page.granule != no_granule)
            tail.granule.emplace(page.offset, page.granule);
        at = page.end;
        tail.last = page;
    }
    return tail;
}

// The samples a packet holds at 48 kHz, from its table of contents; 0 for
// none or a packet that is not one, as libopus counts them.
std::uint64_t opus_packet_samples(const unsigned char* p, std::size_t n)
{
    if (n < 1)
        return 0;
    unsigned count = 0;
    switch (p[0] & 3u) {
    case 0:
        count = 1;
        break;
    case 1:
    case 2:
        count = 2;
        break;
    default:
        if (n < 2)
            return 0;
        count = p[1] & 0x3fu;
    }
    unsigned per_frame = 0;
    if ((p[0] & 0x80u) != 0)
        per_frame = (48000u << ((p[0] >> 3) & 3u)) / 400;
    else if ((p[0] & 0x60u) == 0x60u)
        per_frame = (p[0] & 0x08u) != 0 ? 48000 / 50 : 48000 / 100;
    else if (((p[0] >> 3) & 3u) == 3)
        per_frame = 48000 * 60 / 1000;
    else
        per_frame = (48000u << ((p[0] >> 3) & 3u)) / 100;
    const std::uint64_t samples = std::uint64_t{count} * per_frame;
    // Past 120 ms a packet is invalid.
    return samples * 25 > 48000 * 3 ? 0 : samples;
}

// A Vorbis setup header's modes, read from its end: each is a block flag,
// two 16-bit fields that must be 0 and a mapping below 64, after a 6-bit
// count and before the closing framing bit. Fields of unknown size come
// before them, so the count is found as the largest that the bits before
// the modes agree with, as other Vorbis readers find it.
struct vorbis_modes
{
    unsigned count = 0;
    std::uint64_t long_blocks = 0; // bit k: mode k uses the long block
};

std::optional<vorbis_modes> read_vorbis_modes(const unsigned char* tail, std::size_t n)
{
    if (n == 0 || tail[n - 1] == 0)
        return std::nullopt;
    const auto bits = [&](std::uint64_t at, unsigned width) {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i)
            v |= std::uint64_t{(tail[(at + i) >> 3] >> ((at + i) & 7)) & 1u} << i;
        return v;
    };
    unsigned top = 7;
    while (((tail[n - 1] >> top) & 1u) == 0)
        --top;
    const std::uint64_t framing = 8 * (n - 1) + top;
    constexpr unsigned mode_bits = 41;
    unsigned count = 0;
    for (unsigned j = 1; j <= 64 && framing >= std::uint64_t{mode_bits} * j + 6; ++j) {
        const std::uint64_t at = framing - std::uint64_t{mode_bits} * j;
        if (bits(at + 1, 16) != 0 || bits(at + 17, 16) != 0 || bits(at + 33, 8) > 63)
            break;
        if (bits(at - 6, 6) == j - 1)
            count = j;
    }
    if (count == 0)
        return std::nullopt;
    vorbis_modes modes;
    modes.count = count;
    for (unsigned k = 0; k < count; ++k)
        if (bits(framing - std::uint64_t{mode_bits} * (count - k), 1) != 0)
            modes.long_blocks |= std::uint64_t{1} << k;
    return modes;
}

// Where the last bytes of a packet lie: the spans it has on its last few
// pages (a page holds its part of a packet in one run of bytes).
struct packet_tail
{
    static constexpr int max_spans = 4;
    std::uint64_t offset[max_spans] = {};
    std::uint64_t size[max_spans] = {};
    int spans = 0;
    std::uint64_t total = 0;

    void add(std::uint64_t at, std::uint64_t n)
    {
        total += n;
        if (n == 0)
            return;
        if (spans > 0 && offset[spans - 1] + size[spans - 1] == at) {
            size[spans - 1] += n;
            return;
        }
        if (spans == max_spans) {
            for (int i = 1; i < max_spans; ++i) {
                offset[i - 1] = offset[i];
                size[i - 1] = size[i];
            }
            --spans;
        }
        offset[spans] = at;
        size[spans] = n;
        ++spans;
    }

    // The packet's last n bytes into out, or false.
    bool read_last(forward_bytes& bytes, unsigned char* out, std::size_t n) const
    {
        std::size_t left = n;
        for (int i = spans - 1; i >= 0 && left > 0; --i) {
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(left, size[i]));
            if (bytes.get(offset[i] + size[i] - k, out + left - k, k) != k)
                return false;
            left -= k;
        }
        return left == 0;
    }
};

enum class ogg_codec
{
    vorbis,
    opus,
};

std::optional<header_count> ogg_count(read_at_fn read_at, std::uint64_t size)
{
    forward_bytes bytes{read_at, size};
    ogg_page page;
    // The first page holds the identification header and nothing else.
    if (read_ogg_page(bytes, 0, page) != page_read::whole || page.version != 0 ||
        (page.flags & (ogg_first | ogg_continued)) != ogg_first || page.segments == 0 ||
        page.lacing[page.segments - 1] == 255)
        return std::nullopt;
    std::uint64_t ident_size = 0;
    for (unsigned i = 0; i < page.segments; ++i) {
        if (page.lacing[i] < 255 && i + 1 < page.segments)
            return std::nullopt;
        ident_size += page.lacing[i];
    }
    const std::uint32_t serial = page.serial;
    unsigned char ident[ogg_ident_size];
    const std::size_t ident_read =
        bytes.get(page.body, ident,
                  static_cast<std::size_t>(std::min<std::uint64_t>(ident_size, sizeof ident)));
    ogg_codec codec;
    std::uint64_t channels = 0;
    unsigned short_block = 0;
    unsigned long_block = 0;
    std::uint64_t preskip = 0;
    std::uint64_t rate_factor = 1;
    if (ident_read >= 30 && std::memcmp(ident, "\x01vorbis", 7) == 0) {
        codec = ogg_codec::vorbis;
        const unsigned short_bits = ident[28] & 15u;
        const unsigned long_bits = ident[28] >> 4;
        if (little_endian(ident + 7, 4) != 0 || ident[11] == 0 ||
            little_endian(ident + 12, 4) == 0 || short_bits < 6 || long_bits < short_bits ||
            long_bits > 13 || (ident[29] & 1u) == 0)
            return std::nullopt;
        channels = ident[11];
        short_block = 1u << short_bits;
        long_block = 1u << long_bits;
    } else if (ident_read >= 19 && std::memcmp(ident, "OpusHead", 8) == 0) {
        codec = ogg_codec::opus;
        channels = ident[9];
        const unsigned family = ident[18];
        if (ident[8] > 1 || channels == 0 ||
            (family == 0 ? ident_size != 19 || channels > 2
                         : ident_size != 21 + channels || (family == 1 && channels > 8)))
            return std::nullopt;
        preskip = little_endian(ident + 10, 2);
        // Decoded at the lowest rate of the codec's that is not below the
        // rate it was made from.
        const std::uint64_t input_rate = little_endian(ident + 12, 4);
        rate_factor = input_rate > 24000   ? 1
                      : input_rate > 16000 ? 2
                      : input_rate > 12000 ? 3
                      : input_rate > 8000  ? 4
                                           : 6;
    } else {
        return std::nullopt;
    }

    // The comment header (and Vorbis's setup header) follow from the second
    // page on; audio begins on the page after the one they end on.
    int headers_left = codec == ogg_codec::vorbis ? 2 : 1;
    bool in_packet = false;
    packet_tail setup;
    std::uint64_t at = page.end;
    for (int n = 0; headers_left > 0; ++n) {
        if (n == ogg_max_header_pages || read_ogg_page(bytes, at, page) != page_read::whole ||
            page.version != 0 || page.serial != serial || (page.flags & ogg_first) != 0 ||
            ((page.flags & ogg_continued) != 0) != in_packet)
            return std::nullopt;
        std::uint64_t body = page.body;
        for (unsigned s = 0; s < page.segments; ++s) {
            if (headers_left == 0)
                return std::nullopt; // audio on a header page
            if (codec == ogg_codec::vorbis && headers_left == 1)
                setup.add(body, page.lacing[s]);
            body += page.lacing[s];
            in_packet = page.lacing[s] == 255;
            if (!in_packet)
                --headers_left;
        }
        at = page.end;
    }
    std::optional<vorbis_modes> modes;
    if (codec == ogg_codec::vorbis) {
        unsigned char tail[vorbis_setup_tail];
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(setup.total, sizeof tail));
        if (!setup.read_last(bytes, tail, n) || !(modes = read_vorbis_modes(tail, n)))
            return std::nullopt;
    }

    // The first audio page: the granule position where its samples end,
    // less those of the packets that end on it, is where the stream begins.
    if (read_ogg_page(bytes, at, page) != page_read::whole || page.version != 0 ||
        page.serial != serial || (page.flags & (ogg_first | ogg_continued)) != 0 ||
        page.granule == no_granule)
        return std::nullopt;
    std::uint64_t duration = 0;
    int last_block = -1;
    bool any_packet = false;
    std::uint64_t packet_at = page.body;
    std::uint64_t packet_size = 0;
    for (unsigned s = 0; s < page.segments; ++s) {
        packet_size += page.lacing[s];
        if (page.lacing[s] == 255)
            continue;
        any_packet = true;
        unsigned char lead[2] = {};
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(packet_size, 2));
        if (bytes.get(packet_at, lead, want) != want)
            return std::nullopt;
        if (codec == ogg_codec::opus) {
            duration += opus_packet_samples(lead, want);
        } else if (want > 0 && (lead[0] & 1u) == 0) {
            // An audio packet: its mode, after the packet type bit, says its
            // block size; a whole block laps the half of the one before.
            unsigned mode_bits = 0;
            for (unsigned v = modes->count - 1; v > 0; v >>= 1)
                ++mode_bits;
            const unsigned mode = (lead[0] >> 1) & ((1u << mode_bits) - 1);
            if (mode >= modes->count)
                return std::nullopt;
            const int block =
                static_cast<int>((modes->long_blocks >> mode) & 1u ? long_block : short_block);
            if (last_block != -1)
                duration += static_cast<unsigned>(last_block + block) >> 2;
            last_block = block;
        }
        packet_at += packet_size;
        packet_size = 0;
    }
    if (!any_packet)
        return std::nullopt;
    std::uint64_t start = 0;
    const bool last_page = (page.flags & ogg_last) != 0;
    if (codec == ogg_codec::vorbis) {
        // A stream of one page starts at 0; libsndfile takes no other stream
        // whose first page ends before its packets do.
        if (last_page && page.granule <= duration)
            start = 0;
        else if (page.granule < duration)
            return std::nullopt;
        else
            start = page.granule - duration;
    } else {
        if (duration == 0 || (last_page ? duration < page.granule : duration > page.granule))
            return std::nullopt;
        start = last_page ? 0 : page.granule - duration;
    }

    const ogg_tail tail = read_ogg_tail(bytes, serial);
    if (!tail.granule || tail.granule->first == 0 || tail.junk || tail.cut_page_end)
        return std::nullopt;
    const std::uint64_t end = tail.granule->second;
    if (codec == ogg_codec::vorbis)
        return end < start ? std::nullopt : counted(end - start, channels);
    if (end < start + preskip)
        return std::nullopt;
    return counted((end - start - preskip) / rate_factor, channels);
}

// --- MPEG layer III ----------------------------------------------------------

struct mpeg_frame
{
    bool lsf; // MPEG 2 or 2.5: half the samples of a frame
    bool mono;
    std::uint64_t size; // bytes, the header's four included
};

// A layer III frame header, or nothing.
std::optional<mpeg_frame> mpeg_header(const unsigned char* h)
{
    static constexpr unsigned mpeg1_kbps[15] = {0,   32,  40,  48,  56,  64,  80, 96,
                                                112, 128, 160, 192, 224, 256, 320};
    static constexpr unsigned lsf_kbps[15] = {0,  8,  16, 24,  32,  40,  48, 56,
                                              64, 80, 96, 112, 128, 144, 160};
    static constexpr unsigned rates[3][3] = {
        {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    if (h[0] != 0xff || (h[1] & 0xe0u) != 0xe0u)
        return std::nullopt;
    const unsigned version = (h[1] >> 3) & 3u; // 0: 2.5, 2: 2, 3: 1
    const unsigned layer = (h[1] >> 1) & 3u;   // 1: layer III
    const unsigned bitrate = h[2] >> 4;
    const unsigned rate = (h[2] >> 2) & 3u;
    if (version == 1 || layer != 1 || bitrate == 0 || bitrate == 15 || rate == 3)
        return std::nullopt;
    mpeg_frame f;
    f.lsf = version != 3;
    f.mono = (h[3] >> 6) == 3;
    const unsigned kbps = f.lsf ? lsf_kbps[bitrate] : mpeg1_kbps[bitrate];
    const unsigned hz = rates[version == 3 ? 0 : version == 2 ? 1 : 2][rate];
    f.size =
        std::uint64_t{144000} * kbps / (std::uint64_t{hz} << (f.lsf ? 1 : 0)) + ((h[2] >> 1) & 1u);
    return f;
}

// Where the first frame begins: after an ID3v2 tag, if the file has one;
// nothing for a tag whose size is not one.
std::optional<std::uint64_t> mpeg_start(forward_bytes& bytes, bool& cut)
{
    unsigned char id3[10];
    const std::size_t got = bytes.get(0, id3, sizeof id3);
    cut = false;
    if (got < 3 || std::memcmp(id3, "ID3", 3) != 0)
        return 0;
    if (got < sizeof id3) {
        cut = true;
        return sizeof id3;
    }
    std::uint64_t size = 0;
    for (int i = 6; i < 10; ++i) {
        if ((id3[i] & 0x80u) != 0)
            return std::nullopt;
        size = (size << 7) | id3[i];
    }
    return 10 + size + ((id3[5] & 0x10u) != 0 ? 10 : 0);
}

struct xing_tag
{
    std::optional<std::uint64_t> frames;
    std::optional<std::uint64_t> bytes;
    std::uint64_t delay = 0;
    std::uint64_t padding = 0;
};

// The Xing or Info tag of a first frame, read as libmpg123 reads it: after
// the frame's side information, which must be zeros, with the encoder's
// delay and padding where a LAME extension follows.
std::optional<xing_tag> read_xing(forward_bytes& bytes, std::uint64_t at, const mpeg_frame& f)
{
    unsigned char frame[mpeg_tag_bytes];
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(f.size, sizeof frame));
    const std::size_t got = bytes.get(at, frame, want);
    const unsigned char* data = frame + 4; // what follows the header
    const std::size_t data_size = got > 4 ? got - 4 : 0;
    const std::size_t tag = f.mono ? (f.lsf ? 9 : 17) : (f.lsf ? 17 : 32);
    // A frame too small for the tag has none.
    if (f.size - 4 < 120 + tag || data_size < tag + 8)
        return std::nullopt;
    for (std::size_t i = 2; i < tag; ++i)
        if (data[i] != 0)
            return std::nullopt;
    if (std::memcmp(data + tag, "Info", 4) != 0 && std::memcmp(data + tag, "Xing", 4) != 0)
        return std::nullopt;
    const std::uint64_t flags = big_endian(data + tag + 4, 4);
    std::size_t o = tag + 8;
    xing_tag x;
    if ((flags & 1u) != 0) {
        if (data_size < o + 4)
            return std::nullopt;
        x.frames = big_endian(data + o, 4);
        o += 4;
    }
    if ((flags & 2u) != 0) {
        if (data_size < o + 4)
            return std::nullopt;
        x.bytes = big_endian(data + o, 4);
        o += 4;
    }
    if ((flags & 4u) != 0)
        o += 100;
    if ((flags & 8u) != 0)
        o += 4;
    if (o < data_size && data[o] != 0) {
        if (data_size < o + 24)
            return std::nullopt;
        x.delay = (std::uint64_t{data[o + 21]} << 4) | (data[o + 22] >> 4);
        x.padding = (std::uint64_t{data[o + 22] & 15u} << 8) | data[o + 23];
    } else if (o >= data_size && f.size - 4 > o) {
        // The byte that says whether an extension follows was not read.
        return std::nullopt;
    }
    return x;
}

std::optional<header_count> mpeg_count(read_at_fn read_at, std::uint64_t size)
{
    forward_bytes bytes{read_at, size};
    bool cut = false;
    const auto at = mpeg_start(bytes, cut);
    if (!at || cut)
        return std::nullopt;
    unsigned char h[4];
    if (bytes.get(*at, h, sizeof h) != sizeof h)
        return std::nullopt;
    const auto frame = mpeg_header(h);
    if (!frame)
        return std::nullopt;
    const auto xing = read_xing(bytes, *at, *frame);
    if (!xing || !xing->frames)
        return std::nullopt;
    // libsndfile asks libmpg123 for the frames without the encoder's delay
    // and padding.
    const std::uint64_t samples = *xing->frames * (frame->lsf ? 576 : 1152);
    if (samples <= xing->delay + xing->padding)
        return std::nullopt;
    return counted(samples - xing->delay - xing->padding, frame->mono ? 1 : 2);
}

// --- files cut short -----------------------------------------------------

file_cut inside(std::uint64_t held, std::uint64_t counted)
{
    return {file_cut::kind::inside, held, counted};
}

// A RIFF or AIFF file: chunks of an 8-byte header and an even size, inside
// an outer size that counts them all (0 or all ones where a writer did not
// know it, as for the sample data's chunk, which then runs to the end).
std::optional<file_cut> chunks_cut(read_at_fn read_at, std::uint64_t size, bool big,
                                   std::initializer_list<const char*> forms, const char* data)
{
    unsigned char h[12];
    const std::size_t got = read_at(0, reinterpret_cast<char*>(h), sizeof h);
    const auto number = [&](const unsigned char* p) {
        return big ? big_endian(p, 4) : little_endian(p, 4);
    };
    std::uint64_t outer = 0;
    if (got >= 8) {
        const std::uint64_t v = number(h + 4);
        if (v != 0 && v != 0xffffffffu)
            outer = v + 8;
    }
    const auto cut_at = [&](std::uint64_t counted) -> std::optional<file_cut> {
        counted = std::max(counted, outer);
        if (counted <= size)
            return std::nullopt;
        return inside(size, counted);
    };
    if (got < sizeof h)
        return cut_at(sizeof h);
    if (std::none_of(forms.begin(), forms.end(),
                     [&](const char* form) { return std::memcmp(h + 8, form, 4) == 0; }))
        return std::nullopt;
    std::uint64_t at = 12;
    for (int i = 0; i < max_chunks; ++i) {
        if (at >= size) {
            if (const auto cut = cut_at(at))
                return cut;
            return file_cut{file_cut::kind::before_audio, size, 0};
        }
        unsigned char c[8];
        if (at + sizeof c > size || !read_exactly(read_at, at, c, sizeof c))
            return cut_at(at + sizeof c);
        const std::uint64_t n = number(c + 4);
        const std::uint64_t end = at + 8 + n;
        if (std::memcmp(c, data, 4) == 0)
            return n == 0xffffffffu ? std::nullopt : cut_at(end);
        if (end > size)
            return cut_at(end);
        at = end + (n & 1);
    }
    return std::nullopt;
}

std::optional<file_cut> caf_cut(read_at_fn read_at, std::uint64_t size)
{
    if (size < 8)
        return inside(size, 8);
    std::uint64_t at = 8;
    for (int i = 0; i < max_chunks; ++i) {
        if (at == size)
            return file_cut{file_cut::kind::before_audio, size, 0};
        unsigned char c[12];
        if (at + sizeof c > size || !read_exactly(read_at, at, c, sizeof c))
            return inside(size, at + sizeof c);
        const std::uint64_t n = big_endian(c + 4, 8);
        // Sizes past 2^62 are no file's; -1 runs the data to the end.
        if (n > (std::uint64_t{1} << 62))
            return std::nullopt;
        const std::uint64_t end = at + 12 + n;
        if (end > size)
            return inside(size, end);
        if (std::memcmp(c, "data", 4) == 0)
            return std::nullopt;
        at = end;
    }
    return std::nullopt;
}

std::optional<file_cut> flac_cut(read_at_fn read_at, std::uint64_t size)
{
    std::uint64_t at = 4;
    for (int i = 0; i < max_chunks; ++i) {
        unsigned char b[4];
        if (at + sizeof b > size || !read_exactly(read_at, at, b, sizeof b))
            return inside(size, at + sizeof b);
        const std::uint64_t end = at + 4 + big_endian(b + 1, 3);
        if (end > size)
            return inside(size, end);
        if ((b[0] & 0x80u) != 0)
            return std::nullopt;
        at = end;
    }
    return std::nullopt;
}

std::optional<file_cut> ogg_cut(read_at_fn read_at, std::uint64_t size)
{
    forward_bytes bytes{read_at, size};
    const ogg_tail tail = read_ogg_tail(bytes, std::nullopt);
    if (tail.cut_page_end)
        return inside(size, *tail.cut_page_end);
    if (!tail.junk && tail.last && (tail.last->flags & ogg_last) == 0)
        return file_cut{file_cut::kind::before_last_page, size, 0};
    return std::nullopt;
}

std::optional<file_cut> mpeg_cut(read_at_fn read_at, std::uint64_t size)
{
    forward_bytes bytes{read_at, size};
    bool cut = false;
    const auto at = mpeg_start(bytes, cut);
    if (!at)
        return std::nullopt;
    if (cut || *at > size)
        return inside(size, *at);
    if (*at == size)
        return file_cut{file_cut::kind::before_audio, size, 0};
    unsigned char h[4];
    const std::size_t got = bytes.get(*at, h, sizeof h);
    if (got < sizeof h)
        return h[0] == 0xff ? std::optional<file_cut>{inside(size, *at + sizeof h)} : std::nullopt;
    const auto frame = mpeg_header(h);
    if (!frame)
        return std::nullopt;
    if (*at + frame->size > size)
        return inside(size, *at + frame->size);
    if (const auto xing = read_xing(bytes, *at, *frame);
        xing && xing->bytes && *at + *xing->bytes > size)
        return inside(size, *at + *xing->bytes);
    return std::nullopt;
}

} // namespace

std::optional<header_count> counted_frames(read_at_fn read_at, std::uint64_t size)
{
    unsigned char magic[12];
    if (!read_exactly(read_at, 0, magic, sizeof magic))
        return std::nullopt;
    if (std::memcmp(magic, "fLaC", 4) == 0)
        return flac_count(read_at);
    if (std::memcmp(magic, "RIFF", 4) == 0 && std::memcmp(magic + 8, "WAVE", 4) == 0)
        return wav_count(read_at);
    if (std::memcmp(magic, "FORM", 4) == 0 &&
        (std::memcmp(magic + 8, "AIFF", 4) == 0 || std::memcmp(magic + 8, "AIFC", 4) == 0))
        return aiff_count(read_at);
    if (std::memcmp(magic, "caff", 4) == 0)
        return caf_count(read_at);
    if (std::memcmp(magic, "OggS", 4) == 0)
        return ogg_count(read_at, size);
    if (std::memcmp(magic, "ID3", 3) == 0 || (magic[0] == 0xff && (magic[1] & 0xe0u) == 0xe0u))
        return mpeg_count(read_at, size);
    return std::nullopt;
}

std::optional<file_cut> cut_short(read_at_fn read_at, std::uint64_t size)
{
    unsigned char magic[4];
    if (!read_exactly(read_at, 0, magic, sizeof magic))
        return std::nullopt;
    if (std::memcmp(magic, "fLaC", 4) == 0)
        return flac_cut(read_at, size);
    if (std::memcmp(magic, "RIFF", 4) == 0)
        return chunks_cut(read_at, size, false, {"WAVE"}, "data");
    if (std::memcmp(magic, "FORM", 4) == 0)
        return chunks_cut(read_at, size, true, {"AIFF", "AIFC"}, "SSND");
    if (std::memcmp(magic, "caff", 4) == 0)
        return caf_cut(read_at, size);
    if (std::memcmp(magic, "OggS", 4) == 0)
        return ogg_cut(read_at, size);
    if (std::memcmp(magic, "ID3", 3) == 0 || (magic[0] == 0xff && (magic[1] & 0xe0u) == 0xe0u))
        return mpeg_cut(read_at, size);
    return std::nullopt;
}

} // namespace osr::audio::detail
