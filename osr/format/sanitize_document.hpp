#pragma once

#include "osr/format/document.hpp"

namespace osr::model {

// Numbers that would break the model downstream (non-finite or non-positive
// tempo, zero beat unit, negative or non-finite times and durations,
// non-finite gains, weights and device values) take the field's default,
// order entries naming no section, track or form are dropped, a current form
// that names no form becomes the first form of the order (or none), and
// region groups outside the valid numbers become no group. Logs one warning
// per kind of value replaced.
document_t sanitize_document(document_t doc);

} // namespace osr::model
