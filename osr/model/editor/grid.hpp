#pragma once

#include <cstdint>
#include <utility>

namespace osr::model {

// The snap grid. `div` 1 is one bar; another positive `div` is a step of
// beat unit / min(div, 64) beats; 0 or less is no grid. A tuplet applies
// first / second when both are positive; 0/0 means none.
struct grid
{
    std::int32_t div = 4;
    std::pair<std::int32_t, std::int32_t> tuplet{0, 0};
    bool operator==(const grid&) const = default;
};

} // namespace osr::model
