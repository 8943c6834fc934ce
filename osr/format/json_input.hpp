#pragma once

// The parsed JSON of a document and the cursor that record readers walk it
// with (osr/util/json_reader.hpp). Include only from .cpp files: this pulls
// in rapidjson.

#include "osr/util/json_reader.hpp"

namespace osr::format {

using util::json_document;
using util::json_input;
using util::json_value;
using util::max_document_depth;
using util::max_document_size;
using util::parse_json;

// Enters the member `name` when present, runs `f`, leaves it.
template <class F> void in_member(json_input& ar, const char* name, F&& f)
{
    if (ar.select(name)) {
        ar.start_node();
        f();
        ar.finish_node();
    }
}

} // namespace osr::format
