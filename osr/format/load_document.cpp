#include "osr/format/load_document.hpp"

#include "osr/format/document_from_record.hpp"
#include "osr/format/document_paths.hpp"
#include "osr/format/json_input.hpp"
#include "osr/format/load_document_record.hpp"
#include "osr/util/archive.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace osr::model {

const std::string bundle_document_entry = "arrangement.osrmelvador";

namespace {

// The local-file and empty-archive signatures of ZIP.
bool starts_like_zip(std::istream& in)
{
    char head[4] = {};
    in.read(head, sizeof head);
    const bool zip = in.gcount() == 4 && head[0] == 'P' && head[1] == 'K' &&
                     ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6));
    in.clear();
    in.seekg(0);
    return zip;
}

// The rest of the file; at its size in one piece, so a large text is
// allocated once (the page faults of a growing copy cost more than the
// parse).
std::string read_whole(std::istream& in, const std::string& path)
{
    const auto too_large = [] {
        return std::runtime_error("document larger than " +
                                  std::to_string(format::max_document_size) + " bytes");
    };
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > format::max_document_size) {
        throw too_large();
    }
    std::string text(ec ? 0 : static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    // A file that grew since it was measured: the rest in pieces.
    char chunk[4096];
    while (in.read(chunk, sizeof chunk), in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (text.size() > format::max_document_size) {
            throw too_large();
        }
    }
    return text;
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
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open document " + path + ": " + std::strerror(errno));
    }
    in.exceptions(std::ios::badbit);
    // A relative path is resolved against the current folder: audio paths
    // need an absolute base.
    if (starts_like_zip(in)) {
        in.close();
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
    std::string text = read_whole(in, path);
    in.close();
    return from_entry(std::move(text), location);
}

document_t load_document_from_bundle_content(const std::string& content)
{
    std::string entry =
        util::read_from_archive_buffer(content, bundle_document_entry, format::max_document_size);
    return from_entry(std::move(entry), document_location_none{});
}

} // namespace osr::model
