#include "osr/model/settings/session_reducer.hpp"

#include "osr/model/arrangement/visit.hpp"
#include "osr/util/log.hpp"

#include <exception>
#include <type_traits>

namespace osr::model {

namespace {

using detail::overloaded;

using result = std::pair<session, session_effect>;

// A restore asked for whose record is being read, or whose documents load.
bool under_way(const session& s)
{
    return s.request == restore_request::asked || s.request == restore_request::started;
}

// The session a record holds back; nil when it names none, or names no
// session (a record edited by hand).
session_id held_back_by(const session_data& data)
{
    if (data.held_back.empty())
        return {};
    try {
        return util::parse_uuid<session_tag>(data.held_back);
    } catch (const std::exception&) {
        util::logger()->warn("a session record holds back \"{}\", which names no session",
                             data.held_back);
        return {};
    }
}

void hold_back(session& s, session_id id)
{
    if (s.held_back == id)
        return;
    s.held_back = id;
    s.held_back_unsaved = true;
}

session_effect complete(store::promise ended)
{
    if (!ended.valid())
        return store::noop;
    return [ended](const session_effect::context_type&) {
        ended();
        return store::future{};
    };
}

// The save's record names the held-back session as it stands.
result take_save(session s, save_session_action a)
{
    s.busy = true;
    s.held_back_unsaved = false;
    auto effect = save_session_effect(std::move(a.path), std::move(a.document),
                                      std::move(a.takes), s.held_back);
    return {std::move(s), std::move(effect)};
}

// The work a restore gave way to, asked for now: restored over what is open.
result ask_again(session s)
{
    s.request = restore_request::asked;
    s.again = true;
    s.reason.clear();
    auto effect = restore_session_effect(s.held_back);
    return {std::move(s), std::move(effect)};
}

// The restored session's record: written now, it names what that session
// held back, which this one holds back in turn. When restored work is held
// back already (work an earlier restore brought back, which this restore
// replaced, or this restore's own, which a new document replaced as it took
// effect), it names that work instead.
session_data passed_on(session& s, session_data data)
{
    if (s.unsaved && s.unsaved->replaced) {
        // Held back already, it is what the record names (its own record
        // names what it held back); the session's save that follows the
        // restore names what replaced it.
        if (s.unsaved->session == s.restoring)
            s.unsaved->held_back = held_back_by(data);
    } else {
        hold_back(s, held_back_by(data));
        if (s.unsaved)
            s.unsaved->held_back = s.held_back;
        s.held_back_unsaved = false;
    }
    data.held_back = s.held_back.is_nil() ? "" : util::uuid_to_string(s.held_back);
    return data;
}

} // namespace

void hold_back_restored_work(session& s)
{
    if (!s.unsaved || s.unsaved->replaced)
        return;
    util::logger()->info("the restored document of session {} is replaced unsaved: it is held back",
                         util::uuid_to_string(s.unsaved->session));
    hold_back(s, s.unsaved->session);
    s.unsaved->replaced = true;
}

void restored_work_saved(session& s)
{
    if (!s.unsaved)
        return;
    if (s.unsaved->replaced)
        hold_back(s, s.unsaved->held_back);
    s.unsaved.reset();
}

bool restore_start_pending(const session& s)
{
    if (s.data)
        return false;
    // Asked for over what is open: only its own reading starts it.
    if (s.again)
        return s.request == restore_request::asked;
    return !s.restored && s.request != restore_request::given_way;
}

bool takes_restore_start(const session& s)
{
    return !s.busy && restore_start_pending(s);
}

std::pair<session, session_effect> update(session s, session_action action)
{
    return std::visit(overloaded{
                          [&](save_session_action& a) -> result {
                              if (s.busy) {
                                  return {std::move(s), store::noop};
                              }
                              return take_save(std::move(s), std::move(a));
                          },
                          [&](restore_session_action) -> result {
                              // One restore: asked again while its record is
                              // read or its documents load, or once it is
                              // done, a second reading would only end the
                              // first one's request with its own outcome.
                              if (s.data || s.waiting || under_way(s)) {
                                  return {std::move(s), store::noop};
                              }
                              if (!s.held_back.is_nil()) {
                                  return ask_again(std::move(s));
                              }
                              if (s.restored) {
                                  return {std::move(s), store::noop};
                              }
                              s.request = restore_request::asked;
                              s.again = false;
                              s.reason.clear();
                              return {std::move(s), restore_session_effect()};
                          },
                          [&](restore_session_start_action& a) -> result {
                              auto ended = std::move(a.ended);
                              if (takes_restore_start(s)) {
                                  s.busy = true;
                                  s.data = std::move(a.data);
                                  s.restoring = a.session;
                                  s.request = restore_request::started;
                                  s.reason.clear();
                              }
                              return {std::move(s), complete(std::move(ended))};
                          },
                          [&](restore_session_refused_action& a) -> result {
                              // Only the restore still asked for or loading
                              // ends here; one that gave way stays so.
                              if (under_way(s)) {
                                  s.request = restore_request::refused;
                                  // A refusal that says nothing still ends
                                  // with a reason.
                                  s.reason = a.reason.empty()
                                                 ? std::string{"the session was not restored"}
                                                 : std::move(a.reason);
                                  s.again = false;
                              }
                              return {std::move(s), store::noop};
                          },
                          [&](session_restored_action) -> result {
                              if (!s.data) {
                                  return {std::move(s), store::noop};
                              }
                              auto data = std::move(*s.data);
                              s.data.reset();
                              s.restored = true;
                              s.again = false;
                              if (s.request == restore_request::started)
                                  s.request = restore_request::restored;
                              data = passed_on(s, std::move(data));
                              return {std::move(s), save_session_effect(std::move(data))};
                          },
                          [&](session_finish_action) -> result {
                              s.busy = false;
                              s.restoring = {};
                              // A restore that ended without recording its
                              // copy (no backup, a failed load) must not leave
                              // its data behind: every later load would be
                              // taken for one of its own and not recorded.
                              if (s.data) {
                                  const auto data = std::move(*s.data);
                                  s.data.reset();
                                  s.restored = true;
                                  s.again = false;
                                  if (s.request == restore_request::started) {
                                      s.request = restore_request::refused;
                                      if (s.reason.empty())
                                          s.reason = "the session's copy did not load";
                                  }
                                  // Refused, it passes on what it held back;
                                  // one that gave way is held back itself.
                                  if (s.request != restore_request::given_way)
                                      hold_back(s, held_back_by(data));
                              }
                              return {std::move(s), store::noop};
                          },
                          [&](cleanup_session_files_action) -> result {
                              return {std::move(s), cleanup_session_files_effect()};
                          },
                          [&](discard_held_back_session_action) -> result {
                              hold_back(s, session_id{});
                              // Restored work that was replaced goes with
                              // it; work still open lets go only of what its
                              // session held back.
                              if (s.unsaved && s.unsaved->replaced)
                                  s.unsaved.reset();
                              else if (s.unsaved)
                                  s.unsaved->held_back = {};
                              return {std::move(s), store::noop};
                          },
                      },
                      action);
}

} // namespace osr::model
