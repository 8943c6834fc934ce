#pragma once

#include "osr/persist/detail/sequence.hpp"

namespace osr::persist {

// Persistent indexable sequence: O(log n) access, update, push_back, insert,
// erase, slicing and concatenation; copies share all nodes.
template <class T> class vector : public detail::sequence<T, vector<T>>
{
    using base = detail::sequence<T, vector<T>>;

public:
    using base::base;
    vector() = default;
};

} // namespace osr::persist
