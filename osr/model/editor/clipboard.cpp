/*
 * Keeps the clipboard's history as a value: update takes the old state and returns the new one,
 * and the selected entry is what current_clipboard_item hands out for pasting.
 */
#include "osr/model/editor/clipboard.hpp"

#include "osr/model/arrangement/visit.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace osr::model {

namespace {

using detail::overloaded;

// Zero takes the singular form, as in "0 region".
const char* plural(std::size_t n)
{
    return n >= 2 ? "s" : "";
}

} // namespace

clipboard update(clipboard c, clipboard_action action)
{
    return std::visit(overloaded{
                          [&](const add_to_clipboard_action& a) {
                              // The old size is also the index the new item will get. With A, B
                              // and A selected, adding B selects index 1, adding A changes
                              // nothing, and adding C appends it and selects 2. Equality includes
                              // `copied_at`, so the same material copied at another time is a new
                              // item.
                              const std::uint64_t n = c.items.size();
                              if (n > 0 && c.items.back() == a.item) {
                                  c.selected = n - 1;
                                  return c;
                              }
                              if (n > 0 && c.items[std::min(c.selected, n - 1)] == a.item) {
                                  return c;
                              }
                              c.items = c.items.push_back(a.item);
                              c.selected = n;
                              return c;
                          },
                          [&](const select_clipboard_action& a) {
                              // An index out of range is ignored, which keeps `selected` below the
                              // size.
                              if (a.index < c.items.size()) {
                                  c.selected = a.index;
                              }
                              return c;
                          },
                      },
                      action);
}

std::optional<clipboard_item> current_clipboard_item(const clipboard& c)
{
    // Also covers the empty clipboard, where `selected` is 0 and so is the size.
    if (c.selected < c.items.size()) {
        return c.items[c.selected];
    }
    return std::nullopt;
}

std::string describe(const clipboard_item& item)
{
    const auto& items = item.timeline.items;
    return std::visit(
        overloaded{
            [](const cursor&) { return std::string{"Empty selection"}; },
            [&](const time_selection& t) {
                // Converted with the item's own timeline, as it was when copied.
                const double length = (t.end.to_seconds(items) - t.start.to_seconds(items)).count();
                const std::size_t tracks = t.tracks.size();
                return fmt::format("{:.2f}s time on {} track{}", length, tracks, plural(tracks));
            },
            [](const region_selection& r) {
                const std::size_t n = r.regions.size();
                return fmt::format("{} region{}", n, plural(n));
            },
        },
        item.selection);
}

} // namespace osr::model
