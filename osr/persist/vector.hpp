#pragma once

#include "osr/persist/detail/sequence.hpp"

namespace osr::persist {

template <class T> class vector;

// The builder of a vector: vector<T>::transient() and back with persistent().
template <class T> using vector_transient = detail::sequence_transient<T, vector<T>>;

// Persistent indexable sequence: near-constant access, update and push_back,
// logarithmic insert, erase, slicing and concatenation; copies share all
// nodes.
template <class T> class vector : public detail::sequence<T, vector<T>>
{
    using base = detail::sequence<T, vector<T>>;

public:
    using transient_type = vector_transient<T>;
    using base::base;
    vector() = default;
};

} // namespace osr::persist
