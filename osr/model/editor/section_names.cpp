#include "osr/model/editor/section_names.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <unordered_set>

namespace osr::model {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Characters a numbered name may hold besides digits.
bool is_word(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '(' || c == ')' ||
           c == ' ';
}

struct numbered
{
    std::string base;
    std::int64_t number = 2;
    std::size_t width = 0;
};

// The number in `digits`, with its width; 2 and no width when it does not
// fit in an int.
void read_number(std::string_view digits, numbered& n)
{
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (!digits.empty() && ec == std::errc{} && end == digits.data() + digits.size()) {
        n.number = value;
        n.width = digits.size();
    }
}

// A scan in place of the pattern "([a-zA-Z_\(\) ]+(\d+[a-zA-Z_\(\) ]+)*)(\d+)$"
// matched against the whole name: it starts with a word character, holds only
// word characters and digits, and ends with digits. A scan runs in linear time
// and constant stack on names of any length.
numbered split(const std::string& name)
{
    numbered n;
    const bool all_allowed =
        std::all_of(name.begin(), name.end(), [](char c) { return is_word(c) || is_digit(c); });
    if (!name.empty() && is_word(name.front()) && is_digit(name.back()) && all_allowed) {
        std::size_t k = name.size();
        while (is_digit(name[k - 1])) {
            --k;
        }
        n.base = name.substr(0, k);
        read_number(std::string_view(name).substr(k), n);
        return n;
    }
    if (std::all_of(name.begin(), name.end(), is_digit)) {
        read_number(name, n);
        return n;
    }
    n.base = name + " ";
    return n;
}

std::string padded(std::int64_t number, std::size_t width)
{
    std::string digits = std::to_string(number);
    if (digits.size() < width) {
        digits.insert(0, width - digits.size(), '0');
    }
    return digits;
}

} // namespace

namespace {

template <class Names> std::string first_name_not_in(const Names& used, const std::string& name)
{
    const auto parts = split(name);
    // 64-bit, so that counting up from the largest int goes on.
    for (std::int64_t n = parts.number;; ++n) {
        auto candidate = parts.base + padded(n, parts.width);
        if (used.count(candidate) == 0) {
            return candidate;
        }
    }
}

} // namespace

std::string unique_section_name(const persist::table<section>& sections, const std::string& name)
{
    std::unordered_set<std::string_view> used;
    used.reserve(sections.size());
    for (const auto& s : sections) {
        used.insert(s.name);
    }
    return first_name_not_in(used, name);
}

std::string unique_section_name(const std::unordered_set<std::string>& taken,
                                const std::string& name)
{
    return first_name_not_in(taken, name);
}

} // namespace osr::model
