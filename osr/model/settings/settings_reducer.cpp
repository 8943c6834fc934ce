/*
 * Turns settings actions into a new settings value plus an effect that does the file work later,
 * when the effect is called with a context. Loading takes two passes through update: the first
 * returns the settings unchanged with a reading effect, and that effect dispatches the loaded
 * value as a second action, which replaces them. Saving is one pass, its effect carrying its own
 * copy of the settings. Both effects catch standard exceptions and log them, so a failed load or
 * save leaves the settings in memory as they were.
 */
#include "osr/model/settings/settings_reducer.hpp"

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>

#include "osr/model/settings/settings_file.hpp"
#include "osr/model/arrangement/visit.hpp"
#include "osr/util/atomic_file.hpp"
#include "osr/util/log.hpp"

namespace osr::model {

namespace {

namespace fs = std::filesystem;
using settings_context = settings_effect::context_type;

// A file that exists but does not load is moved aside, so that the next save
// does not replace what the user may still want, and is named in the warning.
std::string move_aside(const fs::path& path)
{
    std::error_code ec;
    // Looks at the entry itself without following a link, so a link whose target is gone still
    // counts as existing and is the thing renamed.
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) {
        return path.string();
    }
    auto aside = path;
    // Appends to the file name, giving "settings.json.invalid" in the same folder; /= would make a
    // path below the file instead.
    aside += ".invalid";
    // An earlier ".invalid" file is replaced, so just the latest rejected file is kept.
    fs::rename(path, aside, ec);
    if (ec) {
        return path.string() + ", could not move it to " + aside.string() + ": " + ec.message();
    }
    return path.string() + ", moved to " + aside.string();
}

settings_effect load_settings_effect()
{
    return [](const settings_context& ctx) {
        if (const auto missing = missing_dependencies<app_dirs>(ctx); !missing.empty()) {
            util::logger()->warn("settings not loaded: the store has no {}", missing);
            return store::future{};
        }
        const auto path = settings_file_path(ctx.get<app_dirs>());
        try {
            auto value = read_settings_file(path);
            // Reached only when the whole file was read and accepted, as a throw above skips it.
            ctx.dispatch(load_settings_ok_action{std::move(value)});
            util::logger()->info("loaded settings: {}", path.string());
        } catch (const std::exception& e) {
            const std::string reason = e.what();
            // With nothing at the path, move_aside gives back the bare path, so the warning then
            // speaks of no move.
            util::logger()->warn("could not load settings ({}): {}", move_aside(path), reason);
        }
        return store::future{};
    };
}

settings_effect save_settings_effect(settings s)
{
    // The settings are captured by value because the effect outlives the update call that made it.
    return [s = std::move(s)](const settings_context& ctx) {
        if (const auto missing = missing_dependencies<app_dirs>(ctx); !missing.empty()) {
            util::logger()->warn("settings not saved: the store has no {}", missing);
            return store::future{};
        }
        const auto& dirs = ctx.get<app_dirs>();
        const auto path = settings_file_path(dirs);
        try {
            // The whole text first: a value that cannot be written fails
            // before the file is touched.
            const auto text = settings_to_json(s);
            // An empty config_dir names no folder to create, and create_directories would report
            // an error for it. A folder that already exists is no error.
            if (!dirs.config_dir.empty()) {
                fs::create_directories(dirs.config_dir);
            }
            util::write_file_atomically(path, text);
            util::logger()->info("saved settings: {}", path.string());
        } catch (const std::exception& e) {
            util::logger()->error("could not save settings ({}): {}", path.string(), e.what());
        }
        return store::future{};
    };
}

using detail::overloaded;

// The field that a change action sets.
template <class Action> auto& field(settings& s)
{
    // The branch is picked at compile time and the others are discarded, which lets one function
    // return references of different types.
    if constexpr (std::is_same_v<Action, change_theme_action>)
        return s.ui.theme;
    else if constexpr (std::is_same_v<Action, change_zoom_action>)
        return s.ui.zoom;
    else if constexpr (std::is_same_v<Action, change_device_action>)
        return s.audio.device;
    else if constexpr (std::is_same_v<Action, change_input_device_action>)
        return s.audio.input_device;
    else if constexpr (std::is_same_v<Action, change_sample_rate_action>)
        return s.audio.sample_rate;
    else if constexpr (std::is_same_v<Action, change_buffer_size_action>)
        return s.audio.buffer_size;
    else if constexpr (std::is_same_v<Action, change_resampling_action>)
        return s.audio.resampling;
    else if constexpr (std::is_same_v<Action, change_recv_port_action>)
        return s.osc.recv_port;
    else if constexpr (std::is_same_v<Action, change_send_port_action>)
        return s.osc.send_port;
    else if constexpr (std::is_same_v<Action, change_send_addr_action>)
        return s.osc.send_addr;
    else if constexpr (std::is_same_v<Action, change_user_latency_action>)
        return s.recording.user_latency_millis;
    else if constexpr (std::is_same_v<Action, change_input_monitoring_enabled>)
        return s.recording.input_monitoring_enabled;
    else if constexpr (std::is_same_v<Action, change_autoplay_action>)
        return s.ui.autoplay;
    else if constexpr (std::is_same_v<Action, change_autoload_action>)
        return s.ui.autoload;
    else if constexpr (std::is_same_v<Action, change_autoload_path_action>)
        return s.ui.autoload_path;
    else {
        // Stops the build when an action type has no branch above, rather than letting it set this
        // last field.
        static_assert(std::is_same_v<Action, change_experimental_playback_features_action>);
        return s.ui.experimental_playback_features;
    }
}

} // namespace

std::pair<settings, settings_effect> update(settings s, settings_action action)
{
    // The visitor gets an lvalue, for which the three lambdas naming an action type win over the
    // generic one; every other action falls to the generic lambda.
    return std::visit(overloaded{
                          [&](load_settings_action) -> std::pair<settings, settings_effect> {
                              return {std::move(s), load_settings_effect()};
                          },
                          [&](load_settings_ok_action& a) -> std::pair<settings, settings_effect> {
                              return {std::move(a.value), store::noop};
                          },
                          [&](save_settings_action) -> std::pair<settings, settings_effect> {
                              // The effect takes its copy before s is moved into the result; the
                              // other order would save a moved-from value.
                              auto effect = save_settings_effect(s);
                              return {std::move(s), std::move(effect)};
                          },
                          [&](auto& change) -> std::pair<settings, settings_effect> {
                              // The decay strips the reference so that the type matches field's
                              // comparisons: a change_zoom_action writes its value to s.ui.zoom.
                              // It comes before the effect is made, so the saved copy includes the
                              // change.
                              field<std::decay_t<decltype(change)>>(s) = std::move(change.value);
                              auto effect = save_settings_effect(s);
                              return {std::move(s), std::move(effect)};
                          },
                      },
                      action);
}

} // namespace osr::model
