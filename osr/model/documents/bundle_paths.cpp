/*
 * Joins an archive path and an entry name into one audio path string, splits such a string again,
 * and tests entry names. Splitting undoes make_bundled_path for a non-empty archive path that has
 * no ":" in it. Neither building nor splitting runs the name test, and check_bundle_entry_name is
 * its throwing form.
 */
#include "osr/model/documents/bundle_paths.hpp"

#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace osr::model {

const std::string bundle_path_prefix = "bundle:";
const std::string bundle_path_separator = ":";

bool is_bundle_path_format(const std::string& path)
{
    return path.compare(0, bundle_path_prefix.size(), bundle_path_prefix) == 0;
}

std::pair<std::string, std::string> extract_bundle_audio_path(const std::string& path)
{
    const auto at = path.find(bundle_path_prefix);
    if (at == std::string::npos)
        return {std::string{}, std::filesystem::absolute(path).string()};
    std::string rest = path;
    rest.erase(at, bundle_path_prefix.size());
    // The first separator divides, so "bundle:a.zip:b:c.wav" gives "a.zip" and "b:c.wav".
    const auto sep = rest.find(bundle_path_separator);
    if (sep == std::string::npos)
        return {rest, std::string{}};
    return {rest.substr(0, sep), rest.substr(sep + bundle_path_separator.size())};
}

std::string make_bundled_path(const std::string& bundle, const std::string& entry)
{
    if (bundle.empty())
        return entry;
    return bundle_path_prefix + bundle + bundle_path_separator + entry;
}

bool is_safe_bundle_entry_name(const std::string& entry)
{
    if (entry.empty() || entry.front() == '/')
        return false;
    if (entry.find('\0') != std::string::npos || entry.find('\\') != std::string::npos)
        return false;
    std::string_view rest{entry};
    for (;;) {
        const auto slash = rest.find('/');
        // Without a slash, npos as the length takes all that remains as the last component. "a/"
        // leaves an empty remainder after its slash and is refused.
        const std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        rest.remove_prefix(slash + 1);
    }
}

void check_bundle_entry_name(const std::string& entry)
{
    if (!is_safe_bundle_entry_name(entry))
        throw std::runtime_error("unsafe entry name in bundle: " + entry);
}

} // namespace osr::model
