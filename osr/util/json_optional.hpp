#pragma once

// Optional members for the JSON input archives (the library's own and
// cereal's), which otherwise throw when a named member is missing. A member
// that is present but of the wrong kind still fails with the reader's own
// text.

#include "osr/util/json.hpp"

namespace osr::util {

// Whether `e` is the archives' report that the current object has no member
// `name`.
bool is_missing_member(const cereal::Exception& e, const char* name);

namespace detail {

// Runs `read`; false when it failed only because the member is missing.
template <class F> bool unless_missing(const char* name, F&& read)
{
    try {
        read();
        return true;
    } catch (const cereal::RapidJSONException&) {
        throw;
    } catch (const cereal::Exception& e) {
        if (is_missing_member(e, name)) {
            return false;
        }
        throw;
    }
}

} // namespace detail

// Loads the member `name` into `value` when the current object has it; leaves
// `value` as it is otherwise. An array in place of an object has no members.
template <class Archive, class T>
bool load_optional_member(Archive& ar, const char* name, T& value)
{
    return detail::unless_missing(name, [&] { ar(cereal::make_nvp(name, value)); });
}

// Enters the member `name` as a node (finish it with ar.finishNode()) when the
// current object has it. A member that is neither an object nor an array
// fails with "rapidjson internal assertion failure: IsObject()".
template <class Archive> bool start_optional_node(Archive& ar, const char* name)
{
    return detail::unless_missing(name, [&] {
        ar.setNextName(name);
        ar.startNode();
    });
}

} // namespace osr::util
