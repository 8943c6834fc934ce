#pragma once

// Ogg pages and MPEG layer III frames built by hand, with their checksums:
// streams of any shape for the readers of file headers (page and packet
// sizes at the edges of their fixed buffers, granule positions that do not
// start at 0). Header-only, for the tests and the fuzzer's seeds.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace osr::test {

inline std::uint32_t ogg_checksum(const std::string& page)
{
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k)
                r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04c11db7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    std::uint32_t crc = 0;
    for (const char c : page)
        crc = (crc << 8) ^ table[((crc >> 24) ^ static_cast<unsigned char>(c)) & 0xffu];
    return crc;
}

inline void put_le(std::string& s, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s.push_back(static_cast<char>(i < 8 ? (v >> (8 * i)) & 0xffu : 0));
}

inline void put_be(std::string& s, std::uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
}

inline constexpr std::uint8_t ogg_continued_flag = 0x01;
inline constexpr std::uint8_t ogg_first_flag = 0x02;
inline constexpr std::uint8_t ogg_last_flag = 0x04;
inline constexpr std::uint64_t ogg_no_granule = ~std::uint64_t{0};

// One page of segments `lacing` over `body` (their sizes' sum).
inline std::string ogg_page(std::uint8_t flags, std::uint64_t granule, std::uint32_t serial,
                            std::uint32_t sequence, const std::vector<std::uint8_t>& lacing,
                            const std::string& body)
{
    std::string p = "OggS";
    p.push_back('\0');
    p.push_back(static_cast<char>(flags));
    put_le(p, granule, 8);
    put_le(p, serial, 4);
    put_le(p, sequence, 4);
    put_le(p, 0, 4);
    p.push_back(static_cast<char>(lacing.size()));
    for (const auto l : lacing)
        p.push_back(static_cast<char>(l));
    p += body;
    const std::uint32_t crc = ogg_checksum(p);
    for (int i = 0; i < 4; ++i)
        p[22 + static_cast<std::size_t>(i)] = static_cast<char>((crc >> (8 * i)) & 0xffu);
    return p;
}

// The lacing of whole packets: 255s and a last value below 255.
inline std::vector<std::uint8_t> ogg_lacing(const std::vector<std::string>& packets)
{
    std::vector<std::uint8_t> lacing;
    for (const auto& packet : packets) {
        std::size_t n = packet.size();
        for (; n >= 255; n -= 255)
            lacing.push_back(255);
        lacing.push_back(static_cast<std::uint8_t>(n));
    }
    return lacing;
}

// A page of whole packets.
inline std::string ogg_packets_page(std::uint8_t flags, std::uint64_t granule, std::uint32_t serial,
                                    std::uint32_t sequence, const std::vector<std::string>& packets)
{
    std::string body;
    for (const auto& packet : packets)
        body += packet;
    return ogg_page(flags, granule, serial, sequence, ogg_lacing(packets), body);
}

// One packet laid over pages of at most `per_page` segments: the pages
// before the last carry no granule position.
inline std::vector<std::string> ogg_spread_packet(std::uint8_t first_flags, std::uint64_t granule,
                                                  std::uint32_t serial, std::uint32_t& sequence,
                                                  const std::string& packet, std::size_t per_page)
{
    const auto lacing = ogg_lacing({packet});
    std::vector<std::string> pages;
    std::size_t at = 0;
    for (std::size_t s = 0; s < lacing.size(); s += per_page) {
        const std::size_t n = std::min(per_page, lacing.size() - s);
        const std::vector<std::uint8_t> part(lacing.begin() + static_cast<std::ptrdiff_t>(s),
                                             lacing.begin() + static_cast<std::ptrdiff_t>(s + n));
        std::size_t bytes = 0;
        for (const auto l : part)
            bytes += l;
        const bool last = s + n == lacing.size();
        const std::uint8_t flags = s == 0 ? first_flags : ogg_continued_flag;
        pages.push_back(ogg_page(flags, last ? granule : ogg_no_granule, serial, sequence++, part,
                                 packet.substr(at, bytes)));
        at += bytes;
    }
    return pages;
}

// Opus headers: an identification header of channel mapping 0 and empty
// comments.
inline std::string opus_head(int channels, std::uint16_t preskip, std::uint32_t input_rate)
{
    std::string h = "OpusHead";
    h.push_back('\1');
    h.push_back(static_cast<char>(channels));
    put_le(h, preskip, 2);
    put_le(h, input_rate, 4);
    put_le(h, 0, 2);
    h.push_back('\0');
    return h;
}

