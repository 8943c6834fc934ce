#pragma once

// CAF files of ALAC packets built by hand, every packet stored verbatim:
// any depth ALAC defines (16, 20, 24 and 32 bits), one to eight channels in
// ALAC's elements (a pair of channels in one element, as encoders write
// them), the packet table before or after the data, and the fields a
// hostile file may make lie. Header-only, for the tests and the fuzzer's
// seeds.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace osr::test {

struct alac_caf_shape
{
    int bits = 24;
    int channels = 2;
    int rate = 44100;
    // The frames of a packet, as the cookie and the description count them;
    // the last packet holds what is left.
    std::uint32_t packet_frames = 4096;
    // Frames of each packet instead, where not empty (each at most
    // packet_frames; one short of it carries its count).
    std::vector<std::uint32_t> packets;
    bool table_after_data = false;
    // The configuration inside 'frma' and 'alac' atoms, as in MPEG-4 files,
    // rather than alone.
    bool cookie_in_atoms = false;
    // Bytes of the cookie after the configuration (a channel layout).
    std::size_t cookie_tail = 0;
    // Bytes of zeros after the packet table's sizes.
    std::size_t table_padding = 0;
    std::uint32_t priming = 0;
    // The description's format flag: 0 as some muxers leave it, else the
    // depth's (1 to 4 for 16, 20, 24 and 32 bits).
    bool format_flag = true;
    // The cookie's largest packet, where not 0; else the largest written.
    std::uint32_t cookie_max_bytes = 0;
    // Bytes of zeros after each packet's end, which the packet counts: for
    // packet k paddings[k] where given, else packet_padding.
    std::size_t packet_padding = 0;
    std::vector<std::size_t> paddings;
    // Bytes taken off the end of the cookie and of the packet table.
    std::size_t cookie_cut = 0;
    std::size_t table_cut = 0;
};

namespace detail {

// ALAC's elements for each channel count: single (0), pair (1), low
// frequency (3).
inline const std::vector<int>& alac_element_types(int channels)
{
    static const std::vector<int> types[8] = {
        {0}, {1}, {0, 1}, {0, 1, 0}, {0, 1, 1}, {0, 1, 1, 3}, {0, 1, 1, 0, 3}, {0, 1, 1, 1, 3}};
    return types[channels - 1];
}

struct bit_writer
{
    std::string bytes;
    std::uint64_t acc = 0;
    int held = 0;

    void put(std::uint64_t v, int n)
    {
        for (int i = n - 1; i >= 0; --i) {
            acc = (acc << 1) | ((v >> i) & 1u);
            if (++held == 8) {
                bytes.push_back(static_cast<char>(acc & 0xffu));
                acc = 0;
                held = 0;
            }
        }
    }
    std::string done()
    {
        if (held > 0)
            put(0, 8 - held);
        return std::move(bytes);
    }
};

inline void put_be(std::string& s, std::uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
}

inline void put_chunk(std::string& s, const char* tag, const std::string& body)
{
    s.append(tag, 4);
    put_be(s, body.size(), 8);
    s += body;
}

} // namespace detail

// One verbatim packet of `frames` frames from `samples` (interleaved, each
// a `bits`-bit integer) at frame `first`.
inline std::string alac_verbatim_packet(const alac_caf_shape& shape,
                                        const std::vector<std::int32_t>& samples, std::size_t first,
                                        std::uint32_t frames)
{
    detail::bit_writer w;
    const bool partial = frames != shape.packet_frames;
    int channel = 0;
    int tags[8] = {};
    for (const int type : detail::alac_element_types(shape.channels)) {
        const int n = type == 1 ? 2 : 1;
        w.put(static_cast<std::uint64_t>(type), 3);
        w.put(static_cast<std::uint64_t>(tags[type]++), 4);
        w.put(0, 12);
        w.put(partial ? 1 : 0, 1);
        w.put(0, 2); // no bytes shifted out
        w.put(1, 1); // verbatim
        if (partial)
            w.put(frames, 32);
        for (std::uint32_t i = 0; i < frames; ++i)
            for (int c = 0; c < n; ++c)
                w.put(static_cast<std::uint32_t>(
                          samples[(first + i) * static_cast<std::size_t>(shape.channels) +
                                  static_cast<std::size_t>(channel + c)]),
                      shape.bits);
        channel += n;
    }
    w.put(7, 3); // the end
    return w.done();
}

inline std::uint32_t alac_format_flag(int bits)
{
    return bits == 16 ? 1 : bits == 20 ? 2 : bits == 24 ? 3 : 4;
}

