// The session's branch of the editor's reducer: the session reducer, and the
// order between a restore of the last session and the documents the user
// opens around it. A restore replaces the history with the restored
// document, so it must never run over a document opened, made or edited
// before it takes effect, nor drop one; and every restore asked for ends
// restored, given way or refused, so that a host can tell which.
#include "osr/model/app/app_branches.hpp"

#include "osr/model/app/post_effects.hpp"
#include "osr/model/settings/session_reducer.hpp"
#include "osr/util/log.hpp"

#include <fmt/format.h>

#include <utility>

namespace osr::model::detail {

namespace {

// Opens the document held while the restore ran; its future is the load's.
melvador_app_effect open_held(held_open open)
{
    return [open = std::move(open)](const melvador_app_context& ctx) {
        if (open.content)
            return ctx.dispatch(load_from_bundle_content_action{open.path, *open.content});
        return ctx.dispatch(load_action{open.path});
    };
}

void refuse(session& s, const std::string& id, std::string reason)
{
    util::logger()->warn("couldn't restore last session {}: {}", id, reason);
    s.request = restore_request::refused;
    s.reason = std::move(reason);
}

// Why the restore that ended with its documents still loading got nothing:
// the failure of its copy's load, as the cache holds it.
std::string copy_failure(const melvador_app& app, const session_data& data)
{
    if (const auto* entry = app.document_cache.documents.find(data.backup_path)) {
        if (const auto* failed = std::get_if<document_data_load_error>(entry)) {
            if (failed->error.find(data.backup_path) != std::string::npos)
                return failed->error;
            return fmt::format("{}: {}", data.backup_path, failed->error);
        }
    }
    return fmt::format("the session's copy {} did not load", data.backup_path);
}

} // namespace

bool restore_gives_way(melvador_app& app)
{
    auto& s = app.session;
    if (s.request == restore_request::given_way)
        return true;
    if (s.opened.empty() && app.history.entries.empty())
        return false;
    // What the user has open comes first: the one asked to open last, else
    // the document in the history (made, loaded or edited).
    const auto what = !s.opened.empty() ? s.opened
                      : current_file_path(app.history).empty()
                          ? std::string{"the document being edited"}
                          : current_file_path(app.history);
    util::logger()->info("the session restore gives way to {}", what);
    s.request = restore_request::given_way;
    s.reason = fmt::format("{} was open first", what);
    return true;
}

bool hold_open_for_restore(melvador_app& app, const held_open& open)
{
    auto& s = app.session;
    s.opened = open.path;
    if (s.data) {
        // The restore's own loads keep the document cache busy, which would
        // drop this open; it runs when the restore ends, and wins: a restore
        // that has not taken effect yet gives way to it.
        util::logger()->info("{} opens once the session restore has ended", open.path);
        s.held = open;
        if (s.request == restore_request::started)
            (void)restore_gives_way(app);
        return true;
    }
    if (s.request == restore_request::asked)
        (void)restore_gives_way(app);
    return false;
}

app_result apply_session_branch(melvador_app app, session_action action)
{
    const bool start = std::holds_alternative<restore_session_start_action>(action);
    if (start && takes_restore_start(app.session)) {
        const auto& data = std::get<restore_session_start_action>(action).data;
        // A document opened, made or edited before the record arrived wins,
        // whichever of the two tasks ended first. Else a document being
        // loaded or saved, or a session save, would have the restore's loads
        // dropped or run over that work: the restore is refused.
        if (restore_gives_way(app))
            return {std::move(app), store::noop};
        if (is_working(app.document_cache)) {
            refuse(app.session, data.id, "a document is being loaded or saved");
            return {std::move(app), store::noop};
        }
    } else if (start && !app.session.data && !app.session.restored &&
               app.session.request != restore_request::given_way && app.session.busy) {
        const auto& data = std::get<restore_session_start_action>(action).data;
        if (!restore_gives_way(app))
            refuse(app.session, data.id, "the session is being saved");
        return {std::move(app), store::noop};
    }
    const bool finish = std::holds_alternative<session_finish_action>(action);
    if (finish && app.session.data && app.session.request == restore_request::started) {
        auto reason =
            app.session.reason.empty() ? copy_failure(app, *app.session.data) : app.session.reason;
        refuse(app.session, app.session.data->id, std::move(reason));
    }
    auto post = start && takes_restore_start(app.session) ? session_post_effect(action)
                                                          : melvador_app_effect{store::noop};
    auto [s, e] = update(std::move(app.session), std::move(action));
    app.session = std::move(s);
    auto effect = then(widen(std::move(e)), std::move(post));
    if (finish && !app.session.data && app.session.held) {
        auto held = std::move(*app.session.held);
        app.session.held.reset();
        effect = then(std::move(effect), open_held(std::move(held)));
    }
    return {std::move(app), std::move(effect)};
}

} // namespace osr::model::detail
