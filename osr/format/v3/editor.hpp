/*
 * Joins the beat-based view and player with version 4's selection, where region picks are keyed by
 * region and timeline item.
 */
#pragma once

#include "osr/format/records_common.hpp"
#include "osr/format/v3/records.hpp"
#include "osr/format/v4/records.hpp"

namespace osr::format::v3 {

// The editor of versions 5 and 6.
struct editor
{
    editor_timeline_record timeline;
    v3::view view;
    v3::player player;
    v4::selection selection;
    placeholder clipboard;
    bool operator==(const editor&) const = default;
};

} // namespace osr::format::v3
