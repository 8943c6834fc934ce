#include "osr/model/app/app_branches.hpp"

#include "osr/model/app/app_queries.hpp"
#include "osr/model/app/document_effects.hpp"
#include "osr/model/app/post_effects.hpp"
#include "osr/model/arrangement/reducer.hpp"
#include "osr/model/documents/audio_collect.hpp"
#include "osr/model/documents/audio_loading.hpp"
#include "osr/model/documents/held_audio.hpp"
#include "osr/model/documents/unsaved_takes.hpp"
#include "osr/util/log.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <type_traits>

namespace osr::model::detail {

namespace {

// Whether a document can be saved at `path` at all: named, in a folder that
// is there. A save and collect that cannot is refused as the plain save is.
bool has_a_folder(const std::string& path)
{
    if (path.empty())
        return false;
    std::error_code ec;
    const auto folder = std::filesystem::absolute(path, ec).parent_path();
    return !ec && std::filesystem::is_directory(folder, ec) && !ec;
}

app_result save_and_collect(melvador_app app, const std::string& path)
{
    document_t document = current_document(app);
    const auto& cache = app.audio_cache;
    // Before the relink: the cache names the takes where the recorder put them.
    auto takes = takes_of(cache, document.arrangement.audio_files);
    auto held = audio_in_memory(cache, document.arrangement.audio_files);
    if (!has_a_folder(path)) {
        // Nothing to collect into: the save refuses with its own reason.
        auto e = save_document_effect(path, std::move(document), std::move(takes), std::move(held));
        return {std::move(app), widen(std::move(e))};
    }
    // A take whose only copy is in memory has no file to collect: the save
    // writes it from the cache, and its entry keeps the path the document
    // names, so that a failed collect or save cannot part it from its audio.
    auto files = document.arrangement.audio_files;
    for (const auto& [id, entry] : takes)
        if (holds_no_audio(files.at(id)))
            files = std::move(files).erase(id);
    audio_collect_plan plan;
    try {
        plan = make_audio_collect_plan(files, path, held);
    } catch (const std::exception& e) {
        // The folder went, or cannot be read: the save says so, writing nothing.
        util::logger()->error("error while collecting audio files for {}: {}", path, e.what());
        auto e2 =
            save_document_effect(path, std::move(document), std::move(takes), std::move(held));
        return {std::move(app), widen(std::move(e2))};
    }
    // The document names the copies; the cache follows them once they are
    // saved, so that a failed collect or save leaves both as they were.
    document.arrangement = update(std::move(document.arrangement),
                                  arrangement_action{relink_audio_files_action{plan.files}});

    melvador_app_effect notices = [notices =
                                       std::move(plan.notices)](const melvador_app_context& ctx) {
        for (const auto& m : notices)
            ctx.dispatch(messenger_action{m});
    };
    auto collect = save_and_collect_effect(path, std::move(document), std::move(takes),
                                           std::move(plan.files), std::move(plan.from_memory));
    return {std::move(app), then(std::move(notices), widen(std::move(collect)))};
}

// A save that named copies of its audio (a save and collect): the cache
// follows them, keeping what it decoded, before the saved entry names them,
// so that nothing is read again. Takes keep their own way.
void follow_saved_paths(melvador_app& app, const document_cache_action& action)
{
    const auto* ok = std::get_if<save_document_ok_action>(&action);
    if (!ok)
        return;
    const auto current = current_arrangement(app.history).audio_files;
    audio_relink_map moved;
    for (const auto& [id, path] : ok->document.arrangement.audio_files) {
        const auto* before = current.find(id);
        const auto* entry = app.audio_cache.entries.find(id);
        if (before && *before != path && entry && entry->path == *before &&
            std::holds_alternative<audio::stereo_buffer>(entry->data) && !names_a_take(*before))
            moved = std::move(moved).set(id, {*before, path});
    }
    if (!moved.empty())
        app.audio_cache =
            update(std::move(app.audio_cache), follow_collected_audio_action{std::move(moved)})
                .first;
}

// An export that copies the audio over the file the document is known by:
// written over the bundle it was opened from, it leaves the document clean.
std::optional<bundle_over_effect> export_over_opened(const melvador_app& app,
                                                     const bundle_action& action)
{
    const auto* e = std::get_if<export_action>(&action);
    if (!e || e->settings || e->minimize)
        return std::nullopt;
    const auto key = document_cache_key(e->path);
    const auto known = current_file_path(app.history);
    if (!key || known.empty() || key != document_cache_key(known))
        return std::nullopt;
    return export_over_opened_bundle_effect(e->path, *key, current_document(app), e->publish,
                                            app.audio_cache);
}

// The session's copy of a restore under way has loaded.
bool copy_loaded(const melvador_app& app, const document_cache_action& action)
{
    const auto* ok = std::get_if<load_document_ok_action>(&action);
    return ok && app.session.data && ok->path == app.session.data->backup_path;
}

// The first of the restore's two loads has ended; the copy's is next.
bool between_restore_loads(const melvador_app& app, const document_cache_action& action)
{
    const auto& data = app.session.data;
    if (!data || data->original_path.empty() || data->original_path == data->backup_path)
        return false;
    if (const auto* ok = std::get_if<load_document_ok_action>(&action))
        return ok->path == data->original_path;
    if (const auto* failed = std::get_if<load_document_error_action>(&action))
        return failed->path == data->original_path;
    return false;
}

} // namespace

app_result apply_document_branch(melvador_app app, melvador_app_action action)
{
    return std::visit(
        [&](auto&& a) -> app_result {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, load_from_bundle_content_action>) {
                if (hold_open_for_restore(app, held_open{a.path, a.content}))
                    return {std::move(app), store::noop};
                auto e = load_document_from_bundle_content_effect(std::move(a.path),
                                                                  std::move(a.content));
                return {std::move(app), widen(std::move(e))};
            } else if constexpr (std::is_same_v<T, load_action>) {
                if (hold_open_for_restore(app, held_open{a.path, std::nullopt}))
                    return {std::move(app), store::noop};
                return {std::move(app), widen(load_document_effect(std::move(a.path)))};
            } else if constexpr (std::is_same_v<T, save_action>) {
                auto document = current_document(app);
                auto takes = takes_of(app.audio_cache, document.arrangement.audio_files);
                auto held = audio_in_memory(app.audio_cache, document.arrangement.audio_files);
                auto e = save_document_effect(std::move(a.path), std::move(document),
                                              std::move(takes), std::move(held));
                return {std::move(app), widen(std::move(e))};
            } else if constexpr (std::is_same_v<T, save_and_collect_audio_action>) {
                return save_and_collect(std::move(app), a.path);
            } else if constexpr (std::is_same_v<T, save_current_session_action>) {
                // The session's copy keeps the takes and the audio only the
                // cache holds.
                auto document = current_document(app);
                auto takes = takes_of(app.audio_cache, document.arrangement.audio_files);
                for (const auto& [id, entry] :
                     audio_in_memory(app.audio_cache, document.arrangement.audio_files))
                    takes = std::move(takes).set(id, entry);
                auto e = save_current_session_effect(
                    std::move(document), current_file_path(app.history), std::move(takes));
                return {std::move(app), widen(std::move(e))};
            } else if constexpr (std::is_same_v<T, session_action>) {
                return apply_session_branch(std::move(app), std::move(a));
            } else if constexpr (std::is_same_v<T, bundle_action>) {
                if (auto over = export_over_opened(app, a))
                    return {std::move(app), widen(std::move(*over))};
                auto e =
                    update(std::move(a), current_document(app), app.audio_cache, app.subscription);
                return {std::move(app), widen(std::move(e))};
            } else if constexpr (std::is_same_v<T, audio_cache_action>) {
                auto [c, e] = update(std::move(app.audio_cache), std::move(a));
                app.audio_cache = std::move(c);
                return {std::move(app), widen(std::move(e))};
            } else if constexpr (std::is_same_v<T, document_cache_action>) {
                follow_saved_paths(app, a);
                if (app.session.data && std::holds_alternative<save_document_action>(a)) {
                    // The restore's two loads run back to back: a save asked
                    // for meanwhile starts once they have ended; its future
                    // completes when it has.
                    auto [c, e] = queue_save(std::move(app.document_cache),
                                             std::get<save_document_action>(std::move(a)));
                    app.document_cache = std::move(c);
                    return {std::move(app), widen(std::move(e))};
                }
                auto copy = a;
                // Between the restore's loads the queued save waits too.
                std::optional<save_document_action> parked;
                if (between_restore_loads(app, copy))
                    std::swap(parked, app.document_cache.queued_save);
                const auto& queued = app.document_cache.queued_save;
                const std::string saving = queued ? queued->path : std::string{};
                auto [c, e] = update(std::move(app.document_cache), std::move(a));
                app.document_cache = std::move(c);
                if (parked)
                    app.document_cache.queued_save = std::move(parked);
                auto effect = widen(std::move(e));
                if (copy_loaded(app, copy) && !restore_takes_effect(app, effect, saving))
                    return {std::move(app), std::move(effect)};
                auto post = document_cache_post_effect(copy, app.document_cache, app.session.data);
                effect = then(std::move(effect), std::move(post));
                follow_restore(app, copy, effect);
                return {std::move(app), std::move(effect)};
            } else {
                // The other actions are routed to apply_state_branch.
                return {std::move(app), store::noop};
            }
        },
        std::move(action.value));
}

} // namespace osr::model::detail
