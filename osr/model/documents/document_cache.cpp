/*
 * Keeps the state of loaded and saved documents and turns load and save requests into effects that
 * do the file work. update marks an entry busy and returns an effect; for files, that effect posts
 * a task to the workers, which dispatches an ok or error action back to update. That action
 * settles the entry and then starts a queued save, if there is one. Bundle content is read
 * directly in the effect instead. While an entry is busy, load requests are dropped and save
 * requests queued. Those waiting for a save share a save_outcome, which has to be ended on
 * success, failure and refusal alike.
 */
#include "osr/model/documents/document_cache.hpp"

#include "osr/format/load_document.hpp"
#include "osr/format/load_document_record.hpp"
#include "osr/format/recordings.hpp"
#include "osr/format/save_document.hpp"
#include "osr/format/take_writes.hpp"
#include "osr/model/documents/audio_collect.hpp"
#include "osr/model/documents/audio_loading.hpp"
#include "osr/model/documents/bundle_paths.hpp"
#include "osr/util/log.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <type_traits>

namespace osr::model {

// ended and saved are set together, once, under the mutex, and do not change afterwards. waiting
// gains promises only while ended is false, and end empties it.
struct save_outcome::state
{
    std::mutex mutex;
    bool ended = false;
    bool saved = false;
    std::vector<store::promise> waiting;
};

// Copies of the returned object share one state through the shared_ptr, so an end recorded through
// the copy in a save's task is seen by a copy the requester kept.
save_outcome save_outcome::make()
{
    save_outcome o;
    o.state_ = std::make_shared<state>();
    return o;
}

// The test of ended and the push happen under one lock, the same one end takes. A promise is
// therefore either in the list before end swaps it out or completed right here, so none is left
// waiting.
void save_outcome::wait(store::promise done) const
{
    if (!state_) {
        done();
        return;
    }
    {
        std::lock_guard lock{state_->mutex};
        if (!state_->ended) {
            state_->waiting.push_back(std::move(done));
            return;
        }
    }
    // Reached with the lock released: std::mutex is not recursive, so a completion that came back
    // to this object through saved() or wait() would otherwise lock it twice.
    done();
}

void save_outcome::end(bool saved) const
{
    if (!state_)
        return;
    std::vector<store::promise> waiting;
    {
        std::lock_guard lock{state_->mutex};
        // A second end returns before it touches saved, so the first result stands: after
        // end(true), a later end(false) still leaves saved() true.
        if (state_->ended)
            return;
        state_->ended = true;
        state_->saved = saved;
        // Swapping the list out lets the promises be completed after the lock is released, and
        // leaves nothing in the state that could be completed twice.
        waiting.swap(state_->waiting);
    }
    for (const auto& done : waiting)
        done();
}

// False also while the save is still running, so the answer tells failure from success only once
// the save has ended, for example in code run from wait.
bool save_outcome::saved() const
{
    if (!state_)
        return false;
    std::lock_guard lock{state_->mutex};
    return state_->saved;
}

namespace {

using result = std::pair<document_cache, document_cache_effect>;

message notice(std::string text, std::string id, std::string reason = {})
{
    return message{message_notice, std::move(text), std::move(reason), std::move(id), 0.0f, {}};
}

// Why a load or save failed, for the notice's second line: the reason with
// the file it concerns, and for a document of a later format both versions.
std::string failure_reason(const std::string& path, const std::string& what,
                           const std::optional<format::newer_version_error>& newer = {})
{
    // The version error takes precedence over `what`, because both version numbers are needed for
    // the message.
    if (newer) {
        return fmt::format("{} uses format version {}; the newest this library reads is {}", path,
                           format::to_string(newer->found), format::to_string(newer->newest));
    }
    // Some errors already name the file. With path "/a/x", "cannot open /a/x" is returned as it
    // is, while "bad header" becomes "/a/x: bad header".
    if (what.find(path) != std::string::npos)
        return what;
    return fmt::format("{}: {}", path, what);
}

message activity(std::string text, std::string id)
{
    return message{message_activity, std::move(text), {}, std::move(id), 0.0f, {}};
}

// Absolute and without "." or ".." parts (taken lexically), so that one file
// has one key however the caller spelled it; empty when the path cannot be
// made absolute (an empty path, a working directory that is gone).
std::optional<std::string> absolute_text(const std::string& path, std::string& why)
{
    // Tested apart from the conversion below so that the user reads a plain sentence and not the
    // text of a system error code.
    if (path.empty()) {
        why = "no file named: the path is empty";
        return std::nullopt;
    }
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) {
        why = ec.message();
        return std::nullopt;
    }
    // Normalizing works on the text alone, so the file need not exist yet, as with a first save.
    // With the working directory /home/u, "songs/../a" becomes "/home/u/a", the same key that
    // "./a" gives.
    return absolute.lexically_normal().string();
}

// The effect of a request whose path has no absolute form: the failure as a
// load or save task would report it, without touching the cache.
document_cache_effect refuse_effect(bool load, std::string path, std::string why,
                                    save_outcome outcome = {})
{
    return [load, path = std::move(path), why = std::move(why),
            outcome = std::move(outcome)](const document_cache_context& ctx) {
        util::logger()->error("error while {} file ({}): {}", load ? "loading" : "saving", path,
                              why);
        // An empty path is shown as one, so that the notice still names it.
        const std::string shown = path.empty() ? "\"\"" : path;
        const auto text = load ? fmt::format("Could not load document: {}", shown)
                               : fmt::format("Could not save document: {}", shown);
        // There is no absolute form to build the id from, so the path as given is used. For an
        // empty path failure_reason returns `why` unchanged, because an empty string is found at
        // the start of any text.
        ctx.dispatch(messenger_action{
            notice(text, (load ? "load::" : "save::") + path, failure_reason(path, why))});
        // Releases whoever waits on the refused save. A load passes no outcome, and ending an
        // empty one does nothing.
        outcome.end(false);
    };
}

// Announces the load, posts the reading to a worker and returns a future that completes once the
// ok or error action has been handled. `path` is used for the log only; the cache key, the message
// id and the reading use `absolute`.
document_cache_effect load_document_effect(std::string path, std::string absolute,
                                           document_location location)
{
    return [path = std::move(path), absolute = std::move(absolute),
            location = std::move(location)](const document_cache_context& ctx) {
        const std::string id = "load::" + absolute;
        ctx.dispatch(messenger_action{activity(fmt::format("Loading document: {}", absolute), id)});
        ctx.dispatch(document_cache_action{load_document_start_action{absolute}});
        auto [done, future] = store::promise::with_loop(ctx.loop());
        // The task captures everything by value, since it can run after this effect has returned
        // and its own captures are gone.
        ctx.get<util::workers>().post([ctx, path, absolute, location, id, done = done] {
            // An empty document after the try block means failure. It is the test used below, so a
            // failure whose message text is empty is still reported as one.
            std::optional<document_t> document;
            std::string error;
            std::optional<format::newer_version_error> newer;
            try {
                document = load_document(absolute, location);
                const auto& a = document->arrangement;
                util::logger()->info(
                    "success loading file ({}) with {} tracks, {} sections and {} forms", absolute,
                    a.tracks.size(), a.sections.size(), a.forms.size());
            } catch (const format::newer_version_error& e) {
                // Caught ahead of the general handler so that the two versions in the exception
                // are kept for failure_reason, not just its text.
                error = e.what();
                newer = e;
            } catch (const std::exception& e) {
                error = e.what();
            } catch (...) {
                // Reported like any other failure: the cache must not stay busy.
                error = "unknown error";
            }
            if (document) {
                // The future completes after the reducer has applied the result, so code that
                // waits on it finds the document in the cache. The error branch keeps the same
                // order.
                ctx.dispatch(document_cache_action{load_document_ok_action{absolute, *document}})
                    .then([done] { done(); });
                ctx.dispatch(messenger_action{dismiss_message_by_id_action{id}});
            } else {
                util::logger()->error("error while loading file ({}): {}", path, error);
                ctx.dispatch(document_cache_action{load_document_error_action{absolute, error}})
                    .then([done] { done(); });
                ctx.dispatch(
                    messenger_action{notice(fmt::format("Could not load document: {}", absolute),
                                            id, failure_reason(absolute, error, newer))});
            }
        });
        return future;
    };
}

// The task checks the target and the audio, settles takes still being written, writes the missing
// ones and then writes the document. The order matters: a refusal by either check comes before any
// take is written.
document_cache_effect save_document_effect(std::string path, std::string absolute,
                                           document_t document,
                                           std::vector<std::string> recording_dirs,
                                           recorded_takes takes, held_audio held,
                                           save_outcome outcome)
{
    return [path = std::move(path), absolute = std::move(absolute), document = std::move(document),
            recording_dirs = std::move(recording_dirs), takes = std::move(takes),
            held = std::move(held),
            outcome = std::move(outcome)](const document_cache_context& ctx) {
        const std::string id = "save::" + absolute;
        ctx.dispatch(messenger_action{activity(fmt::format("Saving document: {}", absolute), id)});
        // Sets the same saving state that start_save has already put under this key, so applying
        // it again changes nothing.
        ctx.dispatch(document_cache_action{save_document_start_action{absolute, document}});
        auto [done, future] = store::promise::with_loop(ctx.loop());
        ctx.get<util::workers>().post([ctx, path, absolute, document, recording_dirs, takes, held,
                                       id, outcome, done = done] {
            std::optional<document_t> saved;
            std::string error;
            // Declared outside the try block so that the takes written before an exception are
            // still known to the cleanup after it.
            written_takes written;
            try {
                // The document as written: recordings moved or written on
                // save carry their new paths, so the next save does not look
                // for them.
                // Nothing is written beside a path the save refuses.
                check_save_target(absolute, document);
                // Nor one naming audio only memory holds where it is not.
                check_audio_in_place(absolute, document.arrangement.audio_files, held);
                // A take whose write is under way is waited for, not copied
                // or written again half-done.
                settle_takes_for_save(document, absolute, recording_dirs);
                // The folder lies beside the document: saving /songs/a puts the takes into
                // /songs/recordings. The returned document, not the captured one, is what gets
                // saved.
                auto complete = write_missing_takes(
                    document, takes, std::filesystem::path{absolute}.parent_path() / "recordings",
                    written);
                saved = save_document(absolute, std::move(complete), recording_dirs,
                                      document_location_none{});
                util::logger()->info("success saving file: {}", absolute);
            } catch (const std::exception& e) {
                error = e.what();
            } catch (...) {
                error = "unknown error";
            }
            // Runs after success and failure alike, and is told which it was, because takes
            // written for a save that then failed belong to no saved document.
            tidy_written_takes(written, saved.has_value());
            // What waits for the save runs once the state says how it ended.
            const bool wrote = saved.has_value();
            const auto ended = [done, outcome, wrote] {
                // The outcome has to be ended before the future completes: save_after_collect
                // reads saved() when its future completes and would take a save not yet ended for
                // a failed one.
                outcome.end(wrote);
                done();
            };
            if (saved) {
                // Carries the document returned by the save rather than the one requested, so the
                // cache takes over the new recording paths.
                ctx.dispatch(document_cache_action{save_document_ok_action{absolute, *saved}})
                    .then(ended);
                ctx.dispatch(messenger_action{dismiss_message_by_id_action{id}});
            } else {
                util::logger()->error("error while saving file ({}): {}", path, error);
                // Hands back the document as it was requested, so the cache still holds the user's
                // version beside the error.
                ctx.dispatch(
                       document_cache_action{save_document_error_action{absolute, document, error}})
                    .then(ended);
                ctx.dispatch(
                    messenger_action{notice(fmt::format("Could not save document: {}", absolute),
                                            id, failure_reason(absolute, error))});
            }
        });
        return future;
    };
}

// Does its work inside the effect, without a worker and without returning a future. The document
// is put into the cache first and its audio is requested afterwards, one action per file.
document_cache_effect load_document_from_bundle_content_effect(std::string path,
                                                               persist::box<std::string> content)
{
    return [path = std::move(path),
            content = std::move(content)](const document_cache_context& ctx) {
        ctx.dispatch(document_cache_action{load_document_start_action{path}});
        try {
            // Where the path holds this very bundle, its audio is named there.
            document_t document = load_document_from_bundle_content(content.get(), path);
            // Copied because the document is moved into the ok action on the next line, while the
            // loop below still needs the list.
            const auto files = document.arrangement.audio_files;
            ctx.dispatch(document_cache_action{load_document_ok_action{path, std::move(document)}});
            util::logger()->info("load arrangement from {} done!", path);
            // Entry names are checked where each entry is read: one bad name
            // fails that audio file alone, with its own notice.
            for (const auto& [id, audio_path] : files) {
                ctx.dispatch(audio_cache_action{
                    load_audio_from_bundle_content_action{id, audio_path, content}});
            }
        } catch (const std::exception& e) {
            util::logger()->error("error while loading {}: {}", path, e.what());
            // Without this action the entry would stay loading, and is_working would hold back
            // later loads and saves.
            ctx.dispatch(document_cache_action{load_document_error_action{path, e.what()}});
        }
    };
}

// A queued save starts from the action that ended the work before it; the
// future of that action does not wait for the save.
document_cache_effect detached(document_cache_effect effect)
{
    // The lambda returns nothing, so the future that `effect` gives is dropped here.
    return [effect = std::move(effect)](const document_cache_context& ctx) { effect(ctx); };
}

// Used for direct and for queued saves. A path without an absolute form leaves the cache as it
// was, so no entry is left busy by a save that cannot run.
result start_save(document_cache cache, save_document_action a)
{
    std::string why;
    const auto absolute = absolute_text(a.path, why);
    if (!absolute)
        return {std::move(cache),
                refuse_effect(false, std::move(a.path), std::move(why), std::move(a.outcome))};
    // The document is copied into the entry here because the effect below takes the original by
    // move.
    cache.documents = cache.documents.set(*absolute, document_data_saving{a.document});
    return {std::move(cache),
            save_document_effect(std::move(a.path), *absolute, std::move(a.document),
                                 std::move(a.recording_dirs), std::move(a.takes), std::move(a.held),
                                 std::move(a.outcome))};
}

// A queued save that a save to another file replaced before it could start:
// it has failed, and says why.
document_cache_effect superseded_effect(save_document_action old, std::string newer)
{
    return [old = std::move(old), newer = std::move(newer)](const document_cache_context& ctx) {
        std::string why;
        // A path without an absolute form is shown as it was given, so that the message still
        // names the file.
        const auto absolute = absolute_text(old.path, why).value_or(old.path);
        const auto reason = fmt::format(
            "{}: another save, to {}, was asked for before this one could start", absolute, newer);
        util::logger()->error("error while saving file ({}): {}", old.path, reason);
        ctx.dispatch(messenger_action{notice(fmt::format("Could not save document: {}", absolute),
                                             "save::" + absolute, reason)});
        old.outcome.end(false);
    };
}

// After an ok or error action: the queued save, once nothing else runs.
result start_queued(document_cache cache)
{
    // The caller must have replaced the finished entry's busy state first. If it were still
    // loading or saving, is_working would be true and the queued save would not start.
    if (!cache.queued_save || is_working(cache))
        return {std::move(cache), store::noop};
    auto save = std::move(*cache.queued_save);
    // Moving out of an optional leaves it engaged, so without the reset the next ok or error
    // action would start an emptied save.
    cache.queued_save.reset();
    auto [next, effect] = start_save(std::move(cache), std::move(save));
    return {std::move(next), detached(std::move(effect))};
}

} // namespace

