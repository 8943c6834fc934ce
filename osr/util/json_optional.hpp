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

// Loads the member `name` into `value` when the current object has it; leaves
// `value` as it is otherwise. An array in place of an object has no members.
template <class Archive, class T>
bool load_optional_member(Archive& ar, const char* name, T& value)
{
    try {
        ar(cereal::make_nvp(name, value));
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

// Enters the member `name` as a node (finish it with ar.finishNode()) when the
// current object has it. A member that is neither an object nor an array
// fails with "rapidjson internal assertion failure: IsObject()".
template <class Archive> bool start_optional_node(Archive& ar, const char* name)
{
    try {
        ar.setNextName(name);
        ar.startNode();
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

} // namespace osr::util
