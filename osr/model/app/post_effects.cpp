#include "osr/model/app/post_effects.hpp"
#include "osr/model/documents/bundle_paths.hpp"
#include "osr/util/log.hpp"

#include <exception>
#include <utility>

namespace osr::model {

namespace {

store::future dispatch_history(const melvador_app_context& ctx, recordable_action action)
{
    return ctx.dispatch(history_action{std::move(action)});
}

store::future dispatch_session(const melvador_app_context& ctx, session_action action)
{
    return ctx.dispatch(std::move(action));
}

// The record, then the session save once the record has been handled.
melvador_app_effect record_then_save_session(recordable_action record, std::string path)
{
    return [record = std::move(record), path = std::move(path)](const melvador_app_context& ctx) {
        return dispatch_history(ctx, record).then([ctx, path] {
            return dispatch_session(ctx, save_session_action{path, std::nullopt});
        });
    };
}

// The working copy of a document that was only opened is a byte copy of the
// user's file. Read from a bundle, its audio paths name the entries of the
// copy, not those of the user's bundle; named in the user's bundle, a copy
// whose content is the document as saved is that document, so that nothing
// reads as unsaved.
document_t as_saved_when_unchanged(document_t restored, const document_t& saved,
                                   const session_data& restore)
{
    arrangement a = restored.arrangement;
    try {
        for (const auto& [id, path] : restored.arrangement.audio_files) {
            if (!is_bundle_path_format(path))
                continue;
            const auto [bundle, entry] = extract_bundle_audio_path(path);
            if (bundle == restore.backup_path)
                a.audio_files =
                    a.audio_files.set(id, make_bundled_path(restore.original_path, entry));
        }
    } catch (const std::exception&) {
        return restored; // a path that does not split is not the copy's
    }
    if (a == saved.arrangement)
        restored.arrangement = saved.arrangement;
    return restored;
}

melvador_app_effect restored_effect(const load_document_ok_action& ok, const document_cache& cache,
                                    const session_data& restore)
{
    std::optional<document_t> saved;
    if (!restore.original_path.empty()) {
        if (const auto* data = cache.documents.find(restore.original_path)) {
            if (const auto* doc = std::get_if<document_t>(data))
                saved = *doc;
        }
    }
    restored_action record{restore.original_path,
                           saved ? as_saved_when_unchanged(ok.document, *saved, restore)
                                 : ok.document,
                           std::move(saved)};
    return [record = std::move(record)](const melvador_app_context& ctx) {
        return dispatch_history(ctx, record).then([ctx] {
            return dispatch_session(ctx, session_restored_action{});
        });
    };
}

melvador_app_effect loaded_post_effect(const load_document_ok_action& ok,
                                       const document_cache& cache,
                                       const std::optional<session_data>& restore)
{
    if (!restore)
        return record_then_save_session(loaded_action{ok.path, ok.document}, ok.path);
    if (ok.path == restore->backup_path) {
        util::logger()->info("restored session backup document: {}", ok.path);
        return restored_effect(ok, cache, *restore);
    }
    if (ok.path == restore->original_path) {
        // Cached only: the backup's record picks it up from the cache.
        util::logger()->info("restored original session document: {}", ok.path);
        return store::noop;
    }
    // A document the restore did not ask for (one opened before the restore
    // started, or loaded through the cache directly): the user's, recorded as
    // any load is, and the restore's backup, whose load it kept from running,
    // does not replace it.
    util::logger()->info("loaded during a session restore, recorded: {}", ok.path);
    return record_then_save_session(loaded_action{ok.path, ok.document}, ok.path);
}

} // namespace

melvador_app_effect history_post_effect(const history_action& action)
{
    const auto* record = std::get_if<recordable_action>(&action.value);
    if (!record || !std::holds_alternative<clear_action>(record->value))
        return store::noop;
    return [](const melvador_app_context& ctx) {
        (void)ctx.dispatch(save_current_session_action{});
        return store::future{};
    };
}

melvador_app_effect document_cache_post_effect(const document_cache_action& action,
                                               const document_cache& cache,
                                               const std::optional<session_data>& restore)
{
    if (const auto* ok = std::get_if<load_document_ok_action>(&action))
        return loaded_post_effect(*ok, cache, restore);
    if (const auto* saved = std::get_if<save_document_ok_action>(&action))
        return record_then_save_session(saved_action{saved->path, saved->document}, saved->path);
    return store::noop;
}

melvador_app_effect save_current_session_effect(document_t document, std::string path,
                                                recorded_takes takes)
{
    return [document = std::move(document), path = std::move(path),
            takes = std::move(takes)](const melvador_app_context& ctx) {
        return dispatch_session(ctx, save_session_action{path, document, takes});
    };
}

} // namespace osr::model
