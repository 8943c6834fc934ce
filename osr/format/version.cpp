/*
 * Turns version text into three numbers and back; the numbers print in plain form, so "+1.02.3x"
 * comes back as "1.2.3".
 */
#include "osr/format/version.hpp"

#include <stdexcept>
#include <string_view>
#include <vector>

namespace osr::format {

version version::parse_version(const std::string& text)
{
    if (text.size() > max_version_text_size) {
        throw std::out_of_range("invalid version text: longer than " +
                                std::to_string(max_version_text_size) + " bytes");
    }
    std::vector<std::string> pieces;
    std::string::size_type begin = 0;
    for (;;) {
        const auto dot = text.find('.', begin);
        if (dot == std::string::npos) {
            // The rest after the last dot counts as a piece even when empty, so "1.2." passes the
            // count of three and then fails in std::stoi with std::invalid_argument.
            pieces.push_back(text.substr(begin));
            break;
        }
        pieces.push_back(text.substr(begin, dot - begin));
        begin = dot + 1;
    }
    // Bounds-checked: "10" and "10.0" are refused, not padded. The standard
    // texts ("stoi", "vector::_M_range_check") do not say what failed.
    try {
        version v;
        v.major = std::stoi(pieces.at(0));
        v.minor = std::stoi(pieces.at(1));
        v.patch = std::stoi(pieces.at(2));
        return v;
    } catch (const std::out_of_range&) {
        throw std::out_of_range("invalid version text: \"" + text + "\"");
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid version text: \"" + text + "\"");
    }
}

std::string version::to_string(const version& v)
{
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

} // namespace osr::format
