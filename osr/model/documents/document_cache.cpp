#include "osr/model/documents/document_cache.hpp"

#include "osr/format/load_document.hpp"
#include "osr/format/load_document_record.hpp"
#include "osr/format/recordings.hpp"
#include "osr/format/save_document.hpp"
#include "osr/format/take_writes.hpp"
#include "osr/model/documents/audio_loading.hpp"
#include "osr/model/documents/bundle_paths.hpp"
#include "osr/util/log.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <system_error>
#include <type_traits>

namespace osr::model {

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
    if (newer) {
        return fmt::format("{} uses format version {}; the newest this library reads is {}", path,
                           format::to_string(newer->found), format::to_string(newer->newest));
    }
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
    return absolute.lexically_normal().string();
}

// The effect of a request whose path has no absolute form: the failure as a
// load or save task would report it, without touching the cache.
document_cache_effect refuse_effect(bool load, std::string path, std::string why)
{
    return [load, path = std::move(path), why = std::move(why)](const document_cache_context& ctx) {
        util::logger()->error("error while {} file ({}): {}", load ? "loading" : "saving", path,
                              why);
        // An empty path is shown as one, so that the notice still names it.
        const std::string shown = path.empty() ? "\"\"" : path;
        const auto text = load ? fmt::format("Could not load document: {}", shown)
                               : fmt::format("Could not save document: {}", shown);
        ctx.dispatch(messenger_action{
            notice(text, (load ? "load::" : "save::") + path, failure_reason(path, why))});
    };
}

