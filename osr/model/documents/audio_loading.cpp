#include "osr/model/documents/audio_loading.hpp"

#include "osr/audio/audio_file.hpp"
#include "osr/audio/settings.hpp"
#include "osr/format/load_document.hpp"
#include "osr/model/documents/audio_cache_effects.hpp"
#include "osr/model/documents/bundle_paths.hpp"
#include "osr/util/archive.hpp"
#include "osr/util/atomic_file.hpp"
#include "osr/util/log.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <new>
#include <stdexcept>

namespace osr::model {

std::pair<audio_cache, audio_cache_effect> update_audio_cache(audio_cache cache,
                                                              const audio_files_map& files)
{
    return update_audio_cache(std::move(cache), files, audio_hold{});
}

audio_cache release_held_takes(audio_cache cache, const audio_hold& hold)
{
    const auto held = cache.held_takes;
    for (const auto& [id, entry] : held) {
        if (!hold || !hold(id, entry))
            cache.held_takes = std::move(cache.held_takes).erase(id);
    }
    return cache;
}

std::pair<audio_cache, audio_cache_effect>
update_audio_cache(audio_cache cache, const audio_files_map& files, const audio_hold& hold)
{
    audio_cache_effect effect = store::noop;
    cache = release_held_takes(std::move(cache), hold);
    const auto before = cache.entries;
    for (const auto& [id, entry] : before) {
        if (!files.count(id)) {
            if (hold && hold(id, entry))
                cache.held_takes = std::move(cache.held_takes).set(id, entry);
            auto [next, e] = update(std::move(cache), forget_audio_action{id});
            cache = std::move(next);
            effect = store::sequence(std::move(effect), std::move(e));
        }
    }
    for (const auto& [id, path] : files) {
        const auto* entry = cache.entries.find(id);
        if (entry && entry->path == path)
            continue;
        if (const auto* held = cache.held_takes.find(id); held && held->path == path) {
            cache.entries = std::move(cache.entries).set(id, *held);
            cache.held_takes = std::move(cache.held_takes).erase(id);
            continue;
        }
        auto [next, e] = update(std::move(cache), load_audio_action{id, path});
        cache = std::move(next);
        effect = store::sequence(std::move(effect), std::move(e));
    }
    return {std::move(cache), std::move(effect)};
}

util::archive_total_limit bundle_audio_limit()
{
    return {audio::decode_limit(), bundle_document_entry};
}

namespace {

// Memory that runs out before the decode (opening a bundle) is the file's
// error too, and names it: the decode names its own needs.
template <class Load> audio::stereo_buffer naming_the_file(const audio_file_path& path, Load load)
{
    try {
        return load();
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("error while loading file '" + path + "': out of memory");
    }
}

} // namespace

audio::stereo_buffer load_audio_from_path(const audio_file_path& path)
{
    return naming_the_file(path, [&] {
        const auto [bundle, entry] = extract_bundle_audio_path(path);
        if (bundle.empty())
            return audio::load_file(path);
        check_bundle_entry_name(entry);
        // Decoded as it is read: a whole copy of the entry would stand beside
        // the samples.
        auto reader = util::open_archive_entry(bundle, entry, util::max_archive_entry_size,
                                               bundle_audio_limit());
        return audio::load_file_from_archive_entry(reader, path);
    });
}

namespace {

audio::settings wav_settings(int channels, int rate)
{
    audio::settings s;
    s.device = ".wav";
    s.channels = channels;
    s.sample_rate = rate;
    return s;
}

// Encoded straight into a file beside the target, which takes its name only
// once whole: a failed save leaves what was there, such as the empty file
// that reserves a recording's name. Its errors name the target, the file the
// user knows.
template <class Buffer>
void write_wav(const Buffer& buffer, const audio_file_path& path, int channels, int rate)
{
    const audio::settings s = wav_settings(channels, rate);
    try {
        util::pending_file out{path};
        audio::save_file(buffer, s, out.path().string(), path);
        out.commit();
    } catch (const std::filesystem::filesystem_error& e) {
        throw std::runtime_error("error while writing file '" + path + "': " + e.what());
    }
}

} // namespace

std::string audio_file_content(const audio::stereo_buffer& buffer)
{
    return audio::save_file_content(buffer,
                                    wav_settings(buffer.is_mono() ? 1 : 2, buffer.sample_rate()));
}

void save_audio_to_file(const audio::stereo_buffer& buffer, const audio_file_path& path)
{
    write_wav(buffer, path, buffer.is_mono() ? 1 : 2, buffer.sample_rate());
}

void save_audio_to_file(const audio::recording_stereo_buffer& buffer, const audio_file_path& path)
{
    write_wav(buffer, path, buffer.left.samples.empty() ? 1 : 2, buffer.left.sample_rate);
}

namespace detail {

namespace {

// The worker side of one decode: reports the buffer or the failure.
template <class Decode>
void decode_and_report(const audio_cache_context& ctx, audio_file_id id,
                       const audio_file_path& path, audio_load_ticket ticket, Decode decode)
{
    try {
        audio::stereo_buffer buffer = decode();
        util::logger()->info("success loading audio: {}", path);
        ctx.dispatch(audio_cache_action{load_audio_ok_action{id, path, std::move(buffer), ticket}});
    } catch (const std::exception& e) {
        util::logger()->error("error while loading audio ({}): {}", path, e.what());
        // The reducer tells the user, when the failure is still of interest.
        ctx.dispatch(audio_cache_action{load_audio_error_action{id, path, e.what(), ticket}});
    }
}

// The entry name of a path inside a bundle held in memory: the inner part of
// a "bundle:" path, else the path as the document stores it.
std::string entry_in_content(const audio_file_path& path)
{
    if (path.find(bundle_path_prefix) == std::string::npos)
        return path;
    return extract_bundle_audio_path(path).second;
}

} // namespace

audio_cache_effect load_audio_effect(audio_file_id id, audio_file_path path,
                                     audio_load_ticket ticket)
{
    return [id, path = std::move(path), ticket](const audio_cache_context& ctx) {
        // Dispatched before the task is posted, so it reaches the store first.
        ctx.dispatch(audio_cache_action{load_audio_start_action{id, path, ticket}});
        ctx.get<util::workers>().post([ctx, id, path, ticket] {
            decode_and_report(ctx, id, path, ticket, [&] { return load_audio_from_path(path); });
        });
    };
}

audio_cache_effect load_audio_from_bundle_content_effect(audio_file_id id, audio_file_path path,
                                                         persist::box<std::string> content,
                                                         audio_load_ticket ticket)
{
    return [id, path = std::move(path), content = std::move(content),
            ticket](const audio_cache_context& ctx) {
        ctx.dispatch(audio_cache_action{load_audio_start_action{id, path, ticket}});
        ctx.get<util::workers>().post([ctx, id, path, content, ticket] {
            decode_and_report(ctx, id, path, ticket, [&] {
                return naming_the_file(path, [&] {
                    const std::string entry = entry_in_content(path);
                    check_bundle_entry_name(entry);
                    auto reader = util::open_archive_buffer_entry(
                        content.get(), entry, util::max_archive_entry_size, bundle_audio_limit());
                    return audio::load_file_from_archive_entry(reader, path);
                });
            });
        });
    };
}

} // namespace detail

} // namespace osr::model
