#pragma once

// Number texts at the edges of the doubles and of rapidjson's own
// conversion, for the tests of every JSON reader: each must read as strtod
// reads it (integer texts as integers where a field is integral).

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace osr::test {

inline const std::vector<std::string>& number_texts()
{
    static const std::vector<std::string> texts{
        "0e99",
        "0E-5",
        "-0e10",
        "0.0e0",
        "1e308",
        "1000e306", // past the largest double, within the grammar's exponent: infinity
        "4.9e-324",
        "2e-324", // below half the smallest double: zero
        "2.2250738585072011e-308",
        "2.2250738585072014e-308",
        "1.7976931348623157e308",
        "9007199254740993",
        "18446744073709551616",
        "-9223372036854775809",
        "0.1",
        "1.5",
        "-2.5e-3",
        "123456789012345678901234567890",
        "0.30000000000000004",
        "1e-7",
        "1.5e21",
        "-0.0",
        "0",
        "-0", // an integer text: the integer zero, read without its sign
    };
    return texts;
}

// A text of digits only, perhaps negative: an integer where a field is one.
inline bool is_integer_text(const std::string& text)
{
    return text.find_first_of(".eE") == std::string::npos;
}

inline bool same_double(double a, double b)
{
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

} // namespace osr::test
