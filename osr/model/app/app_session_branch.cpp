// The session's branch of the editor's reducer: the session reducer, and the
// order between a restore of the last session and the documents the user
// opens around it. A restore replaces the history with the restored
// document, so it must never run over a document opened after it was asked
// for, nor drop one.
#include "osr/model/app/app_branches.hpp"

#include "osr/model/app/post_effects.hpp"
#include "osr/model/settings/session_reducer.hpp"
#include "osr/util/log.hpp"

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

} // namespace

bool hold_open_for_restore(melvador_app& app, const held_open& open)
{
    auto& s = app.session;
    if (s.data) {
        // The restore's own loads keep the document cache busy, which would
        // drop this open; it runs when the restore ends, and wins.
        util::logger()->info("{} opens once the session restore has ended", open.path);
        s.held = open;
        return true;
    }
    if (s.request == restore_request::asked) {
        util::logger()->info("the session restore gives way to {}", open.path);
        s.request = restore_request::given_way;
    }
    return false;
}

app_result apply_session_branch(melvador_app app, session_action action)
{
    const bool start = std::holds_alternative<restore_session_start_action>(action);
    if (start && takes_restore_start(app.session) && is_working(app.document_cache)) {
        // A document being loaded or saved came first: restoring now would
        // have the cache drop the restore's loads, or replace that document.
        const auto& data = std::get<restore_session_start_action>(action).data;
        util::logger()->warn("couldn't restore last session {}: {}", data.id,
                             "a document is being loaded or saved");
        app.session.request = restore_request::none;
        return {std::move(app), store::noop};
    }
    const bool finish = std::holds_alternative<session_finish_action>(action);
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
