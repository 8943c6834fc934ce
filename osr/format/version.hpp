#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace osr::format {

// The format version of a document: only `major` selects a reader; `minor`
// and `patch` are carried along.
struct version
{
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;
    bool operator==(const version&) const = default;

    // Fills the version from "major.minor.patch" (see parse_version); leaves
    // it unchanged when the text does not parse.
    template <class Archive> void load_minimal(const Archive&, const std::string& text)
    {
        *this = parse_version(text);
    }
    template <class Archive> std::string save_minimal(const Archive&) const
    {
        return to_string(*this);
    }

    static version parse_version(const std::string& text);
    static std::string to_string(const version& v);
};

// Longer version texts are refused before they are split, so a hostile one
// costs nothing.
inline constexpr std::size_t max_version_text_size = 32;

// The text split at every "."; the first three pieces read with std::stoi
// (leading blanks and a sign accepted, trailing non-digits ignored). Fewer
// than three pieces, a piece beyond 32 bits or a text longer than
// max_version_text_size bytes throw std::out_of_range; a piece without a
// leading digit throws std::invalid_argument.
inline version parse_version(const std::string& text)
{
    return version::parse_version(text);
}

// "10.0.0".
inline std::string to_string(const version& v)
{
    return version::to_string(v);
}

} // namespace osr::format