// Keeps at most one waiting save. With a save to A queued, another to A takes over its outcome and
// only the newer document is written; one to B makes the first fail with a notice that names B.
std::pair<document_cache, document_cache_effect> queue_save(document_cache cache,
                                                            save_document_action save)
{
    document_cache_effect superseded = store::noop;
    if (cache.queued_save) {
        auto old = std::move(*cache.queued_save);
        cache.queued_save.reset();
        const auto key = document_cache_key(save.path);
        // The key is tested first because two paths without an absolute form both give nullopt,
        // which compare equal although they may name different things.
        if (key && key == document_cache_key(old.path) && old.outcome.valid())
            save.outcome = old.outcome; // one write of the file ends both
        else
            superseded = superseded_effect(std::move(old), key.value_or(save.path));
    }
    // An empty outcome would complete the wait below at once, before the queued save has even
    // started.
    if (!save.outcome.valid())
        save.outcome = save_outcome::make();
    auto outcome = save.outcome;
    cache.queued_save = std::move(save);
    document_cache_effect wait = [superseded = std::move(superseded),
                                  outcome](const document_cache_context& ctx) {
        superseded(ctx);
        auto [done, future] = store::promise::with_loop(ctx.loop());
        outcome.wait(done);
        return future;
    };
    return {std::move(cache), std::move(wait)};
}

