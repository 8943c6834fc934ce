#include "osr/model/app/app_branches.hpp"

#include "osr/model/app/app_queries.hpp"
#include "osr/model/app/document_effects.hpp"
#include "osr/model/app/post_effects.hpp"
#include "osr/model/arrangement/reducer.hpp"
#include "osr/model/documents/audio_collect.hpp"
#include "osr/model/documents/audio_loading.hpp"

#include <filesystem>
#include <type_traits>

namespace osr::model::detail {

namespace {

// A recording's file as the recorder names it: "recordings/NAME.wav", or
// none when no folder could hold it.
bool names_a_take(const audio_file_path& path)
{
    const std::filesystem::path p{path};
    return path.empty() || (p.extension() == ".wav" && p.parent_path().filename() == "recordings");
}

// Whether `data` is all of a take: decoded, or held as it was recorded once
// the take has ended (its write under way, or no memory to copy it into one
// block); a take still recording is only part of what its file will hold.
bool whole_take(const audio_data& data)
{
    const auto* recorded = std::get_if<audio::recording_stereo_buffer>(&data);
    return std::holds_alternative<audio::stereo_buffer>(data) || (recorded && recorded->ended);
}

// The recordings `a` names with their audio: a take whose write failed
// lives only there, and the save writes it beside the document.
recorded_takes takes_of(const audio_cache& cache, const arrangement& a)
{
    recorded_takes takes;
    for (const auto& [id, path] : a.audio_files) {
        const auto* entry = cache.entries.find(id);
        if (entry && names_a_take(entry->path) && whole_take(entry->data))
            takes = takes.set(id, *entry);
    }
    return takes;
}

app_result save_and_collect(melvador_app app, const std::string& path)
{
    document_t document = current_document(app);
    // Before the relink: the cache names the takes where the recorder put them.
    auto takes = takes_of(app.audio_cache, document.arrangement);
    auto plan = make_audio_collect_plan(document.arrangement.audio_files, path);
    document.arrangement = update(std::move(document.arrangement),
                                  arrangement_action{relink_audio_files_action{plan.files}});
    auto [cache, collect] =
        update(std::move(app.audio_cache), relink_and_collect_audio_action{plan.files});
    app.audio_cache = std::move(cache);

    melvador_app_effect notices = [notices =
                                       std::move(plan.notices)](const melvador_app_context& ctx) {
        for (const auto& m : notices)
            ctx.dispatch(messenger_action{m});
    };
    // The collect job's future completes only once every file is in place,
    // so the document is written only when the files it names exist.
    auto effect = then(then(std::move(notices), widen(std::move(collect))),
                       widen(save_document_effect(path, std::move(document), std::move(takes))));
    return {std::move(app), std::move(effect)};
}

// The session's copy of a restore under way has loaded.
bool copy_loaded(const melvador_app& app, const document_cache_action& action)
{
    const auto* ok = std::get_if<load_document_ok_action>(&action);
    return ok && app.session.data && ok->path == app.session.data->backup_path;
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
                auto takes = takes_of(app.audio_cache, document.arrangement);
                auto e =
                    save_document_effect(std::move(a.path), std::move(document), std::move(takes));
                return {std::move(app), widen(std::move(e))};
            } else if constexpr (std::is_same_v<T, save_and_collect_audio_action>) {
                return save_and_collect(std::move(app), a.path);
            } else if constexpr (std::is_same_v<T, save_current_session_action>) {
                auto e = save_current_session_effect(current_document(app),
                                                     current_file_path(app.history));
                return {std::move(app), widen(std::move(e))};
            } else if constexpr (std::is_same_v<T, session_action>) {
                return apply_session_branch(std::move(app), std::move(a));
            } else if constexpr (std::is_same_v<T, bundle_action>) {
                auto e =
                    update(std::move(a), current_document(app), app.audio_cache, app.subscription);
                return {std::move(app), widen(std::move(e))};
            } else if constexpr (std::is_same_v<T, audio_cache_action>) {
                auto [c, e] = update(std::move(app.audio_cache), std::move(a));
                app.audio_cache = std::move(c);
                return {std::move(app), widen(std::move(e))};
            } else if constexpr (std::is_same_v<T, document_cache_action>) {
                auto copy = a;
                auto [c, e] = update(std::move(app.document_cache), std::move(a));
                app.document_cache = std::move(c);
                if (copy_loaded(app, copy)) {
                    // The restore takes effect now, unless what the user
                    // opened or edited meanwhile stays: then nothing is
                    // recorded.
                    if (restore_gives_way(app))
                        return {std::move(app), widen(std::move(e))};
                    app.session.request = restore_request::restored;
                }
                auto post = document_cache_post_effect(std::move(copy), app.document_cache,
                                                       app.session.data);
                return {std::move(app), then(widen(std::move(e)), std::move(post))};
            } else {
                // The other actions are routed to apply_state_branch.
                return {std::move(app), store::noop};
            }
        },
        std::move(action.value));
}

} // namespace osr::model::detail
