#include "osr/model/documents/bundle_export.hpp"

#include "osr/audio/audio_file.hpp"
#include "osr/format/recordings.hpp"
#include "osr/format/save_document.hpp"
#include "osr/model/documents/audio_loading.hpp"
#include "osr/model/documents/bundle_paths.hpp"
#include "osr/model/documents/held_audio.hpp"
#include "osr/model/documents/minimize_audio.hpp"
#include "osr/model/documents/unsaved_takes.hpp"
#include "osr/util/archive.hpp"
#include "osr/util/atomic_file.hpp"
#include "osr/util/log.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <locale>
#include <memory>
#include <set>
#include <stdexcept>
#include <variant>
#include <vector>

namespace osr::model {

namespace fs = std::filesystem;

namespace detail {

fs::path audio_path_key(const std::string& path)
{
    const auto [bundle, inner] = extract_bundle_audio_path(path);
    // Normalised, never by deleting "../" text: that turns "..././" into "../".
    const fs::path key = fs::path(bundle.empty() ? inner : bundle + "/" + inner).lexically_normal();
    for (const auto& part : key) {
        if (part == "..")
            throw std::runtime_error("audio path leaves its folder: " + path);
    }
    return key;
}

namespace {

void check_not_empty(const audio_files_map& files)
{
    if (files.empty())
        throw std::runtime_error("uuid to path map is empty!");
}

std::size_t element_count(const fs::path& p)
{
    return static_cast<std::size_t>(std::distance(p.begin(), p.end()));
}

} // namespace

audio_file_id find_longest_path_id(const audio_files_map& files)
{
    check_not_empty(files);
    audio_file_id best;
    std::size_t best_count = 0;
    bool first = true;
    for (const auto& [id, path] : files) {
        const std::size_t count = element_count(audio_path_key(path));
        if (first || count > best_count) {
            best = id;
            best_count = count;
            first = false;
        }
    }
    return best;
}

fs::path find_deepest_common_path(const audio_files_map& files)
{
    check_not_empty(files);
    if (files.size() == 1)
        return audio_path_key(files.begin()->second).parent_path();
    std::vector<fs::path> keys;
    for (const auto& [id, path] : files)
        keys.push_back(audio_path_key(path));
    const fs::path longest = audio_path_key(files.at(find_longest_path_id(files)));
    fs::path candidate;
    std::size_t depth = 0;
    for (const auto& element : longest) {
        // A folder only: the last element of a key is its file's name, which
        // the entry needs (keys that are all equal would leave it none).
        const bool shared = std::all_of(keys.begin(), keys.end(), [&](const fs::path& key) {
            auto it = key.begin();
            for (std::size_t i = 0; i < depth && it != key.end(); ++i)
                ++it;
            return it != key.end() && std::next(it) != key.end() && *it == element;
        });
        if (!shared)
            break;
        candidate /= element;
        ++depth;
    }
    return candidate;
}

} // namespace detail

namespace {

// Entry names of the archive being written, folders included.
class entry_names
{
public:
    // `wanted`, or the first free name after it as unique_file_name makes them.
    std::string claim(const fs::path& wanted)
    {
        const fs::path name =
            unique_file_name(wanted, [&](const fs::path& p) { return names_.count(p.string()); });
        names_.insert(name.string());
        return name.string();
    }
    bool has(const std::string& name) const { return names_.count(name) != 0; }
    void add(const std::string& name) { names_.insert(name); }

private:
    std::set<std::string> names_;
};

std::string target_extension(const std::string& device)
{
    std::string text = device;
    if (!text.empty() && text.front() == '.')
        text.insert(0, "x");
    std::string ext = fs::path(text).extension().string();
    const std::locale locale;
    for (auto& c : ext)
        c = std::tolower(c, locale);
    return ext;
}

// Formats that are compressed already gain nothing from deflate.
bool is_compressed_format(const std::string& extension)
{
    return extension == ".flac" || extension == ".ogg" || extension == ".oga" ||
           extension == ".opus" || extension == ".mp3";
}

// The entry name of a key below the common folder.
fs::path relative_entry(const fs::path& key, const fs::path& common)
{
    const fs::path name = key.lexically_relative(common);
    if (name.empty() || name == "." || !name.has_filename())
        throw std::runtime_error("audio file has no name below the common folder: " + key.string());
    for (const auto& part : name) {
        if (part == "..")
            throw std::runtime_error("audio file outside the common folder: " + key.string());
    }
    return name;
}

// Only audio the cache decoded from this very path goes into a bundle: a
// document may name any file as audio. A take that has ended is whole in the
// cache even while it is held as it was recorded (before its write, or when
// memory was short for one block).
const audio_data& loaded_audio(const audio_cache& cache, audio_file_id id,
                               const audio_file_path& path)
{
    const audio_cache_entry* entry = cache.entries.find(id);
    if (entry != nullptr && entry->path == path) {
        if (std::holds_alternative<audio::stereo_buffer>(entry->data))
            return entry->data;
        const auto* recorded = std::get_if<audio::recording_stereo_buffer>(&entry->data);
        if (recorded != nullptr && recorded->ended && names_a_take(path))
            return entry->data;
    }
    throw std::runtime_error("File is not loaded");
}

// Loaded audio as one block; a take held as recorded is copied into one.
audio::stereo_buffer one_block(const audio_data& data)
{
    if (const auto* decoded = std::get_if<audio::stereo_buffer>(&data))
        return *decoded;
    return audio::as_one_block(std::get<audio::recording_stereo_buffer>(data));
}

class bundle_writer
{
public:
    explicit bundle_writer(util::zip_archive archive) : archive_(std::move(archive)) {}

