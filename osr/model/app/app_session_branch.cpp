// The session's branch of the editor's reducer: the session reducer, and the
// order between a restore of the last session and the documents the user
// opens around it. A restore replaces the history with the restored
// document, so it must never run over a document opened, made or edited
// before it takes effect, nor drop one; a crashed session's work must stay
// reachable when the restore gives way; and every restore asked for ends
// restored, given way or refused, so that a host can tell which.
#include "osr/model/app/app_branches.hpp"

#include "osr/model/app/app_queries.hpp"
#include "osr/model/app/post_effects.hpp"
#include "osr/model/settings/session_reducer.hpp"
#include "osr/util/log.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>
#include <variant>

namespace osr::model::detail {

namespace {

using stage = open_request::stage;

// The open of `open` as the restore follows it: loading, under the name the
// document cache gives it, or failed already when its path names no file
// (an empty one), which the cache refuses without a load.
open_request open_of(const held_open& open, bool held)
{
    if (open.content)
        return open_request{open.path, stage::loading, {}, held};
    std::string why;
    if (auto key = document_cache_key(open.path, why))
        return open_request{std::move(*key), stage::loading, {}, held};
    return open_request{open.path, stage::failed, std::move(why), held};
}

std::string did_not_open(const open_request& open)
{
    return fmt::format("{} did not open: {}", open.path.empty() ? "\"\"" : open.path, open.error);
}

// A document held while the restore ran that does not open leaves the
// restore in effect, and its reason says so.
void tell_held_failure(session& s)
{
    const auto& opened = s.opened;
    if (opened && opened->at == stage::failed && opened->held &&
        s.request == restore_request::restored && s.reason.empty())
        s.reason = did_not_open(*opened);
}

// Opens the document held while the restore ran; its future is the load's,
// so that the restore ends once it has opened or failed. It is followed as
// held: a failure is the restore's to tell.
melvador_app_effect open_held(session& s, held_open open)
{
    s.opened = open_of(open, true);
    tell_held_failure(s);
    return [open = std::move(open)](const melvador_app_context& ctx) {
        if (open.content)
            return ctx.dispatch(document_cache_action{
                load_document_from_bundle_content_action{open.path, *open.content}});
        return ctx.dispatch(
            document_cache_action{load_document_action{open.path, document_location_none{}}});
    };
}

// A save asked for while the restore loaded its documents, which it waited
// for.
melvador_app_effect save_held(save_document_action save)
{
    return [save = std::move(save)](const melvador_app_context& ctx) {
        return ctx.dispatch(document_cache_action{save});
    };
}

// Ends the wait of the restore's reading.
melvador_app_effect complete(store::promise ended)
{
    if (!ended.valid())
        return store::noop;
    return [ended](const melvador_app_context&) {
        ended();
        return store::future{};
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

// What the user has that a restore not in effect yet gives way to: the
// document asked to open last, once it has opened, else the one in the
// history (made, loaded, saved or edited). Empty when there is none.
std::string users_document(const melvador_app& app)
{
    const auto& s = app.session;
    if (s.opened && s.opened->at == stage::opened)
        return s.opened->path;
    if (app.history.entries.empty())
        return {};
    const auto path = current_file_path(app.history);
    return path.empty() ? std::string{"the document being edited"} : path;
}

// Work under way that may still become what the user has, or whose end the
// restore's loads and its record must not run into.
bool work_under_way(const melvador_app& app)
{
    const auto& s = app.session;
    return s.busy || is_working(app.document_cache) || (s.opened && s.opened->at == stage::loading);
}

// The restore gives way to `what`, and holds back `held` (the session it
// would have restored), whose work thus stays reachable.
void give_way(session& s, session_id held, const std::string& what)
{
    util::logger()->info("the session restore gives way to {}", what);
    s.request = restore_request::given_way;
    s.reason = fmt::format("{} was open first", what);
    if (s.held_back != held) {
        s.held_back = held;
        s.held_back_unsaved = true;
    }
}

// Saves the session again when its record does not name the held-back
// session as it stands, and nothing stops a save now. With nothing open yet,
// the save that follows the first open writes it.
melvador_app_effect save_held_back(const melvador_app& app)
{
    const auto& s = app.session;
    if (!s.held_back_unsaved || s.busy || app.history.entries.empty())
        return store::noop;
    auto path = current_file_path(app.history);
    // As the save after a load or a save does, a copy of the file while the
    // document is what it holds.
    std::optional<document_t> document;
    if (path.empty() || is_dirty(app))
        document = current_document(app);
    return
        [path = std::move(path), document = std::move(document)](const melvador_app_context& ctx) {
            return ctx.dispatch(session_action{save_session_action{path, document}});
        };
}

// A start of the restore asked for: taken now, given way, waiting for the
// work under way to end, or ignored (a restore already ended or loading).
// The reading's wait ends when the restore does.
app_result take_start(melvador_app app, restore_session_start_action start)
{
    auto ended = std::move(start.ended);
    start.ended = {};
    auto& s = app.session;
    // One start waits at a time: another (dispatched by hand) is ignored.
    if (!restore_start_pending(s) || s.waiting)
        return {std::move(app), complete(std::move(ended))};
    if (!s.again) {
        // A document opened, made or edited before the record arrived wins,
        // whichever of the two tasks ended first.
        if (const auto what = users_document(app); !what.empty()) {
            give_way(s, start.session, what);
            // The wait ends now; the session's save is not part of it.
            auto save = save_held_back(app);
            return {std::move(app), then(complete(std::move(ended)), std::move(save))};
        }
    }
    if (work_under_way(app)) {
        // An open still loading, a document loaded or saved, or the session
        // saved: what it turns out to be decides, once it has ended.
        util::logger()->info("the session restore waits for the work under way");
        start.ended = std::move(ended);
        s.waiting = std::move(start);
        return {std::move(app), store::noop};
    }
    auto post = session_post_effect(session_action{start});
    auto [next, e] = update(std::move(app.session), session_action{std::move(start)});
    app.session = std::move(next);
    auto effect = then(then(widen(std::move(e)), std::move(post)), complete(std::move(ended)));
    return {std::move(app), std::move(effect)};
}

} // namespace

bool hold_open_for_restore(melvador_app& app, const held_open& open)
{
    auto& s = app.session;
    if (s.data || !s.restoring.is_nil()) {
        // The restore's own loads keep the document cache busy, which would
        // drop this open, and its record is written next: it runs when the
        // restore ends and replaces the restored document, which stays in
        // the history.
        util::logger()->info("{} opens once the session restore has ended", open.path);
        s.held = open;
        return true;
    }
    // A restore whose record arrives while this loads waits for its end:
    // only an open that succeeds makes the restore give way.
    s.opened = open_of(open, false);
    return false;
}

void follow_restore(melvador_app& app, const document_cache_action& action,
                    melvador_app_effect& effect)
{
    auto& s = app.session;
    auto& opened = s.opened;
    if (opened && opened->at == stage::loading) {
        std::visit(
            [&](const auto& a) {
                using T = std::decay_t<decltype(a)>;
                const auto still_loading = [&] {
                    const auto* entry = app.document_cache.documents.find(opened->path);
                    return entry && std::holds_alternative<document_data_loading>(*entry);
                };
                if constexpr (std::is_same_v<T, load_document_ok_action>) {
                    if (a.path == opened->path)
                        opened->at = stage::opened;
                } else if constexpr (std::is_same_v<T, load_document_error_action>) {
                    if (a.path == opened->path) {
                        opened->at = stage::failed;
                        opened->error = a.error;
                    }
                } else if constexpr (std::is_same_v<T, load_document_action>) {
                    // Dropped: the cache was busy with other work.
                    if (document_cache_key(a.path) == opened->path && !still_loading()) {
                        opened->at = stage::failed;
                        opened->error = "another document was being loaded or saved";
                    }
                } else if constexpr (std::is_same_v<T, load_document_from_bundle_content_action>) {
                    if (a.path == opened->path && !still_loading()) {
                        opened->at = stage::failed;
                        opened->error = "another document was being loaded or saved";
                    }
                }
            },
            action);
        tell_held_failure(s);
    }
    // A document that loaded or saved is the user's once its entry is in the
    // history, which its record's post-effect asks for next: the waiting
    // start goes on then, and gives way to it.
    const bool arrived = std::holds_alternative<load_document_ok_action>(action) ||
                         std::holds_alternative<save_document_ok_action>(action);
    if (!arrived)
        resume_restore(app, effect);
}

void resume_restore(melvador_app& app, melvador_app_effect& effect)
{
    if (!app.session.waiting)
        return;
    auto start = std::move(*app.session.waiting);
    app.session.waiting.reset();
    auto [next, e] = take_start(std::move(app), std::move(start));
    app = std::move(next);
    effect = then(std::move(effect), std::move(e));
}

bool restore_takes_effect(melvador_app& app, melvador_app_effect& effect, const std::string& saving)
{
    auto& s = app.session;
    if (!s.again) {
        // What the user opened, made, edited or asked to save meanwhile
        // stays: nothing is recorded, and the session is held back. The save
        // starts now that the restore's loads have ended.
        auto what = users_document(app);
        if (what.empty() && !saving.empty())
            what = document_cache_key(saving).value_or(saving);
        if (!what.empty()) {
            give_way(s, s.restoring, what);
            effect = then(std::move(effect), save_held_back(app));
            return false;
        }
    }
    // The open it waited for, or one that came first, did not open: a
    // restore asked again follows only those that had not ended when it was
    // asked for.
    if (s.opened && s.opened->at == stage::failed)
        s.reason = did_not_open(*s.opened);
    s.request = restore_request::restored;
    return true;
}

bool shows_restored_work(const melvador_app& app)
{
    const auto& unsaved = app.session.unsaved;
    return unsaved && unsaved->entry && comes_from(app.history, *unsaved->entry);
}

restored_work_step restored_work_step_of(const melvador_app& app, const history_action& action)
{
    using kind = restored_work_step::kind;
    const auto& s = app.session;
    if (!s.unsaved && !s.data)
        return {};
    if (std::holds_alternative<clear_history_action>(action.value))
        return {kind::cleared};
    const recordable_action* recorded = std::get_if<recordable_action>(&action.value);
    if (const auto* timed = std::get_if<record_action>(&action.value))
        recorded = &timed->action;
    if (!recorded)
        return {};
    const auto& value = recorded->value;
    if (std::holds_alternative<loaded_action>(value) || std::holds_alternative<clear_action>(value))
        return {kind::replaced};
    if (std::holds_alternative<restored_action>(value)) {
        // A restore not asked for again takes effect over an empty history:
        // what it holds now came after, before the restored document did.
        if (s.data && !s.again && !app.history.entries.empty())
            return {kind::restored_behind, app.history.position};
        return {kind::restored};
    }
    // Saved from it (itself, or what the user made of it): its work is in a
    // file now.
    if (std::holds_alternative<saved_action>(value) && shows_restored_work(app))
        return {kind::saved};
    return {};
}

void follow_restored_work(melvador_app& app, restored_work_step step)
{
    using kind = restored_work_step::kind;
    auto& s = app.session;
    switch (step.what) {
    case kind::none:
        return;
    case kind::replaced:
        hold_back_restored_work(s);
        return;
    case kind::saved:
        restored_work_saved(s);
        return;
    case kind::cleared:
        // The entries are numbered anew: a save no longer tells it apart.
        if (s.unsaved)
            s.unsaved->entry.reset();
        return;
    case kind::restored:
    case kind::restored_behind:
        break;
    }
    // Recorded by a restore: it replaces the work an earlier one brought
    // back, or it is the work to follow, when it differs from its file.
    if (!s.data)
        return;
    auto& h = app.history;
    static_assert(
        std::is_same_v<std::variant_alternative_t<5, recordable_action_variant>, restored_action>);
    const bool recorded = !h.entries.empty() && h.entries[h.position].actions.back().index() == 5;
    if (s.unsaved && !s.unsaved->replaced)
        hold_back_restored_work(s);
    else if (recorded && !s.restoring.is_nil() && is_dirty(app))
        s.unsaved = restored_work{s.restoring, {}, h.position};
    if (step.what == kind::restored_behind) {
        // What came after the restore took effect stays shown, and
        // replaces the restored document.
        h = update(std::move(h), history_action{jump_action{step.shown}}, app.audio_cache).first;
        hold_back_restored_work(s);
    }
}

app_result apply_session_branch(melvador_app app, session_action action)
{
    if (auto* start = std::get_if<restore_session_start_action>(&action))
        return take_start(std::move(app), std::move(*start));
    // The session's copy is about to become another document than the
    // restored one that no file holds: that one is held back.
    if (std::holds_alternative<save_session_action>(action) && !app.session.busy &&
        !shows_restored_work(app))
        hold_back_restored_work(app.session);
    const bool asking = std::holds_alternative<restore_session_action>(action) &&
                        app.session.request != restore_request::asked;
    const bool finish = std::holds_alternative<session_finish_action>(action);
    if (finish && app.session.data && app.session.request == restore_request::started) {
        auto reason =
            app.session.reason.empty() ? copy_failure(app, *app.session.data) : app.session.reason;
        refuse(app.session, app.session.data->id, std::move(reason));
    }
    auto [s, e] = update(std::move(app.session), std::move(action));
    app.session = std::move(s);
    // Asked for again, a restore is no outcome of an open that has ended
    // already: the host was told of that one.
    if (asking && app.session.again && app.session.request == restore_request::asked &&
        app.session.opened && app.session.opened->at != stage::loading)
        app.session.opened.reset();
    auto effect = widen(std::move(e));
    if (!finish) {
        if (!app.session.busy)
            effect = then(std::move(effect), save_held_back(app));
        return {std::move(app), std::move(effect)};
    }
    if (!app.session.data) {
        // The restore has ended (or a save): what waited for it goes on, the
        // save asked for meanwhile first.
        if (app.document_cache.queued_save && !is_working(app.document_cache)) {
            auto save = std::move(*app.document_cache.queued_save);
            app.document_cache.queued_save.reset();
            effect = then(std::move(effect), save_held(std::move(save)));
        }
        if (app.session.held) {
            auto held = std::move(*app.session.held);
            app.session.held.reset();
            effect = then(std::move(effect), open_held(app.session, std::move(held)));
        }
    }
    resume_restore(app, effect);
    effect = then(std::move(effect), save_held_back(app));
    return {std::move(app), std::move(effect)};
}

} // namespace osr::model::detail
