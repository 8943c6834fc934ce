/*
 * Computes the next state of the decoded-audio cache for each action, together with the effect to
 * run for it, and answers queries on what is decoded. A load stores a waiting entry under a new
 * ticket and returns the effect that decodes; the start, result or error comes back as a further
 * action carrying that ticket. It is applied while the entry still waits for the same ticket, so a
 * forgotten or reloaded file ignores its old decode. Ticket 0 skips that check.
 */
#include "osr/model/documents/audio_cache.hpp"

#include "osr/model/documents/audio_cache_effects.hpp"

#include <fmt/format.h>

#include <type_traits>

namespace osr::model {

namespace {

using result = std::pair<audio_cache, audio_cache_effect>;

// Gives 0 for entries that are decoded or failed, and for those marked loading without a ticket.
audio_load_ticket awaited_ticket(const audio_data& data)
{
    if (const auto* none = std::get_if<audio_data_none>(&data))
        return none->ticket;
    if (const auto* loading = std::get_if<audio_data_loading>(&data))
        return loading->ticket;
    return 0;
}

// The entry that waits for `ticket`, or null.
const audio_cache_entry* waiting_for(const audio_cache& cache, audio_file_id id,
                                     audio_load_ticket ticket)
{
    const auto* entry = cache.entries.find(id);
    // Ticket 0 would match entries that wait for nothing, so callers test for 0 before they ask.
    return entry && awaited_ticket(entry->data) == ticket ? entry : nullptr;
}

// Stores a decode result: as given for results of other producers, into the
// waiting entry (keeping its path) for ticketed ones, or not at all.
audio_cache store_result(audio_cache cache, audio_file_id id, audio_file_path path, audio_data data,
                         audio_load_ticket ticket)
{
    if (ticket != 0) {
        const auto* entry = waiting_for(cache, id, ticket);
        if (!entry)
            return cache;
        // The action's path may be outdated: if the entry was relinked from A to B during the
        // decode, the result is stored under B.
        path = entry->path;
    }
    // This replaces the waiting state and its ticket, so a second result with the same ticket is
    // dropped.
    cache.entries = cache.entries.set(id, {std::move(path), std::move(data)});
    return cache;
}

// Why a decode failed, for the notice's second line: the reason with the
// file it concerns.
std::string failure_reason(const audio_file_path& path, const std::string& what)
{
    // Keeps the path from being shown twice when the error text already names it.
    if (what.find(path) != std::string::npos)
        return what;
    return fmt::format("{}: {}", path, what);
}

} // namespace

std::pair<audio_cache, audio_cache_effect> update(audio_cache cache, audio_cache_action action)
{
    return std::visit(
        [&](auto&& a) -> result {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, load_audio_from_bundle_content_action>) {
                // Incremented before use, so the first ticket is 1 and 0 stays free for other
                // producers.
                const auto ticket = ++cache.last_ticket;
                // Replaces whatever the entry held, even for the same path; a decode still running
                // for it then has a ticket that no longer matches.
                cache.entries = cache.entries.set(a.id, {a.path, audio_data_none{ticket}});
                return {std::move(cache), detail::load_audio_from_bundle_content_effect(
                                              a.id, a.path, std::move(a.content), ticket)};
            } else if constexpr (std::is_same_v<T, load_audio_action>) {
                const auto* entry = cache.entries.find(a.id);
                // The path alone decides, whatever the state: a file that failed is not tried
                // again under the same path by this action until its entry is forgotten.
                if (entry && entry->path == a.path)
                    return {std::move(cache), store::noop};
                const auto ticket = ++cache.last_ticket;
                cache.entries = cache.entries.set(a.id, {a.path, audio_data_none{ticket}});
                return {std::move(cache), detail::load_audio_effect(a.id, a.path, ticket)};
            } else if constexpr (std::is_same_v<T, load_audio_start_action>) {
                // Without a ticket the entry is created or overwritten. With one, a start that
                // arrives late must not bring back an entry that is gone or already decoded.
                if (a.ticket == 0) {
                    cache.entries = cache.entries.set(a.id, {a.path, audio_data_loading{}});
                } else if (const auto* entry = waiting_for(cache, a.id, a.ticket)) {
                    cache.entries =
                        cache.entries.set(a.id, {entry->path, audio_data_loading{a.ticket}});
                }
                return {std::move(cache), store::noop};
            } else if constexpr (std::is_same_v<T, load_audio_ok_action>) {
                return {store_result(std::move(cache), a.id, std::move(a.path), std::move(a.data),
                                     a.ticket),
                        store::noop};
            } else if constexpr (std::is_same_v<T, load_audio_error_action>) {
                // Only a failure that is stored reaches the user: the decode
                // of a file forgotten or re-pathed since (a document loaded
                // from bundle bytes first asks for its files on disk, then
                // from the bundle) failed for nothing anyone still waits for.
                if (a.ticket != 0 && !waiting_for(cache, a.id, a.ticket))
                    return {std::move(cache), store::noop};
                // Both texts are built here because a.path and a.error are moved into the cache
                // below, while the effect runs after this function has returned.
                audio_cache_effect notify = [text = fmt::format("Could not load audio file: {}",
                                                                a.path),
                                             reason = failure_reason(a.path, a.error)](
                                                const audio_cache_context& ctx) {
                    ctx.dispatch(
                        messenger_action{message{message_notice, text, reason, {}, 0.0f, {}}});
                };
                return {store_result(std::move(cache), a.id, std::move(a.path),
                                     audio_data_error{std::move(a.error)}, a.ticket),
                        std::move(notify)};
            } else if constexpr (std::is_same_v<T, forget_audio_action>) {
                if (cache.entries.count(a.id))
                    cache.entries = cache.entries.erase(a.id);
                return {std::move(cache), store::noop};
            } else if constexpr (std::is_same_v<T, relink_and_collect_audio_action>) {
                // The cache follows the copies only once they are all there.
                if (a.files.empty())
                    return {std::move(cache), store::noop};
                return {std::move(cache), detail::collect_audio_effect(std::move(a.files))};
            } else {
                // A new alternative in audio_cache_action without a branch of its own stops the
                // build here.
                static_assert(std::is_same_v<T, follow_collected_audio_action>);
                for (const auto& [id, paths] : a.files) {
                    const auto* entry = cache.entries.find(id);
                    // An entry that has moved to another path since the copy began is left alone.
                    // The data goes along with any ticket it waits for, so a decode still running
                    // is stored under the new path.
                    if (entry && entry->path == paths.first)
                        cache.entries = cache.entries.set(id, {paths.second, entry->data});
                }
                return {std::move(cache), store::noop};
            }
        },
        std::move(action));
}

