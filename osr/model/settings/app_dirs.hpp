#pragma once

#include <string>

#include "osr/store/deps.hpp"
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

// The dependencies among Ts that the effect context `ctx` lacks, named and
// joined by " and "; empty when it holds them all. An effect that cannot do
// its work without them logs one warning with these names and skips it.
template <class... Ts, class Context> std::string missing_dependencies(const Context& ctx)
{
    std::string names;
    const auto add = [&]<class T>() {
        if (!ctx.template has<T>())
            names += (names.empty() ? "" : " and ") + store::dependency_name<T>();
    };
    (add.template operator()<Ts>(), ...);
    return names;
}

} // namespace osr::model
