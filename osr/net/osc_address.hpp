// OSC addresses derived from message record types.
#pragma once

#include <boost/core/demangle.hpp>

#include <string>
#include <string_view>
#include <typeinfo>

namespace osr::net::osc::detail {

// "ns::osr::v1::track::gain" -> "/osr/v1/track/gain": "::" becomes "/" and
// the first namespace is dropped; a name without one gets a leading "/".
std::string address_from_type_name(std::string_view name);

// The address of a record type, computed once per type.
template <class T> const std::string& address_of()
{
    static const std::string address =
        address_from_type_name(boost::core::demangle(typeid(T).name()));
    return address;
}

} // namespace osr::net::osc::detail