inline std::string opus_tags()
{
    std::string t = "OpusTags";
    put_le(t, 0, 4);
    put_le(t, 0, 4);
    return t;
}

// An Opus packet of 20 ms of CELT in one frame (960 samples at 48 kHz):
// its table of contents and `payload` zero bytes after it (none is a frame
// the decoder conceals, which libopus takes).
inline std::string opus_packet(std::size_t payload = 0)
{
    return std::string(1, static_cast<char>(0xf8)) + std::string(payload, '\0');
}
inline constexpr std::uint64_t opus_packet_samples = 960;

// Vorbis headers. Blocks of 256 and 2048 samples; the setup header is
// filler before the modes its readers look for at its end: `long_modes[k]`
// says whether mode k uses the long block.
inline std::string vorbis_ident(int channels, std::uint32_t rate)
{
    std::string h = "\x01vorbis";
    put_le(h, 0, 4);
    h.push_back(static_cast<char>(channels));
    put_le(h, rate, 4);
    put_le(h, 0, 12);
    h.push_back(static_cast<char>(0xb8)); // 2^8 and 2^11
    h.push_back('\1');
    return h;
}
inline constexpr std::uint64_t vorbis_short_block = 256;
inline constexpr std::uint64_t vorbis_long_block = 2048;

inline std::string vorbis_comments()
{
    std::string c = "\x03vorbis";
    put_le(c, 0, 4);
    put_le(c, 0, 4);
    c.push_back('\1');
    return c;
}

// A setup header of exactly `size` bytes (at least what its modes need).
inline std::string vorbis_setup(const std::vector<bool>& long_modes, std::size_t size)
{
    std::vector<bool> bits;
    const auto put = [&](std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i)
            bits.push_back(((v >> i) & 1u) != 0);
    };
    put(long_modes.size() - 1, 6);
    for (const bool long_block : long_modes) {
        put(long_block ? 1 : 0, 1);
        put(0, 16);
        put(0, 16);
        put(0, 8);
    }
    put(1, 1); // framing
    const std::size_t tail = (bits.size() + 7) / 8;
    std::string s = "\x05vorbis";
    // Filler ending in bits the mode count cannot be read from: a mapping
    // number of 255 before the count.
    while (s.size() + tail < size)
        s.push_back(static_cast<char>(0xff));
    std::string t(tail, '\0');
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i])
            t[i / 8] = static_cast<char>(t[i / 8] | (1 << (i % 8)));
    return s + t;
}

// An audio packet in mode `mode` of a stream of `modes` modes.
inline std::string vorbis_packet(unsigned mode, unsigned modes, std::size_t size = 1)
{
    unsigned bits = 0;
    for (unsigned v = modes - 1; v > 0; v >>= 1)
        ++bits;
    std::string p(size, '\0');
    p[0] = static_cast<char>((mode & ((1u << bits) - 1)) << 1);
    return p;
}

// An MPEG 1 layer III frame at 48 kHz, stereo, of `kbps` (a size of
// 144000 * kbps / 48000 bytes): an Info tag with the frame count, the
// stream's bytes, a table of contents and a LAME extension with the
// encoder's delay and padding; zeros elsewhere.
inline std::string mpeg_info_frame(unsigned kbps_index, std::uint32_t frames, std::uint32_t bytes,
                                   unsigned delay, unsigned padding)
{
    static constexpr unsigned kbps[15] = {0,   32,  40,  48,  56,  64,  80, 96,
                                          112, 128, 160, 192, 224, 256, 320};
    const std::size_t size = 144000 * kbps[kbps_index] / 48000;
    std::string f;
    f.push_back(static_cast<char>(0xff));
    f.push_back(static_cast<char>(0xfb));
    f.push_back(static_cast<char>((kbps_index << 4) | (1 << 2)));
    f.push_back(static_cast<char>(0x00));
    f += std::string(32, '\0');
    f += "Info";
    put_be(f, 0x0f, 4);
    put_be(f, frames, 4);
    put_be(f, bytes, 4);
    f += std::string(100, '\x01');
    put_be(f, 0, 4);
    f += "LAME3.100";
    f += std::string(12, '\0');
    f.push_back(static_cast<char>(delay >> 4));
    f.push_back(static_cast<char>(((delay & 15u) << 4) | (padding >> 8)));
    f.push_back(static_cast<char>(padding & 0xffu));
    f.resize(size, '\0');
    return f;
}