// Each branch returns the changed cache together with the effect to run. Requests check is_working
// before they change anything; the progress actions are applied whatever the state, since they are
// what ends it.
std::pair<document_cache, document_cache_effect> update(document_cache cache,
                                                        document_cache_action action)
{
    return std::visit(
        [&](auto&& a) -> result {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, load_document_from_bundle_content_action>) {
                if (is_working(cache))
                    return {std::move(cache), store::noop};
                // The path is the key exactly as given, as it may be a mere name. The effect
                // dispatches its progress actions with the same string, so they reach this entry.
                cache.documents = cache.documents.set(a.path, document_data_loading{});
                return {std::move(cache), load_document_from_bundle_content_effect(
                                              std::move(a.path), std::move(a.content))};
            } else if constexpr (std::is_same_v<T, load_document_action>) {
                // A dropped load completes at once without a message, and its path is not even
                // examined.
                if (is_working(cache))
                    return {std::move(cache), store::noop};
                std::string why;
                const auto absolute = absolute_text(a.path, why);
                if (!absolute)
                    return {std::move(cache),
                            refuse_effect(true, std::move(a.path), std::move(why))};
                cache.documents = cache.documents.set(*absolute, document_data_loading{});
                return {std::move(cache),
                        load_document_effect(std::move(a.path), *absolute, std::move(a.location))};
            } else if constexpr (std::is_same_v<T, save_document_action>) {
                // Unlike a load, a save made while the cache is busy is kept, since dropping it
                // would lose what the user asked to have written.
                if (is_working(cache))
                    return queue_save(std::move(cache), std::move(a));
                return start_save(std::move(cache), std::move(a));
            } else if constexpr (std::is_same_v<T, load_document_start_action>) {
                cache.documents = cache.documents.set(a.path, document_data_loading{});
                return {std::move(cache), store::noop};
            } else if constexpr (std::is_same_v<T, load_document_ok_action>) {
                // Copies the document, so it has to come before the next line, which moves it
                // away.
                cache.last_good = cache.last_good.set(a.path, a.document);
                cache.documents = cache.documents.set(a.path, std::move(a.document));
                return start_queued(std::move(cache));
            } else if constexpr (std::is_same_v<T, load_document_error_action>) {
                cache.documents =
                    cache.documents.set(a.path, document_data_load_error{std::move(a.error)});
                return start_queued(std::move(cache));
            } else if constexpr (std::is_same_v<T, save_document_start_action>) {
                cache.documents =
                    cache.documents.set(a.path, document_data_saving{std::move(a.document)});
                return {std::move(cache), store::noop};
            } else if constexpr (std::is_same_v<T, save_document_ok_action>) {
                cache.last_good = cache.last_good.set(a.path, a.document);
                cache.documents = cache.documents.set(a.path, std::move(a.document));
                return start_queued(std::move(cache));
            } else {
                // An action type added to the variant without a branch of its own stops the build
                // here instead of being treated as a save error.
                static_assert(std::is_same_v<T, save_document_error_action>);
                cache.documents = cache.documents.set(
                    a.path, document_data_save_error{std::move(a.error), std::move(a.document)});
                return start_queued(std::move(cache));
            }
        },
        std::move(action));
}

