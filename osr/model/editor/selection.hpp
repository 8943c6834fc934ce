#pragma once

#include "osr/model/editor/playback_params.hpp"
#include "osr/model/timeline/time_pos.hpp"
#include "osr/persist/instances.hpp"
#include "osr/persist/table.hpp"
#include "osr/util/uuid.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <variant>

namespace osr::model {

// A point in time on some tracks. `track_anchor` is the index in the track
// order from which track ranges grow; -1 when that track was not found.
struct cursor
{
    track_id_set tracks;
    time_pos time;
    std::int64_t track_anchor = 0;
    bool operator==(const cursor&) const = default;
};

// A time range on some tracks; `time_anchor` is the side it was begun from.
// Nothing orders `start` and `end`: the queries take them as they are.
struct time_selection
{
    track_id_set tracks;
    time_pos start;
    time_pos end;
    time_pos time_anchor;
    std::int64_t track_anchor = 0;
    bool operator==(const time_selection&) const = default;
};

using pick_key = std::pair<util::uuid_for<region>, std::size_t>;

struct pick_key_fn
{
    pick_key operator()(const timeline_pick& p) const { return {p.region_id, p.item_index}; }
};

struct pick_key_hash
{
    std::size_t operator()(const pick_key& k) const noexcept
    {
        return static_cast<std::size_t>(util::hash_fold(util::hash_fold(0, k.first.w0), k.second));
    }
};

// Picks keyed by (region, item): a region repeated on the timeline can be
// selected in each item separately.
using pick_table = persist::table<timeline_pick, pick_key_fn, pick_key_hash>;

struct region_selection
{
    pick_table regions;
    bool operator==(const region_selection&) const = default;
};

// The order of the alternatives is stored in documents.
using selection = std::variant<cursor, time_selection, region_selection>;

} // namespace osr::model

// Compiled in editor_nodes.cpp.
#define OSR_MODEL_SELECTION_NODES(prefix)                                                          \
    OSR_PERSIST_TRIE(prefix, OSR_PERSIST_KEYED_TABLE_NODES(                                        \
                                 osr::model::timeline_pick, osr::model::pick_key_fn,               \
                                 osr::model::pick_key_hash, std::equal_to<osr::model::pick_key>))

OSR_MODEL_SELECTION_NODES(extern);
