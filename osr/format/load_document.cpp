#include "osr/format/load_document.hpp"

#include "osr/format/document_from_record.hpp"
#include "osr/format/document_paths.hpp"
#include "osr/format/json_input.hpp"
#include "osr/format/load_document_record.hpp"
#include "osr/util/archive.hpp"
#include "osr/util/regular_file.hpp"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

namespace osr::model {

const std::string bundle_document_entry = "arrangement.osrmelvador";

namespace {

// The local-file and empty-archive signatures of ZIP.
bool starts_like_zip(const util::file_descriptor& file)
{
    char head[4] = {};
    const bool zip = ::pread(file.get(), head, sizeof head, 0) == 4 && head[0] == 'P' &&
                     head[1] == 'K' &&
                     ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6));
    return zip;
}

document_t from_entry(std::string entry, const document_location& location)
{
    // The stream takes the text over: no second copy of a large document.
    std::istringstream in(std::move(entry));
    return document_from_record(format::load_document_record(in), location);
}

} // namespace

document_t load_document(const std::string& path, document_location location)
{
    if (std::filesystem::is_directory(path)) {
        throw std::runtime_error("cannot open a folder as a document: " + path);
    }
    // Anything but a regular file is refused before a byte is read: a
    // named pipe would hold the reader until somebody writes to it.
    const util::file_descriptor file = util::open_regular_file(path);
    if (!file) {
        throw std::runtime_error("cannot open document " + path + ": " + std::strerror(errno));
    }
    // A relative path is resolved against the current folder: audio paths
    // need an absolute base.
    if (starts_like_zip(file)) {
        std::string entry =
            util::read_from_archive(path, bundle_document_entry, format::max_document_size);
        return from_entry(std::move(entry), absolute_location(document_location_bundle_file{path}));
    }
    if (std::holds_alternative<document_location_none>(location)) {
        location = document_location_file{path};
    }
    location = absolute_location(std::move(location));
    // Read whole: parsing text in memory takes half the time of parsing it
    // from the file stream, and the text is freed once it is parsed.
    return from_entry(util::read_whole_file(file, path, format::max_document_size, "document"),
                      location);
}

document_t load_document_from_bundle_content(const std::string& content)
{
    std::string entry =
        util::read_from_archive_buffer(content, bundle_document_entry, format::max_document_size);
    return from_entry(std::move(entry), document_location_none{});
}

namespace {

// The bundle at `file` holds what `content` holds of the document's: its
// document entry and every one of `entries`, of the same size and checksum.
bool same_bundle(const std::string& file, const std::string& content,
                 const std::vector<std::string>& entries)
{
    try {
        const auto disk = util::zip_archive::open(file, ZIP_RDONLY);
        const auto memory = util::zip_archive::open_buffer(content, ZIP_RDONLY);
        const auto alike = [&](const std::string& name) {
            const auto a = disk.locate(name);
            const auto b = memory.locate(name);
            if (!b)
                return true; // missing from the bytes too: the same either way
            return a && disk.declared_size(*a) == memory.declared_size(*b) &&
                   disk.declared_crc(*a) == memory.declared_crc(*b);
        };
        if (!alike(bundle_document_entry))
            return false;
        return std::all_of(entries.begin(), entries.end(), alike);
    } catch (const std::exception&) {
        return false; // none there, or none that reads
    }
}

} // namespace

bool is_bundle_file(const std::string& path)
{
    try {
        const util::file_descriptor file = util::open_regular_file(path);
        return file && starts_like_zip(file);
    } catch (const std::exception&) {
        return false; // a folder, a device, …
    }
}

document_t load_document_from_bundle_content(const std::string& content, const std::string& path)
{
    std::string entry =
        util::read_from_archive_buffer(content, bundle_document_entry, format::max_document_size);
    document_t in_memory = from_entry(entry, document_location_none{});
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec).lexically_normal();
    if (path.empty() || ec || !is_bundle_file(absolute.string()))
        return in_memory;
    std::vector<std::string> entries;
    for (const auto& [id, audio] : in_memory.arrangement.audio_files)
        entries.push_back(audio);
    if (!same_bundle(absolute.string(), content, entries))
        return in_memory;
    // Read as the bundle on disk reads: its audio is there.
    return from_entry(std::move(entry), absolute_location(document_location_bundle_file{absolute}));
}

} // namespace osr::model
