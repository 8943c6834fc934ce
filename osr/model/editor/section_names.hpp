#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/persist/table.hpp"

#include <string>
#include <unordered_set>

namespace osr::model {

// A name no section of `sections` has: a trailing number of `name` counted up
// keeping its width ("Part 007" -> "Part 008"), a name of digits counted up
// as a number, any other name followed by " 2", " 3" and so on.
std::string unique_section_name(const persist::table<section>& sections, const std::string& name);

// The same over the names in `taken`, for a caller that names many sections
// in a row and keeps the names so far.
std::string unique_section_name(const std::unordered_set<std::string>& taken,
                                const std::string& name);

} // namespace osr::model
