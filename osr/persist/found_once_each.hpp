#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

namespace osr::persist {

// Whether `items` are exactly the `size` entries of a container: `find` gives
// each item's entry there (nullptr when it has none), and no entry comes up
// twice. Lets an edit hand back the container it would rebuild equal.
template <class Items, class Find>
bool found_once_each(const Items& items, std::size_t size, Find find)
{
    if (items.size() != size) {
        return false;
    }
    using entry = decltype(find(*items.begin()));
    std::vector<entry> entries;
    entries.reserve(items.size());
    for (const auto& item : items) {
        const entry found = find(item);
        if (found == nullptr) {
            return false;
        }
        entries.push_back(found);
    }
    std::sort(entries.begin(), entries.end(), std::less<>{});
    return std::adjacent_find(entries.begin(), entries.end()) == entries.end();
}

} // namespace osr::persist
