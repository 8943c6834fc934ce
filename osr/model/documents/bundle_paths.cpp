#include "osr/model/documents/bundle_paths.hpp"

#include <filesystem>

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
    if (at == std::string::npos) {
        return {std::string(), std::filesystem::absolute(path).string()};
    }
    std::string rest = path;
    rest.erase(at, bundle_path_prefix.size());
    const auto sep = rest.find(bundle_path_separator);
    if (sep == std::string::npos) {
        // Only make_bundled_path builds these texts, and it always writes
        // the separator: read what has none as an archive without an entry.
        return {rest, std::string()};
    }
    return {rest.substr(0, sep), rest.substr(sep + bundle_path_separator.size())};
}

std::string make_bundled_path(const std::string& bundle_path, const std::string& entry_name)
{
    if (bundle_path.empty()) {
        return entry_name;
    }
    return bundle_path_prefix + bundle_path + bundle_path_separator + entry_name;
}

} // namespace osr::model
