#pragma once

// Hostile ZIP archives built byte by byte, from one that libzip wrote (no
// ZIP64 records, no comment) or a record at a time: libzip itself never
// writes them.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

namespace osr::test {

inline std::uint32_t zip_le(const std::string& b, std::size_t at, int bytes)
{
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

inline void zip_put(std::string& b, std::size_t at, std::uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Every occurrence of `from` (names in local and central headers) becomes
// `to`, of the same length: two entries can so be given one name.
inline std::string with_name_replaced(std::string zip, const std::string& from,
                                      const std::string& to)
{
    if (from.size() != to.size())
        throw std::invalid_argument("names of different lengths");
    for (auto at = zip.find(from); at != std::string::npos; at = zip.find(from, at + 1))
        zip.replace(at, from.size(), to);
    return zip;
}

// Adds central-directory entries named `copies` that all point at the local
// header and data of the entry `source`: one stored stream read as many
// entries.
inline std::string with_entries_sharing(const std::string& zip, const std::string& source,
                                        const std::vector<std::string>& copies)
{
    const auto end = zip.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos || end + 22 != zip.size())
        throw std::invalid_argument("no plain end record");
    const std::uint32_t count = zip_le(zip, end + 10, 2);
    const std::uint32_t cd_size = zip_le(zip, end + 12, 4);
    const std::uint32_t cd_offset = zip_le(zip, end + 16, 4);
    std::string record;
    for (std::size_t at = cd_offset; at < cd_offset + cd_size;) {
        const auto name_length = zip_le(zip, at + 28, 2);
        const auto length = 46 + name_length + zip_le(zip, at + 30, 2) + zip_le(zip, at + 32, 2);
        if (zip.compare(at + 46, name_length, source) == 0)
            record = zip.substr(at, length);
        at += length;
    }
    if (record.empty())
        throw std::invalid_argument("no entry " + source);
    std::string out = zip.substr(0, cd_offset + cd_size);
    for (const auto& name : copies) {
        std::string copy = record;
        const auto old_length = zip_le(copy, 28, 2);
        copy.replace(46, old_length, name);
        zip_put(copy, 28, static_cast<std::uint32_t>(name.size()), 2);
        out += copy;
    }
    std::string tail = zip.substr(end);
    const auto total = static_cast<std::uint32_t>(count + copies.size());
    zip_put(tail, 8, total, 2);
    zip_put(tail, 10, total, 2);
    zip_put(tail, 12, static_cast<std::uint32_t>(out.size() - cd_offset), 4);
    return out + tail;
}

// --- archives written a record at a time -------------------------------------

struct zip_record_entry
{
    std::string name;
    std::string data; // as the archive holds them: the bytes, or their deflated stream
    std::uint32_t crc = 0;
    std::uint32_t size = 0;   // of the bytes
    std::uint16_t method = 0; // 0 stored, 8 deflated
};

inline zip_record_entry stored_entry(const std::string& name, const std::string& bytes)
{
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    return {name, bytes, crc, static_cast<std::uint32_t>(bytes.size()), 0};
}

// The bytes as a raw deflated stream, at zlib's best compression.
inline zip_record_entry deflated_entry(const std::string& name, const std::string& bytes)
{
    zip_record_entry e = stored_entry(name, bytes);
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    e.data.assign(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(e.data.data());
    z.avail_out = static_cast<uInt>(e.data.size());
    const int r = deflate(&z, Z_FINISH);
    e.data.resize(z.total_out);
    deflateEnd(&z);
    if (r != Z_STREAM_END)
        throw std::runtime_error("deflate");
    e.method = 8;
    return e;
}

inline std::string zip_field(std::uint64_t v, int bytes)
{
    std::string s(static_cast<std::size_t>(bytes), '\0');
    for (int i = 0; i < bytes; ++i)
        s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

inline std::string local_record(const zip_record_entry& e)
{
    return std::string("PK\x03\x04", 4) + zip_field(20, 2) + zip_field(0, 2) +
           zip_field(e.method, 2) + zip_field(0, 2) + zip_field(0x21, 2) + zip_field(e.crc, 4) +
           zip_field(e.data.size(), 4) + zip_field(e.size, 4) + zip_field(e.name.size(), 2) +
           zip_field(0, 2) + e.name + e.data;
}

inline std::string central_record(const zip_record_entry& e, std::uint64_t offset)
{
    return std::string("PK\x01\x02", 4) + zip_field(20, 2) + zip_field(20, 2) + zip_field(0, 2) +
           zip_field(e.method, 2) + zip_field(0, 2) + zip_field(0x21, 2) + zip_field(e.crc, 4) +
           zip_field(e.data.size(), 4) + zip_field(e.size, 4) + zip_field(e.name.size(), 2) +
           zip_field(0, 2) + zip_field(0, 2) + zip_field(0, 2) + zip_field(0, 2) + zip_field(0, 4) +
           zip_field(offset, 4) + e.name;
}

// The plain end record of a directory of `entries` entries and `size` bytes
// at `offset`.
inline std::string end_record(std::uint64_t entries, std::uint64_t size, std::uint64_t offset)
{
    return std::string("PK\x05\x06", 4) + zip_field(0, 4) + zip_field(entries, 2) +
           zip_field(entries, 2) + zip_field(size, 4) + zip_field(offset, 4) + zip_field(0, 2);
}

// The ZIP64 end record of such a directory, written at `at`, and its
// locator after it.
inline std::string zip64_end_records(std::uint64_t entries, std::uint64_t size,
                                     std::uint64_t offset, std::uint64_t at)
{
    return std::string("PK\x06\x06", 4) + zip_field(44, 8) + zip_field(45, 2) + zip_field(45, 2) +
           zip_field(0, 4) + zip_field(0, 4) + zip_field(entries, 8) + zip_field(entries, 8) +
           zip_field(size, 8) + zip_field(offset, 8) + std::string("PK\x06\x07", 4) +
           zip_field(0, 4) + zip_field(at, 8) + zip_field(1, 4);
}

// The central directory of entries whose records lie one after the other
// from the archive's start.
inline std::string directory_of(const std::vector<zip_record_entry>& entries)
{
    std::string directory;
    std::uint64_t at = 0;
    for (const auto& e : entries) {
        directory += central_record(e, at);
        at += local_record(e).size();
    }
    return directory;
}

// An archive of the entries; with `zip64` its end record says 0xFFFF... and
// a ZIP64 end record before it names the directory, as large archives have.
inline std::string zip_written_by_hand(const std::vector<zip_record_entry>& entries,
                                       bool zip64 = false)
{
    std::string bytes;
    for (const auto& e : entries)
        bytes += local_record(e);
    const std::uint64_t offset = bytes.size();
    const std::string directory = directory_of(entries);
    bytes += directory;
    if (!zip64)
        return bytes + end_record(entries.size(), directory.size(), offset);
    bytes += zip64_end_records(entries.size(), directory.size(), offset, bytes.size());
    return bytes + end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
}

} // namespace osr::test
