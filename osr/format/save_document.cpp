#include "osr/format/save_document.hpp"

#include "osr/format/document_paths.hpp"
#include "osr/format/make_document_record.hpp"
#include "osr/format/record_writers.hpp"
#include "osr/format/recordings.hpp"
#include "osr/model/documents/bundle_paths.hpp"
#include "osr/util/build_info.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>

namespace osr::model {

format::document_record to_document_record(document_t document, document_location location)
{
    relativize_file_paths(document, location);
    document.version = latest_document_version();
    document.saved_with_melvador_version = git_commit_hash();
    return format::make_document_record(document);
}

namespace {

namespace fs = std::filesystem;

// What `path` names when it exists and is no regular file, in the user's
// words; empty otherwise.
std::string what_else_it_names(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
        return {};
    }
    std::string kind = "an entry of another kind";
    if (S_ISDIR(st.st_mode)) {
        kind = "a folder";
    } else if (S_ISFIFO(st.st_mode)) {
        kind = "a named pipe";
    } else if (S_ISSOCK(st.st_mode)) {
        kind = "a socket";
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        kind = "a device";
    }
    struct stat link;
    const bool linked = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    return linked ? "a link to " + kind : kind;
}

// The entry names or file name `names` shows, a few of them.
std::string listed(const std::vector<std::string>& names)
{
    std::string text;
    const std::size_t shown = std::min<std::size_t>(names.size(), 3);
    for (std::size_t i = 0; i < shown; ++i) {
        text += (i ? ", " : "") + names[i];
    }
    if (names.size() > shown) {
        text += ", and " + std::to_string(names.size() - shown) + " more";
    }
    return text;
}

// The "recordings" folder beside the file of `here` when it does not exist
// yet: the copies make it, and a failed save removes it again.
std::optional<fs::path> recordings_made_by_save(const document_location& here)
{
    const auto& file = std::get<document_location_file>(here).path;
    const auto folder = file.parent_path() / "recordings";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder, ec))) {
        return std::nullopt;
    }
    return folder;
}

} // namespace

void check_document_path(const std::string& path)
{
    const auto name = fs::path{path}.filename();
    if (path.empty()) {
        throw std::runtime_error("cannot save a document: the path is empty");
    }
    if (name.empty() || name == "." || name == "..") {
        throw std::runtime_error("cannot save a document as " + path +
                                 ": it names a folder, not a file");
    }
    if (const auto other = what_else_it_names(path); !other.empty()) {
        throw std::runtime_error("cannot save a document as " + path + ": it names " + other +
                                 ", not a file");
    }
}

void check_not_audio_of(const std::string& path, const document_t& document)
{
    // The same file by any name (a link, a hard link, ".."): the same inode.
    struct stat target;
    if (::stat(path.c_str(), &target) != 0) {
        return; // nothing there to replace
    }
    std::map<std::string, bool> same; // each file asked about once
    const auto is_target = [&](const std::string& file) {
        auto [it, fresh] = same.try_emplace(file, false);
        struct stat st;
        if (fresh && ::stat(file.c_str(), &st) == 0) {
            it->second = st.st_dev == target.st_dev && st.st_ino == target.st_ino;
        }
        return it->second;
    };
    std::vector<std::string> entries;
    bool audio_file = false;
    for (const auto& [id, audio] : document.arrangement.audio_files) {
        std::string file;
        std::string entry;
        if (!is_bundle_path_format(audio) && !fs::path{audio}.is_absolute())
            continue; // an entry of a bundle held in memory: no file of the user's
        try {
            std::tie(file, entry) = extract_bundle_audio_path(audio);
        } catch (const std::exception&) {
            continue; // a path that has no absolute form names no file here
        }
        const bool bundled = !file.empty();
        if (!bundled) {
            file = entry;
        }
        if (!is_target(file)) {
            continue;
        }
        if (bundled) {
            entries.push_back(entry);
        } else {
            audio_file = true;
        }
    }
    if (!entries.empty()) {
        std::sort(entries.begin(), entries.end());
        throw std::runtime_error("cannot save a document as " + path +
                                 ": the file is the bundle that holds the document's audio (" +
                                 listed(entries) +
                                 "), which a plain save would lose; export a bundle there, or "
                                 "save and collect the audio, instead");
    }
    if (audio_file) {
        throw std::runtime_error("cannot save a document as " + path +
                                 ": the file is audio the document plays; save the document "
                                 "under another name");
    }
}

void check_save_target(const std::string& path, const document_t& document)
{
    check_document_path(path);
    check_relative_base(fs::absolute(path).parent_path());
    check_not_audio_of(path, document);
}

document_t save_document(const std::string& path, document_t document,
                         const std::vector<std::string>& temporary_folders,
                         document_location location, const util::file_calls& calls)
{
    // Refused before anything is copied: the writer would fail only at the
    // end, naming no file.
    check_document_path(path);
    check_not_audio_of(path, document);
    if (std::holds_alternative<document_location_none>(location)) {
        location = document_location_file{path};
    }
    // A relative path is resolved against the current folder: audio paths
    // need an absolute base.
    location = absolute_location(std::move(location));
    const document_location here = absolute_location(document_location_file{path});
    const auto made = recordings_made_by_save(here);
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
        if (made) {
            std::error_code ec;
            fs::remove(*made, ec); // only once empty
        }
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
