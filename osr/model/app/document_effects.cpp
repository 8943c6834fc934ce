/*
 * Builds effects that, when run with a context, dispatch file requests, and turns audio engine
 * errors into notices or log lines. Each factory moves its arguments into a closure, so the effect
 * owns what it needs until it runs. The save effects work out the recording folders from the
 * context at run time, not when they are built. They pass back the future of the work they start.
 */
#include "osr/model/app/document_effects.hpp"

#include "osr/audio/engine.hpp"
#include "osr/format/recordings.hpp"
#include "osr/model/settings/session_paths.hpp"
#include "osr/util/log.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace osr::model {

namespace {

// One id for both the notice and its dismissal: if the two differed, `clear` would leave the
// notice standing.
const std::string& audio_engine_message_id()
{
    static const std::string id = "audio_engine::config";
    return id;
}

} // namespace

store::effect<load_document_from_bundle_content_action>
load_document_from_bundle_content_effect(std::string path, persist::box<std::string> content)
{
    return [path = std::move(path), content = std::move(content)](
               const store::context<load_document_from_bundle_content_action>& ctx) {
        (void)ctx.dispatch(load_document_from_bundle_content_action{path, content});
        return store::future{};
    };
}

store::effect<load_document_action> load_document_effect(std::string path)
{
    return [path = std::move(path)](const store::context<load_document_action>& ctx) {
        return ctx.dispatch(load_document_action{path, document_location_none{}});
    };
}

namespace {

// The folders whose recordings move beside a saved document: the temporary
// recordings folder, then the sessions folder when the store names it.
template <class Context> std::vector<std::string> recording_dirs_for_save(const Context& ctx)
{
    std::vector<std::string> recording_dirs{get_temporary_recordings_path().string()};
    // These effects take app_dirs as an optional dependency, so its presence is tested before it
    // is fetched.
    if (const auto missing = missing_dependencies<app_dirs>(ctx); missing.empty())
        recording_dirs.push_back(sessions_dir(ctx.template get<app_dirs>()).string());
    else
        util::logger()->warn("recordings in the sessions folder stay there on save: the "
                             "store has no {}",
                             missing);
    return recording_dirs;
}

} // namespace

store::effect<save_document_action, store::deps<store::dep::opt<app_dirs>>>
save_document_effect(std::string path, document_t document)
{
    return save_document_effect(std::move(path), std::move(document), recorded_takes{});
}

store::effect<save_document_action, store::deps<store::dep::opt<app_dirs>>>
save_document_effect(std::string path, document_t document, recorded_takes takes, held_audio held)
{
    using context = store::context<save_document_action, store::deps<store::dep::opt<app_dirs>>>;
    // The closure is not mutable, so each run copies the captures into its action and the effect
    // can run more than once.
    return [path = std::move(path), document = std::move(document), takes = std::move(takes),
            held = std::move(held)](const context& ctx) {
        return ctx.dispatch(
            save_document_action{path, document, recording_dirs_for_save(ctx), takes, held});
    };
}

save_and_collect_effect_t save_and_collect_effect(std::string path, document_t document,
                                                  recorded_takes takes, audio_relink_map files,
                                                  held_audio from_memory)
{
    using context = save_and_collect_effect_t::context_type;
    return [path = std::move(path), document = std::move(document), takes = std::move(takes),
            files = std::move(files), from_memory = std::move(from_memory)](const context& ctx) {
        // The held audio is left at its default here; `from_memory` goes to the collect step
        // instead.
        save_document_action save{path, document, recording_dirs_for_save(ctx), takes};
        document_cache_context cache_ctx = ctx;
        // save_after_collect gives an effect, run at once with the converted context, so its
        // future becomes the future of this one.
        return save_after_collect(files, from_memory, std::move(save))(cache_ctx);
    };
}

void audio_engine_error(store::context<messenger_action> ctx, audio::error_type type,
                        const std::string& text)
{
    // There is no default branch, so a type not listed here does nothing.
    switch (type) {
    case audio::error_type::clear:
        (void)ctx.dispatch(
            messenger_action{dismiss_message_by_id_action{audio_engine_message_id()}});
        break;
    // The text is an argument, not the format string, so braces in an engine message are printed
    // as they are.
    case audio::error_type::config:
        (void)ctx.dispatch(messenger_action{message{
            message_notice, fmt::format("{}", text), {}, audio_engine_message_id(), 0.0f, {}}});
        break;
    case audio::error_type::system:
    case audio::error_type::file:
        audio::engine::log_error(type, text);
        break;
    }
}

} // namespace osr::model
