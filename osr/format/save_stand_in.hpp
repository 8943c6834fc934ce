#pragma once

// Stand-in for the document writer and its document type, kept to what the
// session store calls. The writer's own files replace this pair: it writes
// no more than the version and the audio file paths.

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "osr/model/arrangement/records.hpp"
#include "osr/model/editor/editor.hpp"

namespace osr::format {

struct version
{
    std::int32_t major = 10;
    std::int32_t minor = 0;
    std::int32_t patch = 0;
    friend bool operator==(const version&, const version&) = default;
};

} // namespace osr::format

namespace osr::model {

struct document_t
{
    format::version version;
    model::arrangement arrangement;
    model::editor editor;
    std::string saved_with_melvador_version;
};

struct document_location_none
{
};
struct document_location_url
{
    std::string url;
};
struct document_location_file
{
    std::filesystem::path path;
};
struct document_location_bundle_file
{
    std::filesystem::path path;
};
struct document_location_bundle_url
{
    std::string url;
};
using document_location =
    std::variant<document_location_none, document_location_url, document_location_file,
                 document_location_bundle_file, document_location_bundle_url>;

// Writes the document to `path` as indented JSON, its absolute audio paths
// relative to the folder of the location's file (none: `path`). Moving
// recordings is not part of the stand-in: `temporary_folders` must be empty.
void save_document(const std::string& path, document_t document,
                   const std::vector<std::string>& temporary_folders, document_location location);

// The temporary directory, then "ostrel", then "recordings".
std::string get_temporary_recordings_path();

} // namespace osr::model
