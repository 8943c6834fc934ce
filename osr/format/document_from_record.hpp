#pragma once

// A read document record turned into the model.

#include "osr/format/converter.hpp"
#include "osr/format/document.hpp"
#include "osr/format/document_record.hpp"
#include "osr/model/editor/selection.hpp"

namespace osr::format {

template <> struct converter<model::selection, v8::selection>
{
    // Positions keep their item and beats; their sections are filled in once
    // the timeline is drawn.
    static model::selection apply(const v8::selection& s);
};

} // namespace osr::format

namespace osr::model {

// Every value, order and structure kept; only ids change their tag and the
// master devices' parameter names become their enumerations (an unknown
// name throws std::runtime_error "unknown enum name").
arrangement arrangement_from_record(const format::arrangement_record& record);

// The stored editor without its timeline, which is drawn afresh.
editor editor_from_record(const format::editor_record& record);

// The whole conversion: the arrangement and editor, values that would break
// the model replaced by defaults (sanitize_document), audio paths
// resolved for `location`, references to missing sections, tracks and
// duplicate files cleaned up, the timeline drawn from the stored generator
// and the selection anchored on it.
document_t document_from_record(const format::document_record& record,
                                const document_location& location);

} // namespace osr::model
