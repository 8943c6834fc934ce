// Hand-made OSC datagrams and the parse error each must give; shared by the
// codec tests and the fuzzer's seeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace osr::test::osc {

// A text atom: the bytes, a NUL, zero padding to a multiple of 4.
inline std::string atom(const std::string& s)
{
    // The NUL is added before the padding, so there is at least one. "/osr/v1/play" has 12 bytes,
    // 13 with its NUL, and ends at 16; an empty text gives four zero bytes.
    std::string out = s;
    out.push_back('\0');
    while (out.size() % 4 != 0) {
        out.push_back('\0');
    }
    return out;
}

// Most significant byte first, as OSC sends its numbers: 0x3f800000 gives 3f 80 00 00, which is
// the float 1.0. Each cast keeps the low 8 bits.
inline std::string be32(std::uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

struct fixture
{
    const char* name;
    std::string bytes;
    // Zero in the rows that parse. Otherwise the number follows the part at fault: 1 for the
    // address, 2 for the type tag string, 3 for the argument data, 4 for a tag that is not
    // supported.
    int error;
    // Counts what was read before the error too: ",is" with only an int behind it fails, yet
    // records 1.
    std::size_t arguments; // arguments recorded
};

inline std::vector<fixture> fixtures()
{
    using namespace std::string_literals;
    const std::string play = atom("/osr/v1/play");
    const std::string gain = atom("/osr/v1/track/gain");
    std::string bad_address_padding = play;
    // The text takes bytes 0 to 11 and its NUL byte 12, so byte 14 is padding.
    bad_address_padding[14] = 'x';
    std::string bundle = atom("#bundle") + be32(0) + be32(1);
    const std::string element = play + atom(",");
    // The size in front of the element is 16 + 4 = 20.
    bundle += be32(static_cast<std::uint32_t>(element.size())) + element;
    std::string long_text =
        atom("/osr/v1/timeline/add") + atom(",s") + atom(std::string(4980, 'a'));
    // The address takes 24 bytes and the tags 4, so 4068 letters are left and the text's NUL is
    // cut off. 4096 is still a multiple of 4, so the length alone does not give the fault away.
    long_text.resize(4096);
    // Eight tags but only six values with bytes, since T and F carry their value in the tag. In
    // order: 7, 1.0, the 64-bit 9, 2.0, "text", and a blob of 3 bytes with one byte of padding.
    const std::string every_tag = atom("/x") + atom(",ifhdsbTF") + be32(7) + be32(0x3f800000) +
                                  be32(0) + be32(9) + be32(0x40000000) + be32(0) + atom("text") +
                                  be32(3) + "abc\0"s;
    // Literals with a zero byte inside need the s suffix, or the string would end at the first
    // NUL. The two huge blob counts are chosen to wrap in 32 bits: 0xFFFFFFFC plus the count's own
    // 4 bytes is 0, and 0xFFFFFFFF rounded up to a multiple of 4 is 0 too.
    return {
        {"no_arguments", play + atom(","), 0, 0},
        {"every_supported_tag", every_tag, 0, 8},
        {"wildcard_address_parses", atom("/osr/v1/*") + atom(","), 0, 0},
        {"empty_text_and_blob", gain + atom(",sb") + atom("") + be32(0), 0, 2},
        {"empty_datagram", "", 1, 0},
        {"address_without_type_tags", play, 2, 0},
        {"address_padding_not_zero", bad_address_padding + atom(","), 1, 0},
        {"address_padding_cut_off", play.substr(0, 13), 1, 0},
        {"address_without_nul", "/osr", 1, 0},
        {"address_without_slash", atom("osr/v1/play") + atom(","), 1, 0},
        {"bundle", bundle, 1, 0},
        {"type_tags_without_comma", play + atom("i") + be32(1), 2, 0},
        {"type_tags_without_nul", play + ",iii", 2, 0},
        {"type_tags_padding_cut_off", play + ",iiii" + "\0\0"s, 2, 0},
        {"type_tags_padding_not_zero", play + ",i\0x"s + be32(1), 2, 0},
        {"tag_N", play + atom(",N"), 4, 0},
        {"tag_I", play + atom(",I"), 4, 0},
        {"tag_t", play + atom(",t") + be32(0) + be32(1), 4, 0},
        {"tag_c", play + atom(",c") + be32('a'), 4, 0},
        {"array_bracket", play + atom(",[i]") + be32(1), 4, 0},
        {"unsupported_after_good", play + atom(",iS") + be32(1) + atom("sym"), 4, 1},
        {"fewer_arguments_than_tags", play + atom(",is") + be32(1), 3, 1},
        {"bytes_after_last_argument", play + atom(",i") + be32(1) + be32(2), 3, 1},
        {"truncated_int", play + atom(",i") + "\0\0"s, 3, 0},
        {"truncated_double", play + atom(",d") + be32(0), 3, 0},
        {"text_without_nul", play + atom(",s") + "abcd", 3, 0},
        {"text_padding_not_zero", play + atom(",s") + "ab\0x"s, 3, 0},
        {"text_padding_cut_off", play + atom(",s") + "abcd\0"s, 3, 0},
        {"blob_without_count", play + atom(",b") + "\0\0"s, 3, 0},
        {"blob_count_past_end", play + atom(",b") + be32(9) + "abcd", 3, 0},
        {"blob_count_near_max", play + atom(",b") + be32(0xFFFFFFFCu) + "abcd", 3, 0},
        {"blob_count_max", play + atom(",b") + be32(0xFFFFFFFFu), 3, 0},
        {"blob_padding_not_zero", play + atom(",b") + be32(1) + "a\0\0x"s, 3, 0},
        {"length_not_multiple_of_4", play + atom(",i") + be32(1) + "x", 3, 1},
        {"long_text_cut_at_4096", long_text, 3, 0},
    };
}

} // namespace osr::test::osc
