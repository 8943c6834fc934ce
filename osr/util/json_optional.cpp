#include "osr/util/json_optional.hpp"

#include <string>

namespace osr::util {

bool is_missing_member(const cereal::Exception& e, const char* name)
{
    // cereal's text for a name that its search did not find.
    return std::string{e.what()} ==
           "JSON Parsing failed - provided NVP (" + std::string{name} + ") not found";
}

} // namespace osr::util
