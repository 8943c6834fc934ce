/*
 * Copies recordings out of a temporary folder into a `recordings` folder beside the document and
 * points the document's audio paths at the copies. copy_temporary_recordings() chooses, names and
 * copies the files and returns the pairs of original and copy; afterwards remove_originals()
 * completes the move with that list, or remove_copies() undoes it. fix_temporary_recordings() runs
 * copy and completion in one go. Until the originals are removed both files exist, so a failed
 * copy loses no audio.
 */
#include "osr/format/recordings.hpp"

#include "osr/format/take_writes.hpp"
#include "osr/model/documents/bundle_paths.hpp"
#include "osr/util/log.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace osr::model {

namespace fs = std::filesystem;

fs::path get_temporary_recordings_path()
{
    return fs::temp_directory_path() / "ostrel" / "recordings";
}

namespace {

// The empty text is refused, so a stem such as `take_` counts as having no number.
bool all_digits(const std::string& s)
{
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The decimal text plus one.
std::string increment(std::string n)
{
    // Carries from the last digit leftwards: `129` becomes `130` on the second step, while `99`
    // turns to `00`, runs out of digits and gets a 1 in front.
    for (auto i = n.size(); i-- > 0;) {
        if (n[i] != '9') {
            ++n[i];
            return n;
        }
        n[i] = '0';
    }
    return "1" + n;
}

bool taken(const fs::path& p)
{
    // The throwing form: only a missing file means free.
    const auto status = fs::symlink_status(p);
    return status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

// A copy that failed part-way (a full disk) leaves what it wrote; a name
// that was taken meanwhile is another's file.
void discard_partial_copy(const fs::path& copy, const std::error_code& why)
{
    if (why == std::errc::file_exists) {
        return;
    }
    std::error_code ec;
    fs::remove(copy, ec);
}

} // namespace

fs::path unique_file_name(fs::path path)
{
    return unique_file_name(std::move(path), taken);
}

fs::path unique_file_name(fs::path path, const std::function<bool(const fs::path&)>& taken)
{
    if (!taken(path)) {
        return path;
    }
    const std::string stem = path.stem().string();
    const std::string extension = path.extension().string();
    std::string base = stem;
    std::string number(1, '1');
    // "(.+)_([0-9]+)" over the whole stem, the first group greedy.
    const auto underscore = stem.rfind('_');
    // `take_007` splits into `take` and `7`, giving `take_8`; `take_000` loses all its digits and
    // goes on from 1 to `take_2`. A stem such as `_5` has nothing before the underscore, so it
    // stays whole and gives `_5_2`.
    if (underscore != std::string::npos && underscore > 0 &&
        all_digits(stem.substr(underscore + 1))) {
        base = stem.substr(0, underscore);
        number = stem.substr(underscore + 1);
        number.erase(0, std::min(number.find_first_not_of('0'), number.size()));
        if (number.empty()) {
            number.assign(1, '1'); // 0 counts as 1
        }
    }
    do {
        number = increment(std::move(number));
        path.replace_filename(base + "_" + number + extension);
    } while (taken(path));
    return path;
}

bool is_inside_folder(const fs::path& path, const fs::path& folder)
{
    const fs::path p = path.lexically_normal();
    fs::path f = folder.lexically_normal();
    // Looks at the path as given: normalising has already folded `/tmp/x/../y` into `/tmp/y` in
    // `p`, where the climb no longer shows.
    for (const auto& part : path) {
        if (part == "..") {
            return false;
        }
    }
    if (!f.has_filename()) {
        f = f.parent_path(); // "/tmp/x/" as "/tmp/x"
    }
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (pi == p.end() || *pi != *fi) {
            return false;
        }
    }
    return pi != p.end(); // something below the folder itself
}

recordings_copy copy_temporary_recordings(document_t doc, const std::string& folder,
                                          const document_location& location)
{
    recordings_copy result;
    const auto* file = std::get_if<document_location_file>(&location);
    // An empty folder has no components to compare, so is_inside_folder() would accept paths from
    // anywhere; it has to be stopped here.
    if (file == nullptr || folder.empty()) {
        result.document = std::move(doc);
        return result;
    }
    const fs::path dir = file->path.parent_path();
    if (!dir.has_root_directory() || !fs::is_directory(dir)) {
        result.document = std::move(doc);
        return result;
    }
    const fs::path target = dir / "recordings";
    // Does not return: it undoes the copies listed so far, then throws. A file whose copy just
    // failed is not on that list, which is why discard_partial_copy() runs first.
    auto fail = [&](const std::string& text) {
        remove_copies(result.copied);
        throw std::runtime_error(text);
    };
    const auto files = doc.arrangement.audio_files; // walked while it changes
    for (const auto& [id, text] : files) {
        if (is_bundle_path_format(text)) {
            continue;
        }
        const fs::path p(text);
        if (!p.has_root_directory()) {
            util::logger()->warn("fix_temporary_recordings: non absolute path: {}", text);
            continue;
        }
        if (!is_inside_folder(p, folder)) {
            continue;
        }
        // Not whole yet: the document names it where it is being written.
        if (take_in_progress(text)) {
            continue;
        }
        std::error_code ec;
        // Reached once a recording qualifies, so a document with nothing to move gets no empty
        // folder; a folder that exists already is no error.
        fs::create_directories(target, ec);
        if (ec) {
            fail(fmt::format("failed to create the 'recordings' directory at {}: {}",
                             target.string(), ec.message()));
        }
        const fs::path copy = unique_file_name(target / p.filename());
        // Without an overwrite option, a file that appeared under this name since the check makes
        // the copy fail with file_exists instead of being replaced.
        fs::copy_file(p, copy, fs::copy_options::none, ec);
        if (ec) {
            discard_partial_copy(copy, ec);
            fail(fmt::format("failed to copy {} to {}: {}", p.string(), copy.string(),
                             ec.message()));
        }
        result.copied.push_back({p, copy});
        doc.arrangement.audio_files = doc.arrangement.audio_files.set(id, copy.string());
    }
    result.document = std::move(doc);
    return result;
}

void remove_originals(const std::vector<copied_recording>& copied)
{
    for (const auto& c : copied) {
        std::error_code ec;
        // Two ids naming one file yield two copies and list the original twice; removing a file
        // already gone sets no error.
        fs::remove(c.original, ec);
        if (ec) {
            util::logger()->error("failed to remove {}: {}", c.original.string(), ec.message());
        }
    }
}

void remove_copies(const std::vector<copied_recording>& copied)
{
    for (const auto& c : copied) {
        std::error_code ec;
        fs::remove(c.copy, ec);
        if (ec) {
            util::logger()->error("failed to remove {}: {}", c.copy.string(), ec.message());
        }
    }
}

document_t fix_temporary_recordings(document_t doc, const std::string& folder,
                                    const document_location& location)
{
    auto result = copy_temporary_recordings(std::move(doc), folder, location);
    remove_originals(result.copied);
    return std::move(result.document);
}

} // namespace osr::model
