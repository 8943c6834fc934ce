#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/persist/flex_vector.hpp"
#include "osr/persist/instances.hpp"
#include "osr/persist/map.hpp"

#include <chrono>
#include <cstddef>

namespace osr::model {

using seconds = std::chrono::duration<double>;

// The tail of a timeline item whose regions sound past its section's end.
struct overhang
{
    seconds start{};                               // start of the item that produced it
    seconds end{};                                 // when that item's last tail stops
    std::size_t item_index = 0;                    // index of that item
    persist::map<uuid_for<track>, region> regions; // per track, the region that sounds on
    bool operator==(const overhang&) const = default;
};

// Sorted by `end`; equal ends keep their order of creation.
using overhang_list = persist::flex_vector<overhang>;

// `previous` without the tails that have stopped by `start`.
overhang_list overhangs_at(overhang_list previous, seconds start);

// The overhangs in force at the item placed at `index` and `start` for
// `s` at `bpm`: the tails of earlier items still sounding, and its own.
overhang_list update_overhangs(overhang_list previous, const section& s, std::size_t index,
                               double bpm, seconds start);

} // namespace osr::model

// Compiled in timeline_nodes.cpp.
#define OSR_MODEL_OVERHANG_NODES(prefix) OSR_PERSIST_SEQUENCE(prefix, osr::model::overhang)

OSR_MODEL_OVERHANG_NODES(extern);
