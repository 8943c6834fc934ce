/*
 * Converts identifiers between two 64-bit words and their hexadecimal text, and supplies the key
 * that the identifier hash mixes in. Writer and parser share one digit order, least significant
 * nibble first within each word, so a change to one must be made in the other or stored text reads
 * back as different words.
 */
#include "osr/util/uuid.hpp"

#include <array>
#include <chrono>
#include <random>
#include <stdexcept>

namespace osr::util::detail {

std::uint64_t uuid_hash_key() noexcept
{
    // Initialised once, even when threads race to the first call; a key that changed later would
    // make hash containers lose their entries.
    static const std::uint64_t key = []() noexcept {
        try {
            std::random_device device;
            return (std::uint64_t{device()} << 32) ^ device();
        } catch (...) {
            // Without a random device the clock still keeps the key unknown
            // to whoever wrote the document.
            const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
            return mix64(static_cast<std::uint64_t>(now));
        }
    }();
    return key;
}

void uuid_words_to_chars(std::uint64_t w0, std::uint64_t w1, char (&out)[36])
{
    static constexpr char hex[] = "0123456789abcdef";
    int digit = 0;
    for (std::size_t pos = 0; pos < 36; ++pos) {
        if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
            out[pos] = '-';
            continue;
        }
        // Digits 0 to 15 come from w0 and the rest from w1, so a w0 of 0x1 starts the text with
        // "1" and the lowest nibble of w1 lands at position 19.
        const std::uint64_t word = digit < 16 ? w0 : w1;
        out[pos] = hex[(word >> (4 * (digit % 16))) & 15u];
        ++digit;
    }
}

std::string uuid_words_to_string(std::uint64_t w0, std::uint64_t w1)
{
    char text[36];
    uuid_words_to_chars(w0, w1, text);
    return std::string(text, 36);
}

namespace {

// Digit values by byte; -1 for every other byte.
constexpr std::array<signed char, 256> hex_values = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    for (int c = 0; c < 10; ++c) {
        t['0' + c] = static_cast<signed char>(c);
    }
    for (int c = 0; c < 6; ++c) {
        t['a' + c] = static_cast<signed char>(10 + c);
        t['A' + c] = static_cast<signed char>(10 + c);
    }
    return t;
}();

} // namespace

std::pair<std::uint64_t, std::uint64_t> parse_uuid_words(std::string_view text)
{
    // The form every writer produces, without a branch per digit.
    if (text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' &&
        text[23] == '-') {
        // Text position of each digit, skipping the dashes: digit 12 is at position 14 and fills
        // bits 48 to 51 of the first word.
        static constexpr std::array<unsigned char, 32> at = {
            0,  1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 12, 14, 15, 16, 17,
            19, 20, 21, 22, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35};
        std::uint64_t w[2] = {0, 0};
        int bad = 0;
        for (int i = 0; i < 32; ++i) {
            // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
            const signed char v = hex_values[static_cast<unsigned char>(text[at[i]])];
            bad |= v;
            w[i / 16] |= static_cast<std::uint64_t>(static_cast<unsigned char>(v) & 15u)
                         << (4 * (i % 16));
        }
        // Valid digits leave the sign bit clear, while a single -1 makes the whole OR negative.
        if (bad >= 0) {
            return {w[0], w[1]};
        }
        // Falling through to the loop below could not help: with four dashes in 36 characters,
        // another non-digit leaves fewer than 32 digits.
        throw std::runtime_error("invalid uuid");
    }
    std::uint64_t words[2] = {0, 0};
    int count = 0;
    auto fail = [] { throw std::runtime_error("invalid uuid"); };
    for (const char c : text) {
        const signed char value = hex_values[static_cast<unsigned char>(c)];
        if (value < 0) {
            // The count is of digits, not characters, so 12 here is the dash at position 13.
            if (c == '-' && (count == 8 || count == 12 || count == 16 || count == 20)) {
                continue;
            }
            fail();
        }
        // Checked before the write: a 33rd digit would land past the words.
        if (count >= 32) {
            fail();
        }
        words[count / 16] |= static_cast<std::uint64_t>(value) << (4 * (count % 16));
        ++count;
    }
    if (count != 32) {
        fail();
    }
    return {words[0], words[1]};
}

} // namespace osr::util::detail
