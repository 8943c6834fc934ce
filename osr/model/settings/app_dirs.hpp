#pragma once

#include <string>

#include "osr/util/uuid.hpp"

namespace osr::model {

// Where the application keeps its files; an optional dependency that the host
// gives to the effects of its stores.
struct app_dirs
{
    std::string config_dir; // "settings.json" and the account file
    std::string data_dir;   // the sessions directory, data_dir/"sessions"

    friend bool operator==(const app_dirs&, const app_dirs&) = default;
};

struct session_tag
{
};
using session_id = util::uuid_for<session_tag>;

// The sessions of this run, chosen by the host; an optional dependency of the
// session effects.
struct session_params
{
    session_id last_session_id;    // the session to restore; nil: none
    session_id current_session_id; // receives every save; nil: saving is off

    friend bool operator==(const session_params&, const session_params&) = default;
};

} // namespace osr::model
