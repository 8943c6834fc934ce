#pragma once

// Identifiers between the format's tags and the model's: the same 128 bits.

#include "osr/persist/flex_vector.hpp"
#include "osr/util/uuid.hpp"

#include <vector>

namespace osr::format {

template <class To, class FromTag> util::uuid_for<To> retag(util::uuid_for<FromTag> id)
{
    return {id.w0, id.w1};
}

template <class To, class FromTag>
persist::flex_vector<util::uuid_for<To>>
retag_list(const persist::flex_vector<util::uuid_for<FromTag>>& in)
{
    std::vector<util::uuid_for<To>> ids;
    ids.reserve(in.size());
    for (const auto& id : in) {
        ids.push_back(retag<To>(id));
    }
    return persist::flex_vector<util::uuid_for<To>>(ids.begin(), ids.end());
}

template <class To, class Set> Set retag_set_into(const auto& in)
{
    Set out;
    for (const auto& id : in) {
        out = out.insert(retag<To>(id));
    }
    return out;
}

} // namespace osr::format
