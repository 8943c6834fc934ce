#pragma once

// Audio paths by document location: absolute in the model, relative to the
// document's folder in a saved file.

#include "osr/format/document.hpp"

#include <filesystem>

namespace osr::model {

// The weakly canonical form of base / rel. Throws std::runtime_error "can
// only combine an absolute with a relative path (1)" when base is relative,
// "(2)" when rel is absolute.
std::filesystem::path combine_paths(const std::filesystem::path& base,
                                    const std::filesystem::path& rel);

// The location with a relative file or bundle path made absolute against the
// current folder; an empty path and other locations stay as they are.
document_location absolute_location(document_location location);

// Makes the stored audio paths of a loaded document absolute for where it
// came from. Throws std::runtime_error for a location that cannot serve as
// a base ("can only absolutize to absolute path", "can only absolutize to
// directory"); paths of the wrong kind are logged and left as they are.
void absolutize_paths(document_t& doc, const document_location& location);

// Makes the audio paths of a document about to be saved relative to the
// folder of its file. Other locations than none and a file throw
// std::runtime_error "relativize_file_paths: not implemented!"; a file
// location that cannot serve as a base throws "can only relativize to
// absolute path", or "can only relativize to directory" followed by ": the
// folder F does not exist" or ": F is not a folder"; paths of the wrong kind
// are logged and left as they are.
void relativize_file_paths(document_t& doc, const document_location& location);

// Throws as relativize_file_paths does for a file location whose folder is
// `dir`, when that folder cannot serve as the base of relative paths.
void check_relative_base(const std::filesystem::path& dir);

} // namespace osr::model
