#pragma once

// The model's document, where it came from, and the current format version.

#include "osr/format/version.hpp"
#include "osr/model/arrangement/records.hpp"
#include "osr/model/editor/editor.hpp"

#include <filesystem>
#include <string>
#include <variant>

namespace osr::model {

struct document_location_none
{
    bool operator==(const document_location_none&) const = default;
};
struct document_location_url
{
    std::string url;
    bool operator==(const document_location_url&) const = default;
};
// A plain document file.
struct document_location_file
{
    std::filesystem::path path;
    bool operator==(const document_location_file&) const = default;
};
// A bundle file on disk.
struct document_location_bundle_file
{
    std::filesystem::path path;
    bool operator==(const document_location_bundle_file&) const = default;
};
struct document_location_bundle_url
{
    std::string url;
    bool operator==(const document_location_bundle_url&) const = default;
};

// Decides how audio paths are resolved on loading and written on saving.
using document_location =
    std::variant<document_location_none, document_location_url, document_location_file,
                 document_location_bundle_file, document_location_bundle_url>;

// The current format version, 10.0.0.
format::version latest_document_version();

struct document_t
{
    // The version the document was read with; saving writes the current one.
    format::version version = latest_document_version();
    osr::model::arrangement arrangement;
    osr::model::editor editor;
    // The build that saved the document.
    std::string saved_with_melvador_version;
    bool operator==(const document_t&) const = default;
};

} // namespace osr::model
