/*
 * Turns a qualified C++ type name into an OSC address by rewriting its scope separators and
 * cutting what precedes the first slash.
 */
#include "osr/net/osc_address.hpp"

namespace osr::net::osc::detail {

std::string address_from_type_name(std::string_view name)
{
    std::string path;
    path.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            path += '/';
            ++i;
        } else {
            path += name[i];
        }
    }
    const auto slash = path.find('/');
    if (slash == std::string::npos) {
        return "/" + path;
    }
    // The slash itself is kept: "ns/a/b" gives "/a/b".
    return path.substr(slash);
}

} // namespace osr::net::osc::detail
