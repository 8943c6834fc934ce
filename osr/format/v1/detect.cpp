#include "osr/format/v1/detect.hpp"

#include <bit>
#include <cstring>
#include <exception>
#include <istream>
#include <memory>

#include "osr/format/istream_restore_guard.hpp"
#include "osr/format/v1/regex_instances.hpp"
#include "osr/format/v1/grammar.hpp"
#include "osr/util/log.hpp"
#include "osr/util/uuid.hpp"

namespace osr::format {

namespace {

// Little-endian whatever the host, so the seed is the same everywhere.
std::uint64_t load_word(const char* bytes, std::size_t count)
{
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < count; ++i)
        w |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
    return w;
}

std::uint64_t load_full_word(const char* bytes)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t w;
        std::memcpy(&w, bytes, sizeof w);
        return w;
    } else {
        return load_word(bytes, 8);
    }
}

} // namespace

std::uint64_t get_seed_for_stream(std::istream& stream)
{
    istream_restore_guard guard{stream};
    stream.exceptions(std::ios::badbit);

    // The words are those of reading 8 bytes at a time until a read comes up
    // short: every full word, then one word holding the rest zero-filled (0
    // when nothing is left). Large reads only save the calls.
    constexpr std::size_t block_size = std::size_t{1} << 16;
    static_assert(block_size % 8 == 0);
    const auto block = std::make_unique_for_overwrite<char[]>(block_size);

    std::uint64_t h = 0;
    while (!(stream.rdstate() & (std::ios::failbit | std::ios::badbit))) {
        stream.read(block.get(), block_size);
        const auto count = static_cast<std::size_t>(stream.gcount());
        const std::size_t full = count / 8;
        for (std::size_t i = 0; i < full; ++i)
            h = util::hash_fold(h, load_full_word(block.get() + 8 * i));
        if (count < block_size)
            h = util::hash_fold(h, load_word(block.get() + 8 * full, count % 8));
    }
    return h;
}

namespace v1 {

std::istream& read_line(std::istream& stream, std::string& line)
{
    line.clear();
    // Only to set failbit on a stream that is not good, as every extraction
    // does; the buffer is read whatever it says.
    const std::istream::sentry sentry{stream, true};
    (void)sentry;

    std::streambuf* buffer = stream.rdbuf();
    if (!buffer)
        return stream;
    using traits = std::istream::traits_type;
    try {
        for (;;) {
            const auto c = buffer->sbumpc();
            if (traits::eq_int_type(c, traits::eof())) {
                if (line.empty())
                    stream.setstate(std::ios::eofbit);
                return stream;
            }
            const char ch = traits::to_char_type(c);
            if (ch == '\n')
                return stream;
            if (ch == '\r') {
                if (traits::eq_int_type(buffer->sgetc(), traits::to_int_type('\n')))
                    buffer->sbumpc();
                return stream;
            }
            line.push_back(ch);
        }
    } catch (...) {
        // A failing buffer marks the stream bad, as the stream's own
        // extractions do, and the original exception passes when the mask
        // asks for it.
        try {
            stream.setstate(std::ios::badbit);
        } catch (const std::ios::failure&) {
        }
        if (stream.exceptions() & std::ios::badbit)
            throw;
    }
    return stream;
}

bool looks_like_txt(std::istream& stream)
{
    istream_restore_guard guard{stream};
    // Outside the try: an already bad stream raises here, to the caller.
    stream.exceptions(std::ios::badbit);
    try {
        // Every sections line begins with its index. Anything else (a JSON
        // document, a byte-order mark) is refused without reading what may be
        // a very long first line.
        // Looked at in the buffer, as the line itself is read.
        using traits = std::istream::traits_type;
        std::streambuf* buffer = stream.rdbuf();
        const auto first = buffer ? buffer->sgetc() : traits::eof();
        if (traits::eq_int_type(first, traits::eof()))
            return false;
        const char c = traits::to_char_type(first);
        if (c != '-' && (c < '0' || c > '9'))
            return false;

        std::string line;
        read_line(stream, line);
        return boost::regex_match(line, grammar().sections_line);
    } catch (const std::exception& e) {
        util::logger()->warn("error while checking if stream is version 1: {}", e.what());
        return false;
    }
}

} // namespace v1

} // namespace osr::format