std::optional<std::string> document_cache_key(const std::string& path)
{
    std::string why;
    return absolute_text(path, why);
}

std::optional<std::string> document_cache_key(const std::string& path, std::string& why)
{
    return absolute_text(path, why);
}

// Looks through the entries under all paths, so work on one file also holds back requests for the
// others.
bool is_working(const document_cache& cache)
{
    for (const auto& [path, data] : cache.documents) {
        if (std::holds_alternative<document_data_loading>(data) ||
            std::holds_alternative<document_data_saving>(data))
            return true;
    }
    return false;
}

bool document_cache_loaded(const document_cache& cache)
{
    std::size_t loaded = 0;
    for (const auto& [path, data] : cache.documents) {
        if (std::holds_alternative<document_t>(data))
            ++loaded;
    }
    // Entries that failed or are still busy count in size() but not in loaded: two documents and
    // one load error give 2 against 3, so false.
    return loaded == cache.documents.size();
}

document_cache_effect save_after_collect(audio_relink_map files, held_audio from_memory,
                                         save_document_action save)
{
    return [files = std::move(files), from_memory = std::move(from_memory),
            save = std::move(save)](const document_cache_context& ctx) {
        return start_collect(ctx, files, from_memory, [ctx, save](const collected_files& made) {
            auto request = save;
            // An empty outcome answers false from saved(), so the copies would be removed even
            // after a successful save.
            if (!request.outcome.valid())
                request.outcome = save_outcome::make();
            // Taken before the request is moved into the action. It shares its state with the copy
            // that travels along, so the callback can ask how the save ended.
            const auto outcome = request.outcome;
            return ctx.dispatch(document_cache_action{std::move(request)}).then([outcome, made] {
                if (!outcome.saved())
                    made.remove();
            });
        });
    };
}

} // namespace osr::model
