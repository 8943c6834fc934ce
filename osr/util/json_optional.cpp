#include "osr/util/json_optional.hpp"

#include <string>

namespace osr::util {

bool is_missing_member(const cereal::Exception& e, const char* name)
{
    // cereal's text for a name that its search did not find.
    return std::string{e.what()} ==
           "JSON Parsing failed - provided NVP (" + std::string{name} + ") not found";
}

bool start_optional_node(cereal::JSONInputArchive& ar, const char* name)
{
    try {
        ar.setNextName(name);
        ar.startNode();
        return true;
    } catch (const cereal::RapidJSONException&) {
        throw;
    } catch (const cereal::Exception& e) {
        if (is_missing_member(e, name)) {
            return false;
        }
        throw;
    }
}

} // namespace osr::util