document_cache_effect load_document_effect(std::string path, std::string absolute,
                                           document_location location)
{
    return [path = std::move(path), absolute = std::move(absolute),
            location = std::move(location)](const document_cache_context& ctx) {
        const std::string id = "load::" + absolute;
        ctx.dispatch(messenger_action{activity(fmt::format("Loading document: {}", absolute), id)});
        ctx.dispatch(document_cache_action{load_document_start_action{absolute}});
        auto [done, future] = store::promise::with_loop(ctx.loop());
        ctx.get<util::workers>().post([ctx, path, absolute, location, id, done = done] {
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
                error = e.what();
                newer = e;
            } catch (const std::exception& e) {
                error = e.what();
            } catch (...) {
                // Reported like any other failure: the cache must not stay busy.
                error = "unknown error";
            }
            if (document) {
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

namespace fs = std::filesystem;

// A take written by a save: where, and the file it replaces in the document.
struct written_take
{
    fs::path file;
    fs::path before;
    bool created = false; // a new file, which a failed save removes again
};

// No audio at the path: none named, nothing there, or the empty file that
// reserved a recording's name before its write failed.
bool holds_no_audio(const std::string& path)
{
    if (path.empty())
        return true;
    if (is_bundle_path_format(path))
        return false;
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (!fs::exists(status))
        return true;
    return fs::is_regular_file(status) && fs::file_size(path, ec) == 0 && !ec;
}

// The takes of `takes` whose file holds no audio are written from the cache
// into "recordings" beside the document at `path` (into the empty file that
// reserved the name, when that is where it lies), and the document names
// them there. A take that cannot be written fails the save with its name.
document_t write_missing_takes(document_t document, const recorded_takes& takes,
                               const std::string& path, std::vector<written_take>& written)
{
    const auto folder = fs::path{path}.parent_path() / "recordings";
    auto files = document.arrangement.audio_files;
    for (const auto& [id, text] : document.arrangement.audio_files) {
        const auto* entry = takes.find(id);
        // Held as one block, or as it was recorded when there was no memory
        // for that copy; never a part of a take still recording.
        const auto* recorded =
            entry ? std::get_if<audio::recording_stereo_buffer>(&entry->data) : nullptr;
        const bool held = entry && (std::holds_alternative<audio::stereo_buffer>(entry->data) ||
                                    (recorded && recorded->ended));
        // A take still recording, or being written, is named where it is.
        if (!held || !holds_no_audio(text) || take_in_progress(text))
            continue;
        const fs::path before{text};
        std::error_code ec;
        const bool in_place = !text.empty() && before.parent_path() == folder &&
                              fs::is_regular_file(fs::symlink_status(before, ec));
        const auto name = text.empty() ? fs::path{"recording.wav"} : before.filename();
        fs::path file = in_place ? before : fs::path{};
        try {
            if (!in_place) {
                fs::create_directories(folder);
                file = unique_file_name(folder / name);
            }
            std::visit(
                [&](const auto& data) {
                    using T = std::decay_t<decltype(data)>;
                    if constexpr (std::is_same_v<T, audio::stereo_buffer> ||
                                  std::is_same_v<T, audio::recording_stereo_buffer>)
                        save_audio_to_file(data, file.string());
                },
                entry->data);
        } catch (const std::exception& e) {
            throw std::runtime_error(fmt::format("could not write the recording {}: {}",
                                                 (file.empty() ? folder / name : file).string(),
                                                 e.what()));
        }
        util::logger()->info("recording written with the document: {}", file.string());
        written.push_back({file, before, !in_place});
        files = files.set(id, file.string());
    }
    document.arrangement.audio_files = std::move(files);
    return document;
}

// After a failed save the takes it made go again; after a good one the empty
// reservations they replaced go, being named by nothing now.
void tidy_written_takes(const std::vector<written_take>& written, bool saved)
{
    for (const auto& w : written) {
        std::error_code ec;
        if (!saved && w.created)
            fs::remove(w.file, ec);
        else if (saved && w.created && !w.before.empty() && holds_no_audio(w.before.string()))
            fs::remove(w.before, ec);
    }
}

document_cache_effect save_document_effect(std::string path, std::string absolute,
                                           document_t document,
                                           std::vector<std::string> recording_dirs,
                                           recorded_takes takes)
{
    return [path = std::move(path), absolute = std::move(absolute), document = std::move(document),
            recording_dirs = std::move(recording_dirs),
            takes = std::move(takes)](const document_cache_context& ctx) {
        const std::string id = "save::" + absolute;
        ctx.dispatch(messenger_action{activity(fmt::format("Saving document: {}", absolute), id)});
        ctx.dispatch(document_cache_action{save_document_start_action{absolute, document}});
        auto [done, future] = store::promise::with_loop(ctx.loop());
        ctx.get<util::workers>().post([ctx, path, absolute, document, recording_dirs, takes, id,
                                       done = done] {
            std::optional<document_t> saved;
            std::string error;
            std::vector<written_take> written;
            try {
                // The document as written: recordings moved or written on
                // save carry their new paths, so the next save does not look
                // for them.
                // Nothing is written beside a path that names no file.
                check_document_path(absolute);
                // A take whose write is under way is waited for, not copied
                // or written again half-done.
                settle_takes_for_save(document, absolute, recording_dirs);
                auto complete = write_missing_takes(document, takes, absolute, written);
                saved = save_document(absolute, std::move(complete), recording_dirs,
                                      document_location_none{});
                util::logger()->info("success saving file: {}", absolute);
            } catch (const std::exception& e) {
                error = e.what();
            } catch (...) {
                error = "unknown error";
            }
            tidy_written_takes(written, saved.has_value());
            if (saved) {
                ctx.dispatch(document_cache_action{save_document_ok_action{absolute, *saved}})
                    .then([done] { done(); });
                ctx.dispatch(messenger_action{dismiss_message_by_id_action{id}});
            } else {
                util::logger()->error("error while saving file ({}): {}", path, error);
                ctx.dispatch(
                       document_cache_action{save_document_error_action{absolute, document, error}})
                    .then([done] { done(); });
                ctx.dispatch(
                    messenger_action{notice(fmt::format("Could not save document: {}", absolute),
                                            id, failure_reason(absolute, error))});
            }
        });
        return future;
    };
}

document_cache_effect load_document_from_bundle_content_effect(std::string path,
                                                               persist::box<std::string> content)
{
    return [path = std::move(path),
            content = std::move(content)](const document_cache_context& ctx) {
        ctx.dispatch(document_cache_action{load_document_start_action{path}});
        try {
            document_t document = load_document_from_bundle_content(content.get());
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
            ctx.dispatch(document_cache_action{load_document_error_action{path, e.what()}});
        }
    };
}

// A queued save starts from the action that ended the work before it; the
// future of that action does not wait for the save.
document_cache_effect detached(document_cache_effect effect)
{
    return [effect = std::move(effect)](const document_cache_context& ctx) { effect(ctx); };
}

result start_save(document_cache cache, save_document_action a)
{
    std::string why;
    const auto absolute = absolute_text(a.path, why);
    if (!absolute)
        return {std::move(cache), refuse_effect(false, std::move(a.path), std::move(why))};
    cache.documents = cache.documents.set(*absolute, document_data_saving{a.document});
    return {std::move(cache),
            save_document_effect(std::move(a.path), *absolute, std::move(a.document),
                                 std::move(a.recording_dirs), std::move(a.takes))};
}

// After an ok or error action: the queued save, once nothing else runs.
result start_queued(document_cache cache)
{
    if (!cache.queued_save || is_working(cache))
        return {std::move(cache), store::noop};
    auto save = std::move(*cache.queued_save);
    cache.queued_save.reset();
    auto [next, effect] = start_save(std::move(cache), std::move(save));
    return {std::move(next), detached(std::move(effect))};
}

} // namespace

std::pair<document_cache, document_cache_effect> update(document_cache cache,
                                                        document_cache_action action)
{
    return std::visit(
        [&](auto&& a) -> result {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, load_document_from_bundle_content_action>) {
                if (is_working(cache))
                    return {std::move(cache), store::noop};
                cache.documents = cache.documents.set(a.path, document_data_loading{});
                return {std::move(cache), load_document_from_bundle_content_effect(
                                              std::move(a.path), std::move(a.content))};
            } else if constexpr (std::is_same_v<T, load_document_action>) {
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
                if (is_working(cache)) {
                    cache.queued_save = std::move(a);
                    return {std::move(cache), store::noop};
                }
                return start_save(std::move(cache), std::move(a));
            } else if constexpr (std::is_same_v<T, load_document_start_action>) {
                cache.documents = cache.documents.set(a.path, document_data_loading{});
                return {std::move(cache), store::noop};
            } else if constexpr (std::is_same_v<T, load_document_ok_action>) {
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
                static_assert(std::is_same_v<T, save_document_error_action>);
                cache.documents = cache.documents.set(
                    a.path, document_data_save_error{std::move(a.error), std::move(a.document)});
                return start_queued(std::move(cache));
            }
        },
        std::move(action));
}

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
    return loaded == cache.documents.size();
}

document_cache_effect save_after_collect(audio_cache_effect collect, save_document_action save)
{
    document_cache_effect then_save = [save = std::move(save)](const document_cache_context& ctx) {
        return ctx.dispatch(document_cache_action{save});
    };
    return store::sequence(document_cache_effect{std::move(collect)}, std::move(then_save));
}

} // namespace osr::model