// --- whole streams ---------------------------------------------------------

// Pages of one logical stream, appended in order.
class ogg_writer
{
public:
    explicit ogg_writer(std::uint32_t serial) : serial_(serial) {}

    void packets(std::uint8_t flags, std::uint64_t granule, const std::vector<std::string>& ps)
    {
        add(ogg_packets_page(flags, granule, serial_, sequence_++, ps));
    }

    void spread(std::uint8_t first_flags, std::uint64_t granule, const std::string& packet,
                std::size_t per_page)
    {
        for (auto& page :
             ogg_spread_packet(first_flags, granule, serial_, sequence_, packet, per_page))
            add(page);
    }

    // A page that ends no packet: `segments` segments of 255 bytes.
    void unended(std::uint8_t flags, std::size_t segments)
    {
        add(ogg_page(flags, ogg_no_granule, serial_, sequence_++,
                     std::vector<std::uint8_t>(segments, 255), std::string(segments * 255, '\0')));
    }

    std::string bytes;
    std::vector<std::size_t> page_offsets;

private:
    void add(const std::string& page)
    {
        page_offsets.push_back(bytes.size());
        bytes += page;
    }

    std::uint32_t serial_;
    std::uint32_t sequence_ = 0;
};

// A stream and the frames its headers count (nothing where a reader of
// them must not give any).
struct coded_stream
{
    std::string name;
    std::string bytes;
    std::optional<std::uint64_t> frames;
    std::uint64_t channels = 0;
    std::vector<std::size_t> page_offsets;
};

// An Opus stream of CELT packets of 960 samples: its comment header of
// `tags_size` bytes laid over pages of `tags_per_page` segments, then pages
// of packets (`pages[i]` packets of `payload` bytes after their table of
// contents; `last_payloads`, if any, the sizes on the last page), the last
// ending the stream, and `unended` pages after it that end no packet.
struct opus_shape
{
    int channels = 2;
    std::uint16_t preskip = 312;
    std::uint32_t input_rate = 48000;
    std::uint64_t start = 0; // the granule position before its first sample
    std::size_t tags_size = 16;
    std::size_t tags_per_page = 255;
    std::vector<std::size_t> pages = {50, 50};
    std::size_t payload = 0;
    std::vector<std::size_t> last_payloads;
    std::vector<std::size_t> unended;
};

inline std::string opus_tags_of(std::size_t size)
{
    std::string t = "OpusTags";
    put_le(t, size - 16, 4);
    t += std::string(size - 16, 'v');
    put_le(t, 0, 4);
    return t;
}

inline coded_stream opus_stream(std::string name, const opus_shape& s)
{
    ogg_writer w{0x0b5e55ed};
    w.packets(ogg_first_flag, 0, {opus_head(s.channels, s.preskip, s.input_rate)});
    w.spread(0, 0, opus_tags_of(s.tags_size), s.tags_per_page);
    std::uint64_t granule = s.start;
    for (std::size_t i = 0; i < s.pages.size(); ++i) {
        const bool last = i + 1 == s.pages.size();
        std::vector<std::string> packets(s.pages[i], opus_packet(s.payload));
        if (last && !s.last_payloads.empty()) {
            packets.clear();
            for (const std::size_t n : s.last_payloads)
                packets.push_back(opus_packet(n));
        }
        granule += packets.size() * opus_packet_samples;
        w.packets(last && s.unended.empty() ? ogg_last_flag : 0, granule, packets);
    }
    for (std::size_t i = 0; i < s.unended.size(); ++i)
        w.unended(static_cast<std::uint8_t>(ogg_continued_flag * (i > 0) |
                                            (i + 1 == s.unended.size() ? ogg_last_flag : 0)),
                  s.unended[i]);
    const std::uint64_t factor = s.input_rate > 24000   ? 1
                                 : s.input_rate > 16000 ? 2
                                 : s.input_rate > 12000 ? 3
                                 : s.input_rate > 8000  ? 4
                                                        : 6;
    // A stream of one page begins at 0, and cannot end past the samples it
    // holds.
    std::optional<std::uint64_t> frames;
    if (granule - s.start > s.preskip && (s.pages.size() > 1 || s.start == 0))
        frames = (granule - s.start - s.preskip) / factor;
    return {std::move(name), std::move(w.bytes), frames, static_cast<std::uint64_t>(s.channels),
            std::move(w.page_offsets)};
}

