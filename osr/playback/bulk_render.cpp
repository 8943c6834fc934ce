#include "osr/playback/bulk_render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "osr/audio/engine.hpp"
#include "osr/audio/file_io.hpp"
#include "osr/model/editor/selection_queries.hpp"
#include "osr/playback/frame_math.hpp"
#include "osr/playback/standalone_player.hpp"
#include "osr/store/constant.hpp"
#include "osr/util/log.hpp"
#include "osr/util/random.hpp"

namespace osr::playback {

namespace {

using section_ids = persist::flex_vector<util::uuid_for<model::section>>;

class render_cancelled : public std::runtime_error
{
public:
    render_cancelled() : std::runtime_error{"render_cancelled"} {}
};

struct render_span
{
    double length = 0.0; // seconds
    double start = 0.0;  // seconds, where the player starts
    section_ids ids;
};

// The duration case draws with the version's engine, which the player then
// receives as advanced.
render_span resolve(const render_source& source, const model::arrangement& a,
                    util::random_engine& random)
{
    return std::visit(
        [&](const auto& s) -> render_span {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, section_ids>) {
                return {model::timeline_ids_length(a, s).count(), 0.0, s};
            } else if constexpr (std::is_same_v<T, std::chrono::duration<double>>) {
                auto [ids, length] = model::generate_timeline_ids(random, a, s);
                return {length.count(), 0.0, std::move(ids)};
            } else {
                const auto [start, end] = model::time_range(s.first.items, s.second);
                return {(end - start).count(), start.count(), s.first.ids};
            }
        },
        source);
}

bulk_render_job_action progress_report(double share)
{
    bulk_render_job_action r;
    r.progress = share;
    return r;
}

bulk_render_job_action end_report(bool done, bool cancelled, std::string error = {})
{
    bulk_render_job_action r;
    r.done = done;
    r.cancelled = cancelled;
    r.error = std::move(error);
    return r;
}

model::playback_params player_params(double start, const model::playback_params& given)
{
    model::playback_params p;
    p.start_time = start;
    p.loop_start_time = 0.0;
    p.loop_duration = 8.0;
    p.loop_enabled = false;
    p.dynamic = true;
    p.expand = false;
    p.solo = given.solo;
    p.mute = given.mute;
    p.repeat = false;
    p.selection_loop_enabled = true;
    p.premute = {};
    p.repeat_on_end = false;
    p.random_form = false;
    p.certainty = false;
    return p;
}

// One version, run by a pool thread. Owns copies of every input: the model
// values share their structure with the other versions' copies.
struct render_version
{
    util::random_engine random;
    bulk_render_context context;
    model::arrangement arrangement;
    model::audio_cache cache;
    model::playback_params params;
    render_source source;
    audio::settings settings; // `device` holds this version's path

    void operator()(util::cancellation_token token)
    {
        audio::settings s = settings;
        s.buffer_size = render_buffer_size;
        const std::string& path = s.device;
        context.dispatch(progress_report(0.0));

        // The back-end reports write errors only to the engine's callback:
        // keep them, so that a file left short does not report done.
        std::vector<std::string> write_errors;
        // Whether a failure leaves a file of this version's own: once the
        // back-end has opened (and truncated) it, or when a start that failed
        // half-way made it.
        bool ours = false;
        try {
            const render_span span = resolve(source, arrangement, random);
            audio::offline_io io;
            audio::engine engine{io, store::constant{s},
                                 [&write_errors](audio::error_type type, const std::string& text) {
                                     audio::engine::log_error(type, text);
                                     if (type != audio::error_type::clear)
                                         write_errors.push_back(text);
                                 }};
            const auto check_writes = [&] {
                if (!write_errors.empty())
                    throw std::runtime_error{write_errors.front()};
            };
            {
                // Nothing reads this player's track meters.
                standalone_arrangement_player player{
                    engine, arrangement, player_params(span.start, params), span.ids, cache,
                    random, false};
                player.play(false);
                // Starting opens the file, truncating it: a version still
                // queued when the render was cancelled must not get there.
                if (token.is_cancelled())
                    throw render_cancelled{};
                std::error_code none;
                ours = !std::filesystem::exists(std::filesystem::symlink_status(path, none));
                engine.start();
                ours = true;

                std::int64_t frames =
                    nearest_frames(static_cast<double>(s.sample_rate) * span.length).value;
                const double total = static_cast<double>(frames);
                const double chunk_share = static_cast<double>(render_chunk_frames) / total;
                while (frames > render_chunk_frames) {
                    engine.step(render_chunk_frames);
                    check_writes();
                    context.dispatch(progress_report(chunk_share));
                    frames -= render_chunk_frames;
                    if (token.is_cancelled())
                        throw render_cancelled{};
                }
                if (frames > 0) {
                    engine.step(frames);
                    check_writes();
                    context.dispatch(progress_report(static_cast<double>(frames) / total));
                } else {
                    // Nothing to render: the version's whole share at once.
                    context.dispatch(progress_report(1.0));
                }
                engine.stop();
                check_writes();
                util::logger()->info("success rendering file: {}", path);
                context.dispatch(end_report(true, false));
            }
        } catch (const render_cancelled&) {
            util::logger()->info("cancelled rendering file ({})", path);
            context.dispatch(end_report(false, true));
        } catch (const std::exception& e) {
            // The file is closed by now; what it holds is cut short and must
            // not pass for a version.
            if (ours) {
                std::error_code ignored;
                std::filesystem::remove(path, ignored);
            }
            util::logger()->error("error rendering file ({}): {}", path, e.what());
            context.dispatch(end_report(
                false, false, fmt::format("Error while rendering file: ({}): {}", path, e.what())));
        }
    }
};

// The versions still to post, in index order; each job that ends posts the
// next, so that the pool never holds more than max_posted_versions of them.
struct version_feed
{
    explicit version_feed(bulk_render_context c) : context{std::move(c)} {}

