#include "osr/playback/bulk_render.hpp"

#include <fmt/format.h>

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
                standalone_arrangement_player player{
                    engine,   arrangement, player_params(span.start, params),
                    span.ids, cache,       random};
                player.play(false);
                // Starting opens the file, truncating it: a version still
                // queued when the render was cancelled must not get there.
                if (token.is_cancelled())
                    throw render_cancelled{};
                engine.start();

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
            util::logger()->error("error rendering file ({}): {}", path, e.what());
            context.dispatch(end_report(
                false, false, fmt::format("Error while rendering file: ({}): {}", path, e.what())));
        }
    }
};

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

    // No input stream, so no version makes input rings for its recorder.
    settings.in_channels = 0;
    auto& pool = context.get<util::workers>();
    util::random_engine master{seed};
    for (std::uint64_t i = 0; i < count; ++i) {
        settings.device = get_rendered_file_path(stem, extension, i, count);
        pool.post(work_id, render_version{util::random_engine{master()}, render_context,
                                          arrangement, cache, params, source, settings});
    }
}

} // namespace osr::playback
