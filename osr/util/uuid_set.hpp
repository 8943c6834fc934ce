#pragma once

#include "osr/util/uuid.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

namespace osr::util {

// uuid_hash already mixes every bit, so the flat tables need not mix again.
struct uuid_flat_hash : uuid_hash
{
    using is_avalanching = void;
};

// Open-addressing sets and maps of identifiers, for the scratch tables of an
// edit over many regions: one allocation for all entries. Nothing may depend
// on the order they iterate in.
template <class Tag> using uuid_flat_set = boost::unordered_flat_set<uuid_for<Tag>, uuid_flat_hash>;
template <class Tag, class V>
using uuid_flat_map = boost::unordered_flat_map<uuid_for<Tag>, V, uuid_flat_hash>;

} // namespace osr::util
