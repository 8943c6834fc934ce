#include "osr/format/v1/legacy_stand_in.hpp"

#include "osr/format/istream_restore_guard.hpp"
#include "osr/util/uuid.hpp"

#include <spdlog/spdlog.h>

#include <cctype>
#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace osr::format {

std::uint64_t get_seed_for_stream(std::istream& stream)
{
    const istream_restore_guard guard(stream);
    stream.exceptions(std::ios::badbit);
    std::uint64_t h = 0;
    while ((stream.rdstate() & (std::ios::failbit | std::ios::badbit)) == 0) {
        std::uint64_t word = 0; // little-endian: the first byte is the lowest
        stream.read(reinterpret_cast<char*>(&word), sizeof word);
        h = util::hash_fold(h, word);
    }
    return h;
}

namespace v1 {

namespace {

std::string first_line(std::istream& stream)
{
    std::string line;
    auto* buf = stream.rdbuf();
    for (;;) {
        const int c = buf->sbumpc();
        if (c == std::char_traits<char>::eof() || c == '\n') {
            break;
        }
        if (c == '\r') {
            if (buf->sgetc() == '\n') {
                buf->sbumpc();
            }
            break;
        }
        line.push_back(static_cast<char>(c));
    }
    return line;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// "-?\d+,\s+sections\s+(\d+);" over the whole line.
bool is_sections_line(std::string_view s)
{
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) != 0) {
            ++i;
        }
        return i > start;
    };
    auto blanks = [&] {
        const std::size_t start = i;
        while (i < s.size() && is_blank(s[i])) {
            ++i;
        }
        return i > start;
    };
    auto word = [&](std::string_view w) {
        if (s.substr(i, w.size()) != w) {
            return false;
        }
        i += w.size();
        return true;
    };
    if (i < s.size() && s[i] == '-') {
        ++i;
    }
    return digits() && word(",") && blanks() && word("sections") && blanks() && digits() &&
           word(";") && i == s.size();
}

} // namespace

bool looks_like_txt(std::istream& stream)
{
    const istream_restore_guard guard(stream);
    stream.exceptions(std::ios::badbit);
    try {
        return is_sections_line(first_line(stream));
    } catch (const std::exception& e) {
        spdlog::warn("error while checking if stream is version 1: {}", e.what());
        return false;
    }
}

v3::arrangement load_txt(std::istream&, std::uint64_t)
{
    throw std::runtime_error("legacy text documents cannot be imported yet");
}

} // namespace v1

} // namespace osr::format
