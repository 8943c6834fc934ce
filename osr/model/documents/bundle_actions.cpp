/*
 * Turns an export or publish request into an effect, and carries an export out as one cancellable
 * job on the worker pool. Everything the job needs is copied into a value when the effect is made;
 * starting it adds a message id, a progress text and a work id, and these must be set before the
 * first message is shown. Progress, dismissal and failure notice then go out under that one
 * message id. An export over an opened bundle takes the same path, with a callback that records
 * the document as saved once the bundle is written.
 */
#include "osr/model/documents/bundle_actions.hpp"

#include "osr/format/load_document.hpp"
#include "osr/model/account/project_upload.hpp"
#include "osr/model/account/subscription.hpp"
#include "osr/model/documents/bundle_export.hpp"
#include "osr/model/documents/bundle_paths.hpp"
#include "osr/util/log.hpp"
#include "osr/util/random.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <functional>

namespace osr::model {

namespace {

const std::string export_message_prefix = "export::";

// One export as a self-contained value: the worker reads its own copies, so edits made after the
// effect was created don't reach the bundle. The last three fields stay empty until start_export
// fills them.
struct export_job
{
    std::string path;
    document_t document;
    std::optional<audio::settings> settings;
    bool minimize = false;
    bool publish = false;
    audio_cache cache;
    std::string message_id;
    std::string progress_text;
    util::uuid_for<util::work_tag> work;

    message progress_message(double p) const
    {
        return message{
            message_job, fmt::format("{}", progress_text), {}, message_id, static_cast<float>(p),
            work};
    }

