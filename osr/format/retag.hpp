#pragma once

// Values between the format's records and the model's: identifiers as the
// same 128 bits, enumerations by name.

#include "osr/persist/flex_vector.hpp"
#include "osr/util/enum_meta.hpp"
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

// The model's value of the same name as the format's, or the other way round.
template <class To, class From> To by_name(From value)
{
    return util::enum_from_name_or_throw<To>(util::enum_to_name(value));
}

} // namespace osr::format
