#pragma once

#include "osr/model/editor/clipboard.hpp"
#include "osr/model/editor/editor.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace osr::model {

struct split_action
{
    uuid_for<osr::model::track> track;
    seconds time{};
    bool unsnapped = false;
};

struct copy_action
{
};

struct cut_action
{
};

// None: the clipboard's current item.
struct paste_action
{
    std::optional<clipboard_item> item;
};

struct duplicate_action
{
};

struct paste_at_action
{
    std::int64_t track_index = 0;
    seconds time{};
    std::optional<clipboard_item> item;
};

using edit_clipboard_action_variant = std::variant<split_action, copy_action, cut_action,
                                                   paste_action, duplicate_action, paste_at_action>;

// Split, copy, cut and paste. Converts implicitly from any alternative.
struct edit_clipboard_action
{
    edit_clipboard_action_variant value;

    edit_clipboard_action() = default;

    template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, edit_clipboard_action> &&
             std::is_constructible_v<edit_clipboard_action_variant, T&&>)
        edit_clipboard_action(T&& alternative)
        : value(std::forward<T>(alternative))
    {
    }
};

// `now` is stamped on the items that copy and cut add to the clipboard.
std::pair<arrangement, editor> update(arrangement a, editor e, edit_clipboard_action action,
                                      clipboard_time now);

std::string describe(const edit_clipboard_action& action, const arrangement& a);

// The item's material copied anew (ids from `a`'s generator) and placed with
// its first track at `track_index` and its start at `time`; the placed
// material becomes the selection.
std::pair<arrangement, editor> paste_clipboard_item(arrangement a, editor e,
                                                    const clipboard_item& item,
                                                    std::int64_t track_index, seconds time);

} // namespace osr::model