    util::zip_archive& archive() { return archive_; }

    // Adds the folder entries of `name` the archive lacks, then claims a free
    // name for the file itself.
    std::string claim_file(fs::path name)
    {
        name = fs::path(names_.claim(name));
        std::string folder;
        const fs::path parent = name.parent_path();
        for (const auto& part : parent) {
            folder += part.string() + "/";
            if (!names_.has(folder)) {
                archive_.set_fixed_time(archive_.add_directory(folder));
                names_.add(folder);
            }
        }
        return name.string();
    }

    // Every entry gets the same fixed time, so that the same document and
    // audio give the same bundle bytes. The archive refers to the bytes until
    // it is written or discarded.
    std::uint64_t add_bytes(const std::string& name, std::string bytes)
    {
        buffers_.push_back(std::make_shared<const std::string>(std::move(bytes)));
        return dated(archive_.add_bytes_view(name, *buffers_.back()));
    }
    std::uint64_t add_file(const std::string& name, const std::string& source_path)
    {
        return dated(archive_.add_file(name, source_path));
    }

private:
    std::uint64_t dated(std::uint64_t index)
    {
        archive_.set_fixed_time(index);
        return index;
    }

    // Declared first: the buffers outlive the archive that points at them.
    std::vector<std::shared_ptr<const std::string>> buffers_;
    util::zip_archive archive_;
    entry_names names_;
};

} // namespace

export_result export_bundle(const std::string& path, document_t document,
                            std::optional<audio::settings> settings, bool minimize,
                            audio_cache cache, util::cancellation_token token,
                            std::function<void(double)> progress, audio_files_map* packed)
{
    // Everything that can be refused is refused before a file is created.
    if (settings)
        audio::detail::check_writable_depth(
            audio::detail::get_sndfile_format(settings->device, settings->bit_depth));
    if (minimize) {
        if (!settings)
            throw std::runtime_error("audio minimization requires a format!");
        std::tie(document.arrangement, cache) =
            minimize_audio(std::move(document.arrangement), std::move(cache));
    }
    const audio_files_map files = document.arrangement.audio_files;
    const fs::path common = files.empty() ? fs::path{} : detail::find_deepest_common_path(files);
    const std::string file_name = fs::path(path).filename().string();

    std::function<void(double)> report =
        settings ? std::function<void(double)>([&](double x) { progress(0.5 + 0.5 * x); })
                 : progress;

    // The archive is written beside the target and renamed over it only when
    // complete, so a failed export leaves the old file as it was.
    std::optional<util::pending_file> pending;
    std::optional<bundle_writer> writer;
    try {
        // Room for libzip's own temporary name beside the pending file.
        pending.emplace(path, util::default_file_perms, util::file_calls::system(),
                        util::zip_temp_suffix_size);
        writer.emplace(
            util::zip_archive::open(pending->path().string(), ZIP_CREATE | ZIP_TRUNCATE));
        writer->archive().set_write_callbacks(0.01, report, [&] { return token.is_cancelled(); });
    } catch (const std::exception& e) {
        return export_error{e.what()};
    }

    audio_files_map stored = files;
    bool all_stored = true;
    std::vector<std::string> missing; // each audio file left out, and why
    std::size_t counter = 0;
    if (settings)
        progress(0.0);
    for (const auto& [id, audio_path] : files) {
        fs::path key;
        try {
            key = detail::audio_path_key(audio_path);
        } catch (const std::exception& e) {
            util::logger()->warn("error while exporting audio file ({}): {}", audio_path, e.what());
            all_stored = false;
            missing.push_back(fmt::format("{} ({})", audio_path, e.what()));
            continue;
        }
        if (token.is_cancelled()) {
            all_stored = false;
            util::logger()->info("Export cancelled. Skipping {}", key.string());
            continue;
        }
        try {
            fs::path name = relative_entry(key, common);
            if (settings) {
                name.replace_extension(target_extension(settings->device));
                std::string bytes = audio::save_file_content(
                    one_block(loaded_audio(cache, id, audio_path)), *settings);
                const std::string entry = writer->claim_file(name);
                const auto index = writer->add_bytes(entry, std::move(bytes));
                if (is_compressed_format(name.extension().string()))
                    writer->archive().store_uncompressed(index);
                stored = std::move(stored).set(id, entry);
            } else {
                const audio_data& loaded = loaded_audio(cache, id, audio_path);
                if (names_a_take(audio_path) && holds_no_audio(key.string())) {
                    // A take whose file could not be written: the cache holds
                    // its only copy, which goes in as the file would have.
                    const std::string entry = writer->claim_file(name);
                    writer->add_bytes(entry, audio_file_content(one_block(loaded)));
                    stored = std::move(stored).set(id, entry);
                } else if (!audio_where_named(audio_path)) {
                    // Moved or removed since it was decoded, or never on disk
                    // (a bundle opened from its bytes): the cache holds its
                    // only copy, which goes in as FLAC.
                    name.replace_filename(held_audio_file_name(audio_path));
                    const std::string entry = writer->claim_file(name);
                    const auto index =
                        writer->add_bytes(entry, held_audio_content(one_block(loaded), entry));
                    writer->archive().store_uncompressed(index);
                    stored = std::move(stored).set(id, entry);
                } else if (is_bundle_path_format(audio_path)) {
                    const auto [bundle, inner] = extract_bundle_audio_path(audio_path);
                    std::string bytes = util::read_from_archive(
                        bundle, inner, util::max_archive_entry_size, bundle_audio_limit());
                    const std::string entry = writer->claim_file(name);
                    writer->add_bytes(entry, std::move(bytes));
                    stored = std::move(stored).set(id, entry);
                } else {
                    if (!fs::is_regular_file(key))
                        throw std::runtime_error("Couldn't find file: " + key.string());
                    const std::string entry = writer->claim_file(name);
                    writer->add_file(entry, key.string());
                    stored = std::move(stored).set(id, entry);
                }
            }
        } catch (const std::exception& e) {
            util::logger()->warn("error while exporting audio file ({}): {}", audio_path, e.what());
            all_stored = false;
            missing.push_back(fmt::format("{} ({})", audio_path, e.what()));
        }
        if (settings) {
            ++counter;
            progress(0.5 * static_cast<double>(counter) / static_cast<double>(files.size()));
        }
    }
    if (settings)
        progress(0.5);

    document.arrangement.audio_files = stored;
    writer->add_bytes(bundle_document_entry, save_document_content(std::move(document)));

    if (token.is_cancelled()) {
        writer->archive().discard();
        util::logger()->info("Export to {} has been cancelled", file_name);
        return export_cancelled{};
    }

    // A failed write names the bundle, not the file beside it that the
    // user never sees.
    const auto write_failure = [&](const std::exception& e) {
        return export_error{"error while writing file '" + path + "': " + e.what()};
    };
    report(0.0);
    try {
        writer->archive().close();
    } catch (const std::exception& e) {
        if (writer->archive().close_error_code() == ZIP_ER_CANCELLED)
            return export_cancelled{};
        return write_failure(e);
    }
    try {
        util::sync_file(pending->path());
        pending->commit();
    } catch (const std::exception& e) {
        return write_failure(e);
    }
    report(1.0);

    if (!all_stored) {
        std::string which;
        for (const auto& m : missing)
            which += (which.empty() ? "" : ", ") + m;
        throw export_incomplete_error(file_name +
                                          " has been exported but some audio samples are missing",
                                      "missing: " + which);
    }
    if (packed)
        *packed = stored;
    return export_success{};
}

} // namespace osr::model