// The whole file.
inline std::string alac_caf(const alac_caf_shape& shape, const std::vector<std::int32_t>& samples)
{
    const std::size_t frames = samples.size() / static_cast<std::size_t>(shape.channels);
    std::vector<std::uint32_t> counts = shape.packets;
    if (counts.empty())
        for (std::size_t at = 0; at < frames; at += shape.packet_frames)
            counts.push_back(static_cast<std::uint32_t>(
                std::min<std::size_t>(shape.packet_frames, frames - at)));
    std::string data;
    detail::put_be(data, 0, 4); // edit count
    std::string sizes;
    std::uint32_t largest = 0;
    std::size_t at = 0;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        const std::uint32_t n = counts[k];
        const std::size_t padding =
            k < shape.paddings.size() ? shape.paddings[k] : shape.packet_padding;
        const std::string packet =
            alac_verbatim_packet(shape, samples, at, n) + std::string(padding, '\0');
        at += n;
        data += packet;
        auto size = static_cast<std::uint32_t>(packet.size());
        largest = std::max(largest, size);
        int shift = 28;
        while (shift > 0 && (size >> shift) == 0)
            shift -= 7;
        for (; shift > 0; shift -= 7)
            sizes.push_back(static_cast<char>(0x80 | ((size >> shift) & 0x7f)));
        sizes.push_back(static_cast<char>(size & 0x7f));
    }

    std::string file = "caff";
    detail::put_be(file, 1, 2);
    detail::put_be(file, 0, 2);
    std::string desc;
    double rate = shape.rate;
    std::uint64_t rate_bits;
    std::memcpy(&rate_bits, &rate, sizeof rate);
    detail::put_be(desc, rate_bits, 8);
    desc += "alac";
    detail::put_be(desc, shape.format_flag ? alac_format_flag(shape.bits) : 0, 4);
    detail::put_be(desc, 0, 4);
    detail::put_be(desc, shape.packet_frames, 4);
    detail::put_be(desc, static_cast<std::uint64_t>(shape.channels), 4);
    detail::put_be(desc, 0, 4);
    detail::put_chunk(file, "desc", desc);

    std::string config;
    detail::put_be(config, shape.packet_frames, 4);
    config.push_back('\0'); // compatible version
    config.push_back(static_cast<char>(shape.bits));
    config += "\x28\x0a\x0e";
    config.push_back(static_cast<char>(shape.channels));
    detail::put_be(config, 255, 2);
    detail::put_be(config, shape.cookie_max_bytes ? shape.cookie_max_bytes : largest, 4);
    detail::put_be(config, 0, 4); // average bit rate
    detail::put_be(config, static_cast<std::uint64_t>(shape.rate), 4);
    std::string cookie;
    if (shape.cookie_in_atoms) {
        detail::put_be(cookie, 12, 4);
        cookie += "frmaalac";
        detail::put_be(cookie, 36, 4);
        cookie += "alac";
        detail::put_be(cookie, 0, 4);
    }
    cookie += config;
    cookie += std::string(shape.cookie_tail, '\0');
    cookie.resize(cookie.size() - shape.cookie_cut);
    detail::put_chunk(file, "kuki", cookie);

    std::string table;
    const std::uint64_t packets = counts.size();
    detail::put_be(table, packets, 8);
    detail::put_be(table, frames - shape.priming, 8);
    detail::put_be(table, shape.priming, 4);
    detail::put_be(table, packets * shape.packet_frames - frames, 4);
    table += sizes;
    table += std::string(shape.table_padding, '\0');
    table.resize(table.size() - shape.table_cut);
    if (!shape.table_after_data)
        detail::put_chunk(file, "pakt", table);
    detail::put_chunk(file, "data", data);
    if (shape.table_after_data)
        detail::put_chunk(file, "pakt", table);
    return file;
}

// Where the chunk `tag` of a CAF file begins (its header), or npos.
inline std::size_t caf_chunk(const std::string& file, const char* tag)
{
    std::size_t at = 8;
    while (at + 12 <= file.size()) {
        std::uint64_t size = 0;
        for (int i = 0; i < 8; ++i)
            size = (size << 8) |
                   static_cast<unsigned char>(file[at + 4 + static_cast<std::size_t>(i)]);
        if (file.compare(at, 4, tag) == 0)
            return at;
        if (size > file.size())
            break;
        at += 12 + size;
    }
    return std::string::npos;
}

// Writes v over the `bytes` big-endian bytes at `at`.
inline void poke_be(std::string& file, std::size_t at, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        file[at + static_cast<std::size_t>(i)] =
            static_cast<char>((v >> (8 * (bytes - 1 - i))) & 0xffu);
}

} // namespace osr::test
