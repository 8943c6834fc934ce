#pragma once

// The model turned into the records of the current format.

#include "osr/format/converter.hpp"
#include "osr/format/document.hpp"
#include "osr/format/document_record.hpp"
#include "osr/model/editor/selection.hpp"

namespace osr::format {

template <> struct converter<v8::selection, model::selection>
{
    // Positions keep their item and beats; their section is not stored.
    static v8::selection apply(const model::selection& s);
};

// Every member from the model: ids keep their bits, numbers their type and
// value, containers their elements; the view's enumerations and the device
// parameters go by name, and what the format does not store (the drawn
// timeline, the last snap, the clipboard) becomes placeholders. Throws
// std::runtime_error "unknown enum value" for a value without a name.
document_record make_document_record(const model::document_t& doc);

} // namespace osr::format
