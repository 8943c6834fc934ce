#pragma once

// The steps that lift a document record to the next format version. Each is
// a pure function: it keeps the input's version (a loaded document carries
// the version it was read with) and shares every container whose element
// type did not change.

#include "osr/format/converter.hpp"
#include "osr/format/document_record.hpp"
#include "osr/format/v2/records.hpp"
#include "osr/format/v3/document.hpp"
#include "osr/format/v4/document.hpp"
#include "osr/format/v4/records.hpp"
#include "osr/format/v6/records.hpp"
#include "osr/format/v7/records.hpp"
#include "osr/format/v8/records.hpp"
#include "osr/persist/flex_vector.hpp"

#include <cstdint>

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

// The camel-case layout with typed ids, regions placed in the lanes of their
// sections, times in seconds. New ids are drawn from an engine seeded with
// `seed`, which becomes the arrangement's generator. Dangling references
// are dropped with a warning; a section without bar counts throws
// std::out_of_range "out of range".
v3::document_record upgrade_v2_to_v3(const v2::document_record& doc, std::uint32_t seed);

// Times from seconds to beats at the document's tempo; region lengths,
// buffer offsets and fades stay in seconds.
v4::document_record upgrade_v3_to_v4(const v3::document_record& doc);
// The editor's sequence of sections becomes the arrangement's timeline.
document_record_v5 upgrade_v4_to_v5(const v4::document_record& doc);
// The sections' probabilities gathered into one form, "form 001", whose id
// is drawn from the arrangement's generator.
v6::document_record upgrade_v5_to_v6(const document_record_v5& doc);
// Time signature, region groups with gain and mute, tuplet grid, edit mode.
v7::document_record upgrade_v6_to_v7(const v6::document_record& doc);

// The snap grid of version 7 for a version-6 grid division.
grid_division_record grid_division_from_v6(std::int32_t g);

// Editor times from beats over the whole timeline to seconds and positions
// by timeline entry.
v8::document_record upgrade_v7_to_v8(const v7::document_record& doc);
// Gives the arrangement an id drawn from its own generator.
document_record_v9 upgrade_v8_to_v9(const v8::document_record& doc);
// Adds the master chain, both devices bypassed.
document_record upgrade_v9_to_v10(const document_record_v9& doc);

// The steps 3 to 4 up to 8 to 9, in this order.
document_record_v9 upgrade_v3_to_v9(const v3::document_record& doc);

// The version-3 selection in beats at `tempo`, keeping its alternative.
template <> struct converter<v4::selection, v3::selection>
{
    static v4::selection apply(const v3::selection& s, const float& tempo);
};

// The selection of versions 4 to 7 placed on the timeline items.
template <> struct converter<v8::selection, v4::selection>
{
    static v8::selection apply(const v4::selection& s, const double& bpm,
                               const persist::flex_vector<v8::detail::timeline_item>& items);
};

} // namespace osr::format
