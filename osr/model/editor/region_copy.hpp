#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/model/editor/selection.hpp"
#include "osr/model/timeline/time_pos.hpp"
#include "osr/persist/table.hpp"

#include <vector>

namespace osr::model {

// Regions taken out of (or copied from) an arrangement: where each one lay,
// and the records themselves, each once under the id its pick names.
struct regions_copy
{
    std::vector<timeline_pick> picks;
    persist::table<region> regions;
    bool operator==(const regions_copy&) const = default;
};

// A selection cut out of an arrangement: the selection to keep, what was cut
// and the arrangement without it.
struct selection_cut
{
    osr::model::selection selection;
    std::vector<timeline_pick> picks;
    persist::table<region> regions;
    osr::model::arrangement arrangement;
    bool operator==(const selection_cut&) const = default;
};

} // namespace osr::model
