/*
 * Declares the steps that the reducer's visitor calls, with two helpers for editing order lists.
 * Each step takes the arrangement by value and returns the changed one, so a caller moves its own
 * in and assigns the result.
 */
#pragma once

// The arrangement reducer's larger steps, compiled apart from its dispatch:
// together they made one unit too costly to compile.

#include "osr/model/arrangement/actions.hpp"
#include "osr/model/arrangement/records.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>

namespace osr::model::detail {

template <class Id>
persist::flex_vector<Id> erase_first(const persist::flex_vector<Id>& order, const Id& id)
{
    const auto it = std::find(order.begin(), order.end(), id);
    // An unknown identifier leaves the list as it is. Only the first match is removed, which is
    // enough as long as an order list names each item once.
    if (it == order.end()) {
        return order;
    }
    return order.erase(static_cast<std::size_t>(std::distance(order.begin(), it)));
}

template <class Id>
persist::flex_vector<Id> insert_or_append(const persist::flex_vector<Id>& order,
                                          std::optional<std::size_t> position, const Id& id)
{
    if (!position) {
        return order.push_back(id);
    }
    // A position past the end appends: 9 in a list of three becomes 3.
    return order.insert(std::min(*position, order.size()), id);
}

arrangement remove_track(arrangement a, const uuid_for<track>& id);
arrangement delete_section(arrangement a, const uuid_for<section>& id);
// The identifier is a reference, so one stored inside the arrangement being moved in must be
// copied first.
arrangement update_form(arrangement a, const uuid_for<form>& id, const form_action& action);
arrangement add_section(arrangement a, std::optional<std::size_t> position);
arrangement delete_form(arrangement a, const uuid_for<form>& id);
arrangement duplicate_current_form(arrangement a);
arrangement update_region(arrangement a, const region_tuple_action& action);
arrangement duplicate_tracks(arrangement a, const duplicate_tracks_action& action);
arrangement move_track(arrangement a, const move_track_action& action);

} // namespace osr::model::detail
