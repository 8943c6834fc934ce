#include "osr/model/settings/session_reducer.hpp"

#include "osr/model/arrangement/visit.hpp"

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

} // namespace

bool takes_restore_start(const session& s)
{
    return !s.busy && !s.data && !s.restored && s.request != restore_request::given_way;
}

std::pair<session, session_effect> update(session s, session_action action)
{
    return std::visit(overloaded{
                          [&](save_session_action& a) -> result {
                              if (s.busy) {
                                  return {std::move(s), store::noop};
                              }
                              s.busy = true;
                              return {std::move(s),
                                      save_session_effect(std::move(a.path), std::move(a.document),
                                                          std::move(a.takes))};
                          },
                          [&](restore_session_action) -> result {
                              // One restore: asked again while its record is
                              // read or its documents load, or once it is
                              // done, a second reading would only end the
                              // first one's request with its own outcome.
                              if (s.data || s.restored || under_way(s)) {
                                  return {std::move(s), store::noop};
                              }
                              s.request = restore_request::asked;
                              s.reason.clear();
                              return {std::move(s), restore_session_effect()};
                          },
                          [&](restore_session_start_action& a) -> result {
                              if (takes_restore_start(s)) {
                                  s.busy = true;
                                  s.data = std::move(a.data);
                                  s.request = restore_request::started;
                                  s.reason.clear();
                              }
                              return {std::move(s), store::noop};
                          },
                          [&](restore_session_refused_action& a) -> result {
                              // Only the restore still asked for or loading
                              // ends here; one that gave way stays so.
                              if (under_way(s)) {
                                  s.request = restore_request::refused;
                                  s.reason = std::move(a.reason);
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
                              if (s.request == restore_request::started)
                                  s.request = restore_request::restored;
                              return {std::move(s), save_session_effect(std::move(data))};
                          },
                          [&](session_finish_action) -> result {
                              s.busy = false;
                              // A restore that ended without recording its
                              // copy (no backup, a failed load) must not leave
                              // its data behind: every later load would be
                              // taken for one of its own and not recorded.
                              if (s.data) {
                                  s.data.reset();
                                  s.restored = true;
                                  if (s.request == restore_request::started) {
                                      s.request = restore_request::refused;
                                      if (s.reason.empty())
                                          s.reason = "the session's copy did not load";
                                  }
                              }
                              return {std::move(s), store::noop};
                          },
                          [&](cleanup_session_files_action) -> result {
                              return {std::move(s), cleanup_session_files_effect()};
                          },
                      },
                      action);
}

} // namespace osr::model