    std::mutex mutex;
    util::random_engine master; // version i takes its i-th output
    std::uint64_t next = 0;
    std::uint64_t count = 0;
    std::string stem;
    std::string extension;
    bulk_render_context context;
    model::arrangement arrangement;
    model::audio_cache cache;
    model::playback_params params;
    render_source source;
    audio::settings settings;
    util::workers* pool = nullptr;
    util::uuid_for<util::work_tag> work_id;
};

void post_next(const std::shared_ptr<version_feed>& feed)
{
    std::optional<render_version> version;
    {
        std::lock_guard guard{feed->mutex};
        if (feed->next >= feed->count)
            return;
        audio::settings settings = feed->settings;
        settings.device =
            get_rendered_file_path(feed->stem, feed->extension, feed->next, feed->count);
        version.emplace(render_version{util::random_engine{feed->master()}, feed->context,
                                       feed->arrangement, feed->cache, feed->params, feed->source,
                                       std::move(settings)});
        ++feed->next;
    }
    feed->pool->post(feed->work_id,
                     [feed, v = std::move(*version)](util::cancellation_token token) mutable {
                         v(token);
                         // Posted while this job is pending, so the next one
                         // shares its token; a cancelled render posts no more.
                         if (!token.is_cancelled())
                             post_next(feed);
                     });
}

} // namespace

std::string get_rendered_file_path(const std::string& stem, const std::string& extension,
                                   std::uint64_t index, std::uint64_t count)
{
    if (count < 2)
        return stem + extension;
    const auto width = fmt::formatted_size("{}", count);
    return fmt::format("{}_v{:0{}d}{}", stem, index + 1, width, extension);
}

void render_bulk(std::uint64_t count, const std::string& stem, const std::string& extension,
                 messenger_context context, model::arrangement arrangement,
                 model::audio_cache cache, model::playback_params params, render_source source,
                 audio::settings settings, std::uint32_t seed)
{
    util::random_engine id_engine{util::random_seed()};
    const auto work_id = util::random_uuid<util::work_tag>(id_engine);

    auto state = std::make_shared<bulk_render_state>();
    state->count = count;
    state->work_id = work_id;
    state->id = "render::" + stem;
    state->name = stem;
    const bulk_render_context render_context{context, std::move(state)};

    auto feed = std::make_shared<version_feed>(render_context);
    feed->master = util::random_engine{seed};
    feed->count = count;
    feed->stem = stem;
    feed->extension = extension;
    feed->arrangement = std::move(arrangement);
    feed->cache = std::move(cache);
    feed->params = std::move(params);
    feed->source = std::move(source);
    feed->settings = std::move(settings);
    // No input stream, so no version makes input rings for its recorder.
    feed->settings.in_channels = 0;
    feed->pool = &context.get<util::workers>();
    feed->work_id = work_id;
    for (std::uint64_t i = 0; i < std::min(count, max_posted_versions); ++i)
        post_next(feed);
}

} // namespace osr::playback