    // `exported` hears of a bundle written whole, with the entry of every
    // audio file in it.
    template <class Context>
    void run(const Context& ctx, const util::cancellation_token& token,
             const std::function<void(const audio_files_map&)>& exported = {}) const
    {
        // Success returns from inside the try; cancellation, a returned error and an exception
        // each fill this text and fall through to the one notice at the end.
        std::string failure;
        std::string why; // the notice's second line
        try {
            audio_files_map packed;
            const export_result result = export_bundle(
                path, document, settings, minimize, cache, token,
                [&](double p) { ctx.dispatch(messenger_action{progress_message(p)}); }, &packed);
            if (std::holds_alternative<export_success>(result)) {
                util::logger()->info("Success exporting to bundle file: {}", path);
                // The callback runs before the dismissal and the publish, so a document recorded
                // as saved is dispatched ahead of both.
                if (exported)
                    exported(packed);
                ctx.dispatch(messenger_action{dismiss_message_by_id_action{message_id}});
                if (publish)
                    ctx.dispatch(bundle_action{publish_action{document.arrangement.meta, path}});
                return;
            }
            if (std::holds_alternative<export_cancelled>(result))
                failure = "Export has been cancelled";
            else
                failure = "Export failed: " + std::get<export_error>(result).error;
        } catch (const export_incomplete_error& e) {
            // Only this exception has missing(), so its handler stands ahead of the general one,
            // which would keep what() alone.
            failure = e.what();
            why = e.missing();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        util::logger()->error("Error while exporting to bundle file ({}): {}", path, failure);
        ctx.dispatch(messenger_action{message{
            message_notice, fmt::format("{}", failure), std::move(why), message_id, 0.0f, {}}});
    }
};

} // namespace

namespace detail {

std::string publish_name(const arrangement_meta& meta)
{
    // Empty fields aren't special: no artist and the title Rain give " - Rain".
    return fmt::format("{} - {}", meta.artist_name, meta.track_title);
}

namespace {

// Shows the job's message and posts it; `exported` as export_job::run takes it.
template <class Context>
void start_export(const Context& ctx, export_job job,
                  std::function<void(const Context&, const audio_files_map&)> exported = {})
{
    // Normalizing makes spellings of one path share a message id: with working directory /work,
    // both a.zip and x/../a.zip give export::/work/a.zip. It is textual only, so symbolic links
    // aren't resolved.
    const std::filesystem::path absolute = std::filesystem::absolute(job.path).lexically_normal();
    job.message_id = export_message_prefix + absolute.string();
    job.progress_text = fmt::format("Exporting {} ...", absolute.filename().string());
    util::random_engine engine{util::random_seed()};
    // Drawn on each start, so running the same effect twice gives two separately cancellable jobs.
    // The messages and the posted task must carry the same id.
    job.work = util::random_uuid<util::work_tag>(engine);
    // Dispatched before the post, so that no message from the worker can come ahead of it.
    ctx.dispatch(messenger_action{job.progress_message(0.0)});
    ctx.template get<util::workers>().post(
        job.work, [job, ctx, exported](util::cancellation_token token) {
            // Stays empty without a callback, which run tests for. The lambda may refer to the
            // task's captures because run calls it before returning.
            std::function<void(const audio_files_map&)> heard;
            if (exported)
                heard = [&](const audio_files_map& packed) { exported(ctx, packed); };
            job.run(ctx, token, heard);
        });
}

export_job make_job(std::string path, const document_t& document,
                    std::optional<audio::settings> settings, bool minimize, bool publish,
                    const audio_cache& cache)
{
    // Filled by position, so the order must follow export_job's fields; the three trailing blanks
    // are message_id, progress_text and work.
    return export_job{
        std::move(path), document, std::move(settings), minimize, publish, cache, {}, {}, {}};
}

} // namespace

bundle_job_effect export_job_effect(std::string path, const document_t& document,
                                    std::optional<audio::settings> settings, bool minimize,
                                    bool publish, const audio_cache& cache)
{
    return [base = make_job(std::move(path), document, std::move(settings), minimize, publish,
                            cache)](const bundle_job_context& ctx) {
        // Passes a copy, so the captured job keeps its blank ids for another run.
        start_export(ctx, base);
        return store::future{};
    };
}

} // namespace detail

bundle_effect export_bundle_effect(std::string path, const document_t& document,
                                   std::optional<audio::settings> settings, bool minimize,
                                   bool publish, const audio_cache& cache)
{
    return detail::export_job_effect(std::move(path), document, std::move(settings), minimize,
                                     publish, cache);
}

bundle_over_effect export_over_opened_bundle_effect(std::string path, std::string key,
                                                    const document_t& document, bool publish,
                                                    const audio_cache& cache)
{
    using context = bundle_over_effect::context_type;
    // No settings and no minimizing: the audio is copied as it is.
    return [base = detail::make_job(std::move(path), document, std::nullopt, false, publish, cache),
            key = std::move(key)](const context& ctx) {
        // Told before the export replaces it: a document file there is not
        // the bundle the document was opened from.
        const bool over_a_bundle = is_bundle_file(base.path);
        std::function<void(const context&, const audio_files_map&)> exported;
        if (over_a_bundle) {
            exported = [key, base](const context& c, const audio_files_map& packed) {
                document_t saved = base.document;
                const auto bundle =
                    std::filesystem::absolute(base.path).lexically_normal().string();
                // Only packed files are renamed; an id absent from the map keeps its old path. If
                // id 3 was packed as kick.wav, it now names kick.wav inside this bundle.
                for (const auto& [id, entry] : packed)
                    saved.arrangement.audio_files =
                        saved.arrangement.audio_files.set(id, make_bundled_path(bundle, entry));
                saved.version = latest_document_version();
                // Records the exported snapshot, not the document as it stands when the job ends.
                c.dispatch(document_cache_action{save_document_ok_action{key, std::move(saved)}});
            };
        }
        detail::start_export(ctx, base, exported);
        return store::future{};
    };
}

bundle_effect update(bundle_action action, const document_t& document, const audio_cache& cache,
                     const subscription& account)
{
    return std::visit(
        [&](auto& a) -> bundle_effect {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, export_action>) {
                return export_bundle_effect(std::move(a.path), document, std::move(a.settings),
                                            a.minimize, a.publish, cache);
            } else {
                // Takes whatever isn't an export_action, so a third alternative in the variant
                // would land here too.
                return publish_bundle_effect(detail::publish_name(document.arrangement.meta),
                                             std::move(a.path), account.auth_token, account.author);
            }
        },
        action);
}

} // namespace osr::model
