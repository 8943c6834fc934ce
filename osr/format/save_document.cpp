#include "osr/format/save_document.hpp"

#include "osr/format/document_paths.hpp"
#include "osr/format/make_document_record.hpp"
#include "osr/format/record_writers.hpp"
#include "osr/format/recordings.hpp"
#include "osr/util/build_info.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace osr::model {

format::document_record to_document_record(document_t document, document_location location)
{
    relativize_file_paths(document, location);
    document.version = latest_document_version();
    document.saved_with_melvador_version = git_commit_hash();
    return format::make_document_record(document);
}

void check_document_path(const std::string& path)
{
    const auto name = std::filesystem::path{path}.filename();
    if (path.empty()) {
        throw std::runtime_error("cannot save a document: the path is empty");
    }
    if (name.empty() || name == "." || name == "..") {
        throw std::runtime_error("cannot save a document as " + path +
                                 ": it names a folder, not a file");
    }
}

document_t save_document(const std::string& path, document_t document,
                         const std::vector<std::string>& temporary_folders,
                         document_location location, const util::file_calls& calls)
{
    // Refused before anything is copied: the writer would fail only at the
    // end, naming no file.
    check_document_path(path);
    if (std::holds_alternative<document_location_none>(location)) {
        location = document_location_file{path};
    }
    // A relative path is resolved against the current folder: audio paths
    // need an absolute base.
    location = absolute_location(std::move(location));
    const document_location here = absolute_location(document_location_file{path});
    std::vector<copied_recording> copied;
    try {
        for (const auto& folder : temporary_folders) {
            auto result = copy_temporary_recordings(std::move(document), folder, here);
            document = std::move(result.document);
            copied.insert(copied.end(), result.copied.begin(), result.copied.end());
        }
        const auto record = to_document_record(document, location);
        // The file's permissions carry over to the new one.
        struct stat existing;
        const auto perms = ::stat(path.c_str(), &existing) == 0
                               ? static_cast<std::filesystem::perms>(existing.st_mode & 07777)
                               : util::default_file_perms;
        util::write_file_atomically(
            path, [&](std::ostream& out) { format::write_document_record(out, record); }, perms,
            calls);
    } catch (...) {
        remove_copies(copied);
        throw;
    }
    remove_originals(copied);
    return document;
}

std::string save_document_content(document_t document)
{
    return format::write_document_record(
        to_document_record(std::move(document), document_location_none{}));
}

} // namespace osr::model
