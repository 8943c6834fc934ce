#pragma once

// Hostile ZIP archives built byte by byte from one that libzip wrote (no
// ZIP64 records, no comment): libzip itself never writes them.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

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

} // namespace osr::test