// A Vorbis stream of blocks of 256 and 2048 samples: an identification
// header `ident_extra` bytes longer than its 30, a setup header of
// `setup_size` bytes over pages of `setup_per_page` segments, and pages of
// audio packets (the modes of each page's packets), the last ending the
// stream. Its frames are what the blocks lap: a quarter of each two
// consecutive blocks' sizes.
struct vorbis_shape
{
    int channels = 2;
    std::size_t ident_extra = 0;
    std::vector<bool> long_modes = {false, true};
    std::size_t setup_size = 400;
    std::size_t setup_per_page = 255;
    std::uint64_t start = 0;
    std::vector<std::vector<unsigned>> pages = {{0, 1, 1, 1}, {1, 0, 0, 1}};
};

inline coded_stream vorbis_stream(std::string name, const vorbis_shape& s)
{
    ogg_writer w{0x5eed};
    w.packets(ogg_first_flag, 0,
              {vorbis_ident(s.channels, 44100) + std::string(s.ident_extra, '\0')});
    w.packets(0, 0, {vorbis_comments()});
    w.spread(0, 0, vorbis_setup(s.long_modes, s.setup_size), s.setup_per_page);
    const auto modes = static_cast<unsigned>(s.long_modes.size());
    std::uint64_t granule = s.start;
    std::uint64_t last_block = 0;
    for (std::size_t i = 0; i < s.pages.size(); ++i) {
        std::vector<std::string> packets;
        for (const unsigned mode : s.pages[i]) {
            packets.push_back(vorbis_packet(mode, modes));
            const std::uint64_t block = s.long_modes[mode] ? vorbis_long_block : vorbis_short_block;
            if (last_block != 0)
                granule += (last_block + block) / 4;
            last_block = block;
        }
        w.packets(i + 1 == s.pages.size() ? ogg_last_flag : 0, granule, packets);
    }
    return {std::move(name), std::move(w.bytes), granule - s.start,
            static_cast<std::uint64_t>(s.channels), std::move(w.page_offsets)};
}

// An MPEG 1 layer III stream at 48 kHz, stereo: its Info frame (of 128
// kbit/s, 384 bytes), then `frames` silent frames after an ID3v2 tag of
// `id3_size` bytes, if any.
inline coded_stream mpeg_stream(std::string name, std::uint32_t frames, std::size_t id3_size = 0,
                                unsigned delay = 576, unsigned padding = 1000)
{
    std::string tag;
    if (id3_size > 0) {
        tag = "ID3";
        tag.push_back('\4');
        tag.push_back('\0');
        tag.push_back('\0');
        const std::size_t body = id3_size - 10;
        for (int shift = 21; shift >= 0; shift -= 7)
            tag.push_back(static_cast<char>((body >> shift) & 0x7fu));
        tag += std::string(body, '\0');
    }
    std::string silent(384, '\0');
    silent[0] = static_cast<char>(0xff);
    silent[1] = static_cast<char>(0xfb);
    silent[2] = static_cast<char>(0x94);
    const std::uint32_t bytes = (frames + 1) * 384;
    std::string b = tag + mpeg_info_frame(9, frames, bytes, delay, padding);
    for (std::uint32_t i = 0; i < frames; ++i)
        b += silent;
    return {std::move(name), std::move(b), std::uint64_t{frames} * 1152 - delay - padding, 2, {}};
}

// --- streams at the edges of the header reads' fixed buffers ---------------
//
// Each at a buffer's size and one past it: read in blocks of 4096 bytes,
// the last page sought in the last 65536, header pages walked to 64, an
// identification header read to its 30th byte, a setup header's last 330
// bytes, an MP3's first frame read to its 180th.

// An Opus stream whose first audio page begins at `offset`, by the size of
// its comment header.
inline coded_stream opus_audio_at(std::size_t offset)
{
    for (std::size_t tags = 16;; ++tags) {
        // Pages of 27 bytes and a segment table, of the header (19 bytes) and of
        // the comments.
        if (47 + 27 + tags / 255 + 1 + tags == offset) {
            opus_shape s;
            s.tags_size = tags;
            s.pages = {40, 60, 20};
            s.payload = 3;
            return opus_stream("opus_audio_at_" + std::to_string(offset), s);
        }
        if (47 + 27 + tags > offset)
            return {};
    }
}

