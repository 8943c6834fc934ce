#pragma once

#include "osr/persist/map.hpp"
#include "osr/persist/set.hpp"
#include "osr/persist/table.hpp"

namespace osr::persist {

// Reports how `next` differs from `prev` (two maps, sets or tables of the same
// type): added(entry) for entries only in next, removed(entry) for entries
// only in prev, changed(old, new) for keys in both whose entries differ.
// Sub-tries the two share are skipped, so comparing two versions costs the
// paths that differ. Entries come in trie order; for a map an entry is
// const std::pair<K, V>&.
template <class Container, class Added, class Removed, class Changed>
void diff(const Container& prev, const Container& next, Added&& added, Removed&& removed,
          Changed&& changed)
{
    using impl = typename Container::detail_impl;
    impl::diff(prev.detail_root(), next.detail_root(), 0, added, removed, changed);
}

} // namespace osr::persist
