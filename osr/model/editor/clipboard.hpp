#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/model/editor/selection.hpp"
#include "osr/model/timeline/timeline_state.hpp"
#include "osr/persist/instances.hpp"
#include "osr/persist/vector.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace osr::model {

using clipboard_time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A copy recorded as its whole source context; pasting extracts the material
// from it later.
struct clipboard_item
{
    osr::model::arrangement arrangement;
    timeline_state timeline;
    osr::model::selection selection;
    clipboard_time copied_at{};
    bool operator==(const clipboard_item&) const = default;
};

struct clipboard
{
    persist::vector<clipboard_item> items; // oldest first, only appended to
    std::uint64_t selected = 0;            // below items.size() unless empty
    bool operator==(const clipboard&) const = default;
};

struct add_to_clipboard_action
{
    clipboard_item item;
};

struct select_clipboard_action
{
    std::uint64_t index = 0;
};

using clipboard_action = std::variant<add_to_clipboard_action, select_clipboard_action>;

clipboard update(clipboard c, clipboard_action action);

std::optional<clipboard_item> current_clipboard_item(const clipboard& c);

// A one-line label such as "1.50s time on 2 tracks" or "3 regions".
std::string describe(const clipboard_item& item);

} // namespace osr::model

// Compiled in editor_nodes.cpp.
#define OSR_MODEL_CLIPBOARD_NODES(prefix) OSR_PERSIST_SEQUENCE(prefix, osr::model::clipboard_item)

OSR_MODEL_CLIPBOARD_NODES(extern);
