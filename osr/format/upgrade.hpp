#pragma once

// The steps that lift a document record to the next format version. Each is
// a pure function: it keeps the input's version (a loaded document carries
// the version it was read with) and shares every container whose element
// type did not change.

#include "osr/format/converter.hpp"
#include "osr/format/document_record.hpp"
#include "osr/format/v3/document.hpp"
#include "osr/format/v4/records.hpp"
#include "osr/format/v7/records.hpp"
#include "osr/format/v8/records.hpp"
#include "osr/persist/flex_vector.hpp"

namespace osr::format {

namespace v8::detail {
// A version-7 timeline entry laid out in seconds.
struct timeline_item
{
    double start = 0.0;
    double end = 0.0;
    double bpm = 120.0;
    bool operator==(const timeline_item&) const = default;
};
} // namespace v8::detail

// Editor times from beats over the whole timeline to seconds and positions
// by timeline entry.
v8::document_record upgrade_v7_to_v8(const v7::document_record& doc);
// Gives the arrangement an id drawn from its own generator.
document_record_v9 upgrade_v8_to_v9(const v8::document_record& doc);
// Adds the master chain, both devices bypassed.
document_record upgrade_v9_to_v10(const document_record_v9& doc);

// Versions 3 to 9 in one go. Not available yet: throws std::runtime_error.
document_record_v9 upgrade_v3_to_v9(const v3::document_record& doc);

// The selection of versions 4 to 7 placed on the timeline items.
template <> struct converter<v8::selection, v4::selection>
{
    static v8::selection apply(const v4::selection& s, const double& bpm,
                               const persist::flex_vector<v8::detail::timeline_item>& items);
};

} // namespace osr::format
