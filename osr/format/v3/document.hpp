#pragma once

#include "osr/format/v3/records.hpp"
#include "osr/format/version.hpp"

#include <string>

namespace osr::format::v3 {

// The editor of a version-3 document, as far as an imported legacy text
// fills it; the version-3 view, player and selection belong to the reader
// of old layouts.
struct document_editor
{
    editor_timeline timeline;
    bool operator==(const document_editor&) const = default;
};

struct document_record
{
    format::version version{3, 0, 0};
    v3::arrangement arrangement;
    document_editor editor;
    std::string saved_with_melvador_version;
    bool operator==(const document_record&) const = default;
};

} // namespace osr::format::v3
