#pragma once

// The file actions of the application stores do no file work themselves:
// their effects hand the request to the document cache, which refuses it
// while another load or save runs and does the work on the worker pool.

#include "osr/format/document.hpp"
#include "osr/model/app/messenger.hpp"
#include "osr/model/documents/document_cache.hpp"
#include "osr/model/settings/app_dirs.hpp"
#include "osr/persist/box.hpp"
#include "osr/store/context.hpp"

#include <cstdint>
#include <string>

namespace osr::audio {
enum class error_type : std::int32_t;
} // namespace osr::audio

namespace osr::model {

// Dispatches load_document_from_bundle_content_action, sharing `content`, and
// completes at once: whatever follows does not wait for the load.
store::effect<load_document_from_bundle_content_action>
load_document_from_bundle_content_effect(std::string path, persist::box<std::string> content);

// Dispatches load_document_action with no location (the loader tells a
// bundle from a document file); completes when the cache's load has ended.
store::effect<load_document_action> load_document_effect(std::string path);

// Dispatches save_document_action with the folders whose recordings move
// beside the saved document: the temporary recordings folder, then the
// sessions folder. Without app_dirs, which names the sessions folder, it
// saves with the temporary folder alone and logs one warning naming app_dirs.
// Completes when the cache's save has ended.
store::effect<save_document_action, store::deps<store::dep::opt<app_dirs>>>
save_document_effect(std::string path, document_t document);
// The same with the decoded takes of the document's recordings, of which the
// save writes beside the document those whose file is not there, and the
// audio the cache holds for the document's other files: a save that would
// name one that is not where it says is refused, naming it.
store::effect<save_document_action, store::deps<store::dep::opt<app_dirs>>>
save_document_effect(std::string path, document_t document, recorded_takes takes,
                     held_audio held = {});

// Collects `files` beside `path` (those of `from_memory` written from their
// samples), then saves `document`, which names the copies, as
// save_document_effect does; see save_after_collect. Completes once the
// collect and the save have ended.
using save_and_collect_effect_t =
    store::effect<store::actions<document_cache_action, audio_cache_action, messenger_action>,
                  store::deps<util::workers&, store::dep::opt<app_dirs>>>;
save_and_collect_effect_t save_and_collect_effect(std::string path, document_t document,
                                                  recorded_takes takes, audio_relink_map files,
                                                  held_audio from_memory);

// The audio engine's error callback: a configuration error becomes the one
// notice "audio_engine::config" (the latest replaces it), `clear` removes it,
// system and file errors are only logged.
void audio_engine_error(store::context<messenger_action> ctx, audio::error_type type,
                        const std::string& text);

} // namespace osr::model
