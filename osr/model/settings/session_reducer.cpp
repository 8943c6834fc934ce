#include "osr/model/settings/session_reducer.hpp"

#include "osr/model/arrangement/visit.hpp"

#include <type_traits>

namespace osr::model {

namespace {

using detail::overloaded;

using result = std::pair<session, session_effect>;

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
                              return {std::move(s), save_session_effect(std::move(a.path),
                                                                        std::move(a.document))};
                          },
                          [&](restore_session_action) -> result {
                              if (!s.data && !s.restored)
                                  s.request = restore_request::asked;
                              return {std::move(s), restore_session_effect()};
                          },
                          [&](restore_session_start_action& a) -> result {
                              if (takes_restore_start(s)) {
                                  s.busy = true;
                                  s.data = std::move(a.data);
                                  s.request = restore_request::none;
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
