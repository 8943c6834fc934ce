#pragma once

#include "osr/format/records_common.hpp"

#include <string>

namespace osr::format::v6 {

// Forms, from version 6 on.
struct form
{
    form_id id;
    std::string name;
    probability_map start_probabilities;
    transition_map transition_probabilities;
    bool operator==(const form&) const = default;
};

} // namespace osr::format::v6