const audio::stereo_buffer* find_audio(const audio_cache& cache, audio_file_id id)
{
    const auto* entry = cache.entries.find(id);
    return entry ? std::get_if<audio::stereo_buffer>(&entry->data) : nullptr;
}

const audio::recording_stereo_buffer* find_recording_audio(const audio_cache& cache,
                                                           audio_file_id id)
{
    const auto* entry = cache.entries.find(id);
    return entry ? std::get_if<audio::recording_stereo_buffer>(&entry->data) : nullptr;
}

namespace {

// Failed entries and recording buffers do not count, so a single failed file keeps the progress
// below 100 and audio_cache_loaded false.
std::size_t decoded_count(const audio_cache& cache)
{
    std::size_t n = 0;
    for (const auto& [id, entry] : cache.entries) {
        if (std::holds_alternative<audio::stereo_buffer>(entry.data))
            ++n;
    }
    return n;
}

} // namespace

float audio_cache_load_progress(const audio_cache& cache)
{
    if (cache.entries.empty())
        return 0.0f;
    // Three decoded entries out of four give 75. The early return above keeps an empty cache from
    // dividing by zero.
    return static_cast<float>(static_cast<float>(decoded_count(cache)) * 100.0 /
                              static_cast<float>(cache.entries.size()));
}

bool audio_cache_loaded(const audio_cache& cache)
{
    // An empty cache compares 0 with 0 and counts as loaded although its progress is 0, so
    // progress is no substitute for this test.
    return decoded_count(cache) == cache.entries.size();
}

} // namespace osr::model

// The empty prefix makes this the counterpart of the `extern` use at the end of the header. It
// stands outside the namespace, and the macro spells its type names in full.
OSR_MODEL_AUDIO_CACHE_NODES();
