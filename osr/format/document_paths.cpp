/*
 * Rewrites a document's audio paths between their stored form and the form the model uses. Both
 * directions switch on the kind of location, check that it can serve as a base, and hand a string
 * function to rewrite_paths, which applies it to the audio file map. For a path that names an
 * entry inside a bundle, only the bundle's half is rebased and the inner half is kept. Loading
 * handles every kind of location, while saving handles only none and a file.
 */
#include "osr/format/document_paths.hpp"

#include "osr/model/documents/bundle_paths.hpp"
#include "osr/util/log.hpp"

#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

namespace osr::model {

namespace fs = std::filesystem;

namespace {

// Applies `f` to each path and keeps the ids. The new map is stored only after the loop, so if `f`
// throws, the document still has all its old paths.
template <class F> void rewrite_paths(document_t& doc, F&& f)
{
    auto files = doc.arrangement.audio_files;
    for (const auto& [id, path] : doc.arrangement.audio_files) {
        files = files.set(id, f(path));
    }
    doc.arrangement.audio_files = std::move(files);
}

std::string url_base(const std::string& url)
{
    const auto slash = url.rfind('/');
    std::string base = slash == std::string::npos ? url : url.substr(0, slash);
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    if (!base.empty() && base.back() == ':') {
        return url; // a URL without a path is its own base
    }
    return base;
}

// Bundle paths are told apart first because their two halves need separate treatment. Rooted paths
// return early, since combine_paths would throw on them and one such path would fail the whole
// load.
std::string absolutize_file_path(const fs::path& dir, const std::string& s)
{
    if (is_bundle_path_format(s)) {
        const auto [bundle, inner] = extract_bundle_audio_path(s);
        // A rooted inner path is only logged; the bundle half is still resolved and joined with
        // it.
        if (fs::path(inner).has_root_directory()) {
            util::logger()->warn("non relative audio path: {}", inner);
        }
        if (fs::path(bundle).has_root_directory()) {
            util::logger()->warn("non relative bundle path: {}", bundle);
            return s;
        }
        return make_bundled_path(combine_paths(dir, bundle).string(), inner);
    }
    if (fs::path(s).has_root_directory()) {
        util::logger()->warn("non relative path: {}", s);
        return s;
    }
    return combine_paths(dir, s).string();
}

// The counterpart of absolutize_file_path. The result may climb out of the folder: with `dir`
// /m/p, the path /m/a/x.wav becomes ../a/x.wav.
std::string relativize_file_path(const fs::path& dir, const std::string& s)
{
    if (is_bundle_path_format(s)) {
        const auto [bundle, inner] = extract_bundle_audio_path(s);
        if (!fs::path(bundle).has_root_directory()) {
            util::logger()->warn("non absolute bundle path: {}", bundle);
            return s;
        }
        return make_bundled_path(fs::relative(bundle, dir).string(), inner);
    }
    if (!fs::path(s).has_root_directory()) {
        util::logger()->warn("non absolute path: {}", s);
        return s;
    }
    return fs::relative(s, dir).string();
}

} // namespace

fs::path combine_paths(const fs::path& base, const fs::path& rel)
{
    if (!base.has_root_directory()) {
        throw std::runtime_error("can only combine an absolute with a relative path (1)");
    }
    if (rel.has_root_directory()) {
        throw std::runtime_error("can only combine an absolute with a relative path (2)");
    }
    // The weak form accepts a path whose end doesn't exist, so a missing audio file doesn't throw
    // here. For example, /m/p and ../a/x.wav give /m/a/x.wav when no symbolic links are involved.
    return fs::weakly_canonical(base / rel);
}

document_location absolute_location(document_location location)
{
    const auto made_absolute = [](fs::path& path) {
        if (!path.empty())
            path = fs::absolute(path);
    };
    if (auto* file = std::get_if<document_location_file>(&location))
        made_absolute(file->path);
    else if (auto* bundle = std::get_if<document_location_bundle_file>(&location))
        made_absolute(bundle->path);
    return location;
}

void absolutize_paths(document_t& doc, const document_location& location)
{
    std::visit(
        [&](const auto& loc) {
            using L = std::decay_t<decltype(loc)>;
            if constexpr (std::is_same_v<L, document_location_none>) {
            } else if constexpr (std::is_same_v<L, document_location_url>) {
                // Computed once, outside the function that runs for each path.
                const std::string base = url_base(loc.url);
                rewrite_paths(doc, [&](const std::string& s) { return base + "/" + s; });
            } else if constexpr (std::is_same_v<L, document_location_file>) {
                const fs::path dir = loc.path.parent_path();
                // A bare file name has an empty parent and fails here, which is why load_document
                // passes its location through absolute_location first.
                if (!dir.has_root_directory()) {
                    throw std::runtime_error("can only absolutize to absolute path");
                }
                if (!fs::is_directory(dir)) {
                    throw std::runtime_error("can only absolutize to directory");
                }
                rewrite_paths(doc,
                              [&](const std::string& s) { return absolutize_file_path(dir, s); });
            } else if constexpr (std::is_same_v<L, document_location_bundle_file>) {
                if (!loc.path.has_root_directory()) {
                    throw std::runtime_error("can only absolutize to absolute path");
                }
                const std::string bundle = loc.path.string();
                // The stored path becomes the inner half as it is, with the bundle's own path in
                // front.
                rewrite_paths(doc,
                              [&](const std::string& s) { return make_bundled_path(bundle, s); });
            } else {
                // Whatever location is left must have a `url` member; it's treated as a bundle at
                // that URL.
                rewrite_paths(doc,
                              [&](const std::string& s) { return make_bundled_path(loc.url, s); });
            }
        },
        location);
}

} // namespace osr::model

namespace osr::model {

void check_relative_base(const fs::path& dir)
{
    if (!dir.has_root_directory()) {
        throw std::runtime_error("can only relativize to absolute path");
    }
    // With the error code, a failed lookup doesn't throw its own filesystem error but ends in one
    // of the messages below.
    std::error_code ec;
    const auto status = fs::status(dir, ec);
    if (!fs::is_directory(status)) {
        // Said in the user's terms: the folder is what is missing.
        throw std::runtime_error(fs::exists(status)
                                     ? "can only relativize to directory: " + dir.string() +
                                           " is not a folder"
                                     : "can only relativize to directory: the folder " +
                                           dir.string() + " does not exist");
    }
}

void relativize_file_paths(document_t& doc, const document_location& location)
{
    std::visit(
        [&](const auto& loc) {
            using L = std::decay_t<decltype(loc)>;
            if constexpr (std::is_same_v<L, document_location_none>) {
            } else if constexpr (std::is_same_v<L, document_location_file>) {
                const fs::path dir = loc.path.parent_path();
                // Checked before rewriting starts, so an unusable folder leaves the document
                // untouched.
                check_relative_base(dir);
                rewrite_paths(doc,
                              [&](const std::string& s) { return relativize_file_path(dir, s); });
            } else {
                throw std::runtime_error("relativize_file_paths: not implemented!");
            }
        },
        location);
}

} // namespace osr::model
