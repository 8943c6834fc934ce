// Message records shaped like the remote control's, in a namespace of the
// tests' own: the first namespace is not part of an address.
#pragma once

#include "osr/util/uuid.hpp"

#include <cstdint>
#include <string>

namespace osr_test::osr::v1 {

struct section_tag
{
};

struct status
{
    std::int32_t playing = 0;
    float position = 0;
    float start = 0;
    float end = 0;
    ::osr::util::uuid_for<section_tag> section;
    ::osr::util::uuid_for<section_tag> next_section;
    std::string section_name;
    std::string next_section_name;
};

namespace track {
struct gain
{
    std::string id;
    float value = 0;
};
} // namespace track

} // namespace osr_test::osr::v1
