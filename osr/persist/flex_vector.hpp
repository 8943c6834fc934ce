#pragma once

#include "osr/persist/vector.hpp"

namespace osr::persist {

// Persistent sequence with cheap insertion, erasure and concatenation
// anywhere. The same tree as vector, so a vector converts for free.
template <class T> class flex_vector : public detail::sequence<T, flex_vector<T>>
{
    using base = detail::sequence<T, flex_vector<T>>;

public:
    using base::base;
    flex_vector() = default;
    flex_vector(const vector<T>& v) { this->adopt(v.root()); }
};

} // namespace osr::persist
