#include "osr/util/uuid.hpp"

#include <stdexcept>

namespace osr::util::detail {

std::string uuid_words_to_string(std::uint64_t w0, std::uint64_t w1)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(36, '-');
    int digit = 0;
    for (std::size_t pos = 0; pos < out.size(); ++pos) {
        if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
            continue;
        }
        const std::uint64_t word = digit < 16 ? w0 : w1;
        out[pos] = hex[(word >> (4 * (digit % 16))) & 15u];
        ++digit;
    }
    return out;
}

std::pair<std::uint64_t, std::uint64_t> parse_uuid_words(std::string_view text)
{
    std::uint64_t words[2] = {0, 0};
    int count = 0;
    auto fail = [] { throw std::runtime_error("invalid uuid"); };
    for (const char c : text) {
        std::uint64_t value = 0;
        if (c >= '0' && c <= '9') {
            value = static_cast<std::uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value = static_cast<std::uint64_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value = static_cast<std::uint64_t>(c - 'A' + 10);
        } else if (c == '-' && (count == 8 || count == 12 || count == 16 || count == 20)) {
            continue;
        } else {
            fail();
        }
        // Checked before the write: a 33rd digit would land past the words.
        if (count >= 32) {
            fail();
        }
        words[count / 16] |= value << (4 * (count % 16));
        ++count;
    }
    if (count != 32) {
        fail();
    }
    return {words[0], words[1]};
}

} // namespace osr::util::detail
