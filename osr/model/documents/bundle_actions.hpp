#pragma once

// The editor's operations on project bundles: export the current document as
// a bundle, and publish an exported bundle to the user's account. The bundle
// reducer keeps no state; it turns each action into an effect.

#include "osr/audio/settings.hpp"
#include "osr/format/document.hpp"
#include "osr/model/app/messenger.hpp"
#include "osr/model/arrangement/records.hpp"
#include "osr/model/documents/audio_cache.hpp"
#include "osr/model/documents/document_cache.hpp"
#include "osr/net/http_client_fwd.hpp"
#include "osr/store/context.hpp"
#include "osr/util/workers.hpp"

#include <optional>
#include <string>
#include <variant>

namespace osr::model {

struct subscription;
struct subscription_params;

struct export_action
{
    std::string path;                        // absolute or relative to the working directory
    std::optional<audio::settings> settings; // empty: copy the audio files
    bool minimize = false;                   // cut the audio down first; needs settings
    bool publish = false;                    // publish the bundle after a successful export
};

struct publish_action
{
    arrangement_meta meta; // of the exported document
    std::string path;      // the bundle file to upload
};

using bundle_action = std::variant<export_action, publish_action>;

// The upload finds its hosts in subscription_params.
using bundle_deps =
    store::deps<util::workers&, net::http_client&, store::dep::opt<subscription_params>>;
using bundle_context = store::context<store::actions<messenger_action, bundle_action>, bundle_deps>;
using bundle_effect = store::effect<store::actions<messenger_action, bundle_action>, bundle_deps>;

// The effect for the action: an export of `document` with `cache`, or the
// upload of a bundle under "{artist} - {title}" of `document`'s metadata with
// the account's token and user number.
bundle_effect update(bundle_action action, const document_t& document, const audio_cache& cache,
                     const subscription& account);

// Shows the job message "export::" + the absolute path, runs export_bundle as
// one cancellable job on the worker pool and reports its end in the message
// list; a successful export with `publish` set dispatches publish_action.
// Completes at once; the job reports only by dispatching actions.
bundle_effect export_bundle_effect(std::string path, const document_t& document,
                                   std::optional<audio::settings> settings, bool minimize,
                                   bool publish, const audio_cache& cache);

// An export that copies the audio over `path`, the file the document was
// opened from or last saved to (its document-cache key `key`). When that file
// is a bundle (the one the document's audio comes from), the bundle written
// whole is what the document is now: the cache records it as saved at `key`
// (save_document_ok_action), naming its audio in the new bundle, so that the
// document is clean. Otherwise it is export_bundle_effect's export.
using bundle_over_effect =
    store::effect<store::actions<messenger_action, bundle_action, document_cache_action>,
                  store::deps<util::workers&>>;
bundle_over_effect export_over_opened_bundle_effect(std::string path, std::string key,
                                                    const document_t& document, bool publish,
                                                    const audio_cache& cache);

namespace detail {

// The export effect needs only the pool: this form runs without an HTTPS client.
using bundle_job_effect =
    store::effect<store::actions<messenger_action, bundle_action>, store::deps<util::workers&>>;
using bundle_job_context =
    store::context<store::actions<messenger_action, bundle_action>, store::deps<util::workers&>>;
bundle_job_effect export_job_effect(std::string path, const document_t& document,
                                    std::optional<audio::settings> settings, bool minimize,
                                    bool publish, const audio_cache& cache);

// "{artist} - {title}", the name a bundle is published under.
std::string publish_name(const arrangement_meta& meta);

} // namespace detail

} // namespace osr::model
