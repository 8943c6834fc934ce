#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/persist/set.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace osr::model {

struct add_timeline_item_action
{
    std::optional<std::size_t> position; // none: append
    uuid_for<section> id;
};

struct add_timeline_items_action
{
    std::optional<std::size_t> position;
    persist::flex_vector<uuid_for<section>> ids;
};

struct replace_timeline_item_action
{
    std::size_t index = 0;
    uuid_for<section> id;
};

struct replace_timeline_items_after_action
{
    std::size_t index = 0;
    uuid_for<section> id;
};

struct remove_timeline_item_action
{
    std::size_t index = 0;
};

struct move_timeline_item_action
{
    std::size_t from = 0;
    std::size_t to = 0; // the gap before which the entry lands
};

struct move_timeline_items_action
{
    std::size_t to = 0; // counted without the moved entries
    persist::set<std::size_t> indices;
};

struct clear_timeline_action
{
};

struct change_timeline_action
{
    persist::flex_vector<uuid_for<section>> ids;
};

struct cleanup_timeline_action
{
};

using timeline_action =
    std::variant<add_timeline_item_action, add_timeline_items_action, replace_timeline_item_action,
                 replace_timeline_items_after_action, remove_timeline_item_action,
                 move_timeline_item_action, move_timeline_items_action, clear_timeline_action,
                 change_timeline_action, cleanup_timeline_action>;

// Works on positions only. Only a move whose `from` is past the end throws
// (std::out_of_range "out of range"); other positions past the end append or
// change nothing. The arrangement is read by the cleanup alone.
timeline update(timeline t, const timeline_action& action, const arrangement& a);

std::string describe(const timeline_action& action, const arrangement& a);

} // namespace osr::model
