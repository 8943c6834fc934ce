#pragma once

// The JSON form of a version-1 document: the legacy text as one string,
// beside metadata that the document does not keep.

#include "osr/format/version.hpp"

#include <string>

namespace osr::format::v1 {

struct wrapper_record
{
    format::version version{1, 0, 0};
    std::string type;
    std::string artist;
    std::string title;
    std::string arrangement;
    bool operator==(const wrapper_record&) const = default;
};

} // namespace osr::format::v1
