/*
 * Finds audio that the cache holds but whose named file is gone, stops a plain save that would
 * lose it, and encodes such audio as FLAC. audio_in_memory picks the candidates from the cache;
 * check_audio_in_place later tests their paths on disk and throws if one is missing.
 * save_held_audio and held_audio_content encode with the same settings, one to a file and the
 * other to a string.
 */
#include "osr/model/documents/held_audio.hpp"

#include "osr/audio/audio_file.hpp"
#include "osr/model/documents/bundle_paths.hpp"
#include "osr/model/documents/unsaved_takes.hpp"
#include "osr/util/archive.hpp"
#include "osr/util/atomic_file.hpp"

#include <zip.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <variant>

namespace osr::model {

namespace fs = std::filesystem;

namespace {

bool regular_with_content(const fs::path& p)
{
    std::error_code ec;
    const auto status = fs::status(p, ec);
    // file_size gives the largest possible number when it fails, which would pass the test for
    // content, so ec is checked once more after it.
    return !ec && fs::is_regular_file(status) && fs::file_size(p, ec) > 0 && !ec;
}

// Audio still loading or not yet asked for counts too, not just decoded samples.
bool waits_or_holds_audio(const audio_data& data)
{
    return std::holds_alternative<audio::stereo_buffer>(data) ||
           std::holds_alternative<audio_data_loading>(data) ||
           std::holds_alternative<audio_data_none>(data);
}

audio::settings flac_settings(const audio::stereo_buffer& buffer)
{
    audio::settings s;
    s.device = ".flac";
    s.channels = buffer.is_mono() ? 1 : 2;
    s.sample_rate = buffer.sample_rate();
    s.bit_depth = 24;
    return s;
}

} // namespace

bool audio_where_named(const audio_file_path& path)
{
    if (!is_bundle_path_format(path)) {
        const fs::path p{path};
        // A relative path counts as not in place, whatever the working directory holds.
        return p.is_absolute() && regular_with_content(p);
    }
    try {
        const auto [bundle, entry] = extract_bundle_audio_path(path);
        if (!fs::path{bundle}.is_absolute() || entry.empty())
            return false;
        const auto archive = util::zip_archive::open(bundle, ZIP_RDONLY);
        return archive.locate(entry).has_value();
    } catch (const std::exception&) {
        return false; // no bundle there, or none that reads
    }
}

held_audio audio_in_memory(const audio_cache& cache, const audio_files_map& files)
{
    const auto takes = takes_of(cache, files);
    held_audio held;
    for (const auto& [id, path] : files) {
        const auto* entry = cache.entries.find(id);
        // Takes are left out because a save handles them separately. The paths must match, since
        // the entry under an id may belong to another file than the one the document names now.
        if (entry && entry->path == path && !takes.count(id) && waits_or_holds_audio(entry->data))
            held = std::move(held).set(id, *entry);
    }
    return held;
}

std::vector<audio_file_path> held_only_in_memory(const audio_files_map& files,
                                                 const held_audio& held)
{
    std::vector<audio_file_path> out;
    for (const auto& [id, path] : files) {
        const auto* entry = held.find(id);
        // The disk is checked last, so files that memory does not hold are never opened here.
        if (entry && entry->path == path && !audio_where_named(path))
            out.push_back(path);
    }
    return out;
}

void check_audio_in_place(const std::string& path, const audio_files_map& files,
                          const held_audio& held)
{
    const auto missing = held_only_in_memory(files, held);
    if (missing.empty())
        return;
    std::string names;
    for (const auto& m : missing)
        names += (names.empty() ? "" : ", ") + m;
    throw std::runtime_error("cannot save a document as " + path +
                             ": the audio it names is not there (" + names +
                             "); only memory holds it, which a plain save would lose: save and "
                             "collect the audio, or export a bundle, instead");
}

std::string held_audio_file_name(const audio_file_path& path)
{
    const std::string inner =
        is_bundle_path_format(path) ? extract_bundle_audio_path(path).second : path;
    // Both "/a/kick.wav" and a bundle entry "audio/kick.wav" give "kick.flac".
    auto stem = fs::path{inner}.stem().string();
    if (stem.empty())
        stem = "audio";
    return stem + ".flac";
}

std::string held_audio_content(const audio::stereo_buffer& buffer, const std::string& name)
{
    return audio::save_file_content(buffer, flac_settings(buffer), name);
}

void save_held_audio(const audio::stereo_buffer& buffer, const std::string& path)
{
    try {
        util::pending_file out{path};
        audio::save_file(buffer, flac_settings(buffer), out.path().string(), path);
        // Commits only after the encoder has returned; if it throws, this line is skipped.
        out.commit();
    } catch (const fs::filesystem_error& e) {
        throw std::runtime_error("error while writing file '" + path + "': " + e.what());
    }
}

} // namespace osr::model