// An Opus stream whose last page with a granule position begins `back`
// bytes before the end, followed by a page that ends no packet.
inline coded_stream opus_last_granule_back(std::size_t back)
{
    // The page after it: 27 bytes, 250 segments and their 250 * 255 bytes.
    const std::size_t after = 27 + 250 * 256;
    // Eight packets on the last page, of `left` bytes in all.
    const std::size_t left = back - after - 27 - 8;
    opus_shape s;
    s.pages = {50, 60, 8};
    s.payload = 200;
    for (std::size_t i = 0; i < 8; ++i)
        s.last_payloads.push_back(left / 8 + (i < left % 8 ? 1 : 0) - 1);
    s.unended = {250};
    auto stream = opus_stream("opus_last_granule_" + std::to_string(back) + "_from_the_end", s);
    if (back > 65536)
        stream.frames.reset();
    return stream;
}

inline std::vector<coded_stream> buffer_edge_streams()
{
    std::vector<coded_stream> all;
    // A page, its segment table and its first packet's lead across the end
    // of the first block.
    for (std::size_t offset = 4096 - 300; offset <= 4096 + 1; ++offset)
        if (auto s = opus_audio_at(offset); !s.bytes.empty())
            all.push_back(std::move(s));
    // Pages larger than a block, of all 255 segments: the comments, the
    // first audio page's packets.
    {
        opus_shape s;
        s.tags_size = 254 * 255 + 100;
        all.push_back(opus_stream("opus_comments_of_255_segments", s));
        s.tags_size = 255 * 255 + 100;
        all.push_back(opus_stream("opus_comments_over_two_pages", s));
        s = opus_shape{};
        s.pages = {255, 255, 7};
        s.payload = 20;
        all.push_back(opus_stream("opus_pages_of_255_packets", s));
    }
    // The last granule position at the start of the last 64 KiB, and a byte
    // before it.
    all.push_back(opus_last_granule_back(65536));
    all.push_back(opus_last_granule_back(65537));
    // Header pages after the first: 64, and 65 (of one segment each).
    {
        opus_shape s;
        s.tags_per_page = 1;
        s.tags_size = 63 * 255 + 10;
        all.push_back(opus_stream("opus_comments_over_64_pages", s));
        s.tags_size = 64 * 255 + 10;
        auto past = opus_stream("opus_comments_over_65_pages", s);
        past.frames.reset();
        all.push_back(std::move(past));
    }
    // Vorbis identification headers of 30 and 31 bytes.
    for (const std::size_t extra : {0, 1}) {
        vorbis_shape s;
        s.ident_extra = extra;
        all.push_back(vorbis_stream("vorbis_ident_of_" + std::to_string(30 + extra), s));
    }
    // Setup headers whose modes fill the last 330 bytes: 60 modes in 330
    // and 331 bytes, 64 (the most) in 336 and 337, and over 4 pages of one
    // segment each, the last of one byte.
    {
        vorbis_shape s;
        s.long_modes.assign(60, false);
        s.long_modes[59] = true;
        s.pages = {{0, 59, 59, 3}, {59, 0, 12}};
        for (const std::size_t size : {330, 331}) {
            s.setup_size = size;
            all.push_back(vorbis_stream("vorbis_60_modes_in_" + std::to_string(size), s));
        }
        s.long_modes.assign(64, true);
        s.long_modes[0] = false;
        s.pages = {{63, 0, 0, 5}, {1, 0, 63}};
        for (const std::size_t size : {336, 337}) {
            s.setup_size = size;
            all.push_back(vorbis_stream("vorbis_64_modes_in_" + std::to_string(size), s));
        }
        s.setup_size = 3 * 255 + 1;
        s.setup_per_page = 1;
        all.push_back(vorbis_stream("vorbis_64_modes_over_4_pages", s));
    }
    // An Info tag's first frame whole to its 180th byte, and one short; and
    // across the end of the first block, after an ID3v2 tag.
    {
        auto whole = mpeg_stream("mp3", 40);
        auto at = whole;
        at.name = "mp3_cut_at_180";
        at.bytes.resize(180);
        all.push_back(std::move(at));
        auto short_of = whole;
        short_of.name = "mp3_cut_at_179";
        short_of.bytes.resize(179);
        short_of.frames.reset();
        all.push_back(std::move(short_of));
        all.push_back(std::move(whole));
        for (const std::size_t start : {4096 - 180, 4096 - 179, 4096 - 4, 4096 - 3, 4096})
            all.push_back(mpeg_stream("mp3_from_" + std::to_string(start), 40, start));
    }
    return all;
}

} // namespace osr::test
