#pragma once

#include "osr/persist/vector.hpp"

namespace osr::persist {

template <class T> class flex_vector;

// The builder of a flex_vector: flex_vector<T>::transient() and back with
// persistent().
template <class T> using flex_vector_transient = detail::sequence_transient<T, flex_vector<T>>;

// Persistent sequence with cheap insertion, erasure and concatenation
// anywhere. The same tree as vector, so a vector converts for free.
template <class T> class flex_vector : public detail::sequence<T, flex_vector<T>>
{
    using base = detail::sequence<T, flex_vector<T>>;

public:
    using transient_type = flex_vector_transient<T>;
    using base::base;
    flex_vector() = default;
    flex_vector(const vector<T>& v) { this->adopt(v.detail_tree()); }
};

} // namespace osr::persist
