#include "osr/model/app/post_effects.hpp"
#include "osr/util/log.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

// The restore of the last session, apart from the other post effects: each
// unit of store effects is costly to compile.

namespace osr::model {

namespace {

store::future dispatch_session_action(const melvador_app_context& ctx, session_action action)
{
    return ctx.dispatch(std::move(action));
}

store::future load_for_restore(const melvador_app_context& ctx, const std::string& path,
                               const std::string& location)
{
    return ctx.dispatch(document_cache_action{
        load_document_action{path, document_location_file{std::filesystem::path{location}}}});
}

melvador_app_effect restore_effect(session_data data)
{
    return [data = std::move(data)](const melvador_app_context& ctx) -> store::future {
        try {
            std::error_code ec;
            if (!std::filesystem::exists(std::filesystem::status(data.backup_path, ec)))
                throw std::runtime_error(
                    fmt::format("session backup file {} doesn't exist", data.backup_path));
            const std::string& first =
                data.original_path.empty() ? data.backup_path : data.original_path;
            auto loaded = load_for_restore(ctx, first, first);
            const auto finish = [ctx] {
                return dispatch_session_action(ctx, session_finish_action{});
            };
            if (first == data.backup_path)
                return loaded.then(finish);
            // The backup is read as if it stood at the original's place, so
            // its relative audio paths resolve against the original's folder.
            return loaded
                .then([ctx, data] {
                    return load_for_restore(ctx, data.backup_path, data.original_path);
                })
                .then(finish);
        } catch (const std::exception& e) {
            util::logger()->warn("couldn't restore last session {}: {}", data.id, e.what());
            // The reason first, so that the restore ends refused with it.
            (void)dispatch_session_action(ctx, restore_session_refused_action{e.what()});
            return dispatch_session_action(ctx, session_finish_action{});
        }
    };
}

} // namespace

melvador_app_effect session_post_effect(const session_action& action)
{
    // The editor's reducer asks only for a start the session took: one it
    // refused would load the session's files as plain documents over the
    // one open.
    if (const auto* start = std::get_if<restore_session_start_action>(&action))
        return restore_effect(start->data);
    return store::noop;
}

} // namespace osr::model
