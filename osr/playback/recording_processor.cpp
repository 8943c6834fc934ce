#include "osr/playback/recording_processor.hpp"

#include "osr/util/log.hpp"

#include <algorithm>

#include <boost/container_hash/hash.hpp>
#include <fmt/format.h>

namespace osr::playback {

using rt_context = audio::communicator::rt_context;
using user_context = audio::communicator::user_context;

std::size_t input_pair_hash::operator()(const input_pair& p) const noexcept
{
    return boost::hash<input_pair>{}(p);
}

void prepare(const std::shared_ptr<recording_processor_state>& s, const audio::settings& st)
{
    s->audio_settings = st;
    s->input_queues.clear();
    s->rt_announced_frames = 0;
    s->rt_pushed_frames = 0;
    ++s->generation;
    if (st.in_channels > 0) {
        const auto capacity =
            static_cast<std::size_t>(std::max<std::int64_t>(1, st.buffer_size)) *
            static_cast<std::size_t>(audio::recorded_blocks);
        for (std::int32_t i = 0; i < st.in_channels; ++i)
            s->input_queues.emplace_back(capacity);
    }
}

namespace {

// Sends the take start; false when the queue had no room, so that the next
// played step tries again.
bool send_take_start(const std::shared_ptr<recording_processor_state>& s, rt_context rt)
{
    struct take_start
    {
        std::shared_ptr<recording_processor_state> state;
        std::int64_t announced;
        std::int64_t pushed;
        std::uint32_t generation;
        void operator()(user_context user) const
        {
            if (!state->owner.expired())
                start_take(state, user, announced, pushed, generation);
        }
    };
    return rt.send_user(take_start{s, s->rt_announced_frames, s->rt_pushed_frames, s->generation});
}

void take_start_check(const std::shared_ptr<recording_processor_state>& s, rt_context rt)
{
    if (s->rt_take_started && send_take_start(s, rt))
        s->rt_take_started = false;
}

} // namespace

void record_chunk(const std::shared_ptr<recording_processor_state>& s, const audio::context& ctx,
                  const playhead_step_t& step, bool continuous)
{
    const auto frames = static_cast<std::size_t>(std::max<std::int64_t>(0, step.frames.value));
    const auto queues = s->input_queues.size();
    // All channels or none: the rings then always hold the same frames, and
    // the drain can tell a refused chunk by its message alone.
    bool fits = ctx.in_channels >= 0 && static_cast<std::size_t>(ctx.in_channels) >= queues &&
                ctx.input != nullptr;
    for (std::size_t i = 0; fits && i < queues; ++i)
        fits = s->input_queues[i].write_available() >= frames;

    struct chunk_message
    {
        std::shared_ptr<recording_processor_state> state;
        recording_chunk chunk;
        void operator()(user_context) const
        {
            if (!state->owner.expired())
                drain_chunk(*state, chunk);
        }
    };
    recording_chunk c;
    c.start = step.start;
    c.queues = queues;
    c.frames = static_cast<std::int64_t>(frames);
    c.continuous = continuous;
    c.announced_before = s->rt_announced_frames;
    c.pushed_before = s->rt_pushed_frames;
    c.in_rings = fits;
    c.generation = s->generation;
    s->rt_announced_frames += c.frames;
    // Samples go into the rings only with their message: a lost message
    // leaves nothing behind that a later chunk would take for its own. The
    // message is not handed over before the block ends, so pushing after it
    // is safe.
    if (!ctx.rt.send_user(chunk_message{s, c}) || !fits)
        return;
    for (std::size_t i = 0; i < queues; ++i)
        s->input_queues[i].push(ctx.input[i] + step.offset.value, frames);
    s->rt_pushed_frames += c.frames;
}

void ensure_finalize_recordings(const std::shared_ptr<recording_processor_state>& s, rt_context rt)
{
    if (s->rt_unsaved_recordings_count == 0)
        return;
    struct finalize_message
    {
        std::shared_ptr<recording_processor_state> state;
        void operator()(user_context user) const
        {
            if (!state->owner.expired())
                finalize_recording(state, user);
        }
    };
    rt.send_user(finalize_message{s});
    // Recording stays on over a pause or stop: what is played after it
    // becomes a take of its own.
    if (s->rt_recording)
        s->rt_take_started = true;
}

bool process(const std::shared_ptr<recording_processor_state>& s, const audio::context& ctx)
{
    if (!s->rt_recording) {
        ensure_finalize_recordings(s, ctx.rt);
        return false;
    }
    if (ctx.in_channels < 1 || !s->playhead)
        return false;
    return step(*s->playhead, ctx, [&](playhead_step_t st) {
        switch (st.flags) {
        case 0:
        case 4:
            take_start_check(s, ctx.rt);
            record_chunk(s, ctx, st, true);
            break;
        case 1:
        case 2:
            take_start_check(s, ctx.rt);
            record_chunk(s, ctx, st, false);
            break;
        case 3:
            ensure_finalize_recordings(s, ctx.rt);
            break;
        default:
            break;
        }
        return true;
    });
}

namespace {

// Brings the drain's counts to a new set of rings.
void follow_generation(recording_processor_state& s, std::uint32_t generation)
{
    if (s.drained_generation == generation)
        return;
    s.drained_generation = generation;
    s.drained_announced = 0;
    s.drained_pushed = 0;
}

// Appends n samples in place: the tail leaf fills up and whole leaves are
// copied at once, where joining a vector of each chunk would merge trees at
// every append.
void append_samples(persist::vector<float>& v, const float* p, std::size_t n)
{
    v = std::move(v).append(p, p + n);
}

// Appends n frames to every channel: from the rings when `from_rings`, else
// zeros.
void append_frames(recording_processor_state& s, std::size_t queues, std::int64_t n,
                   bool from_rings)
{
    if (n <= 0)
        return;
    const auto count = static_cast<std::size_t>(n);
    const auto rings = std::min(queues, s.input_queues.size());
    s.drain_scratch.resize(count);
    float* scratch = s.drain_scratch.data();
    for (std::size_t i = 0; i < s.channels.size(); ++i) {
        std::size_t got = 0;
        if (from_rings && i < rings)
            got = s.input_queues[i].pop(scratch, count);
        std::fill(scratch + got, scratch + count, 0.0f);
        append_samples(s.channels[i], scratch, count);
    }
    // Rings beyond the take's channels are drained all the same.
    if (from_rings)
        for (std::size_t i = s.channels.size(); i < rings; ++i)
            s.input_queues[i].pop(nullptr, count);
    std::fill(scratch, scratch + count, 0.0f);
    append_samples(s.silence, scratch, count);
}

} // namespace

void discard_until(recording_processor_state& s, std::int64_t announced, std::int64_t pushed,
                   std::uint32_t generation)
{
    follow_generation(s, generation);
    const auto skip = pushed - s.drained_pushed;
    if (skip > 0)
        for (auto& q : s.input_queues)
            q.pop(nullptr, static_cast<std::size_t>(skip));
    s.drained_announced = std::max(s.drained_announced, announced);
    s.drained_pushed = std::max(s.drained_pushed, pushed);
}

void drain_chunk(recording_processor_state& s, const recording_chunk& c)
{
    follow_generation(s, c.generation);
    // Announced before the take began: its samples were dropped then.
    if (c.announced_before < s.drained_announced)
        return;
    // No take to hold it (its start was lost or is still on its way): the
    // chunk is dropped rather than added to a finished take.
    if (s.unsaved_recordings_count == 0) {
        discard_until(s, c.announced_before + c.frames,
                      c.pushed_before + (c.in_rings ? c.frames : 0), c.generation);
        return;
    }
    bool continuous = c.continuous;
    const auto lost = c.announced_before - s.drained_announced;
    if (lost > 0) {
        // Messages went missing: their frames keep their place in the take,
        // from the rings as far as they got there, and no region spans them.
        ++s.dropped_messages;
        const auto lost_in_rings =
            std::clamp<std::int64_t>(c.pushed_before - s.drained_pushed, 0, lost);
        append_frames(s, c.queues, lost_in_rings, true);
        append_frames(s, c.queues, lost - lost_in_rings, false);
        s.dropped_frames += lost - lost_in_rings;
        continuous = false;
    }
    append_frames(s, c.queues, c.frames, c.in_rings);
    if (!c.in_rings)
        s.dropped_frames += c.frames;
    s.drained_announced = c.announced_before + c.frames;
    s.drained_pushed = c.pushed_before + (c.in_rings ? c.frames : 0);
    update_recordings(s, continuous, c.frames, c.start);
}

recording_processor::recording_processor(
    audio::engine& e, const playhead_processor& playhead, context_type context,
    store::reader<model::arrangement> arrangement,
    store::reader<persist::set<util::uuid_for<model::track>>> armed_tracks,
    store::reader<std::string> document_path, store::reader<model::recording_settings> settings)
    : processor{e, std::move(context)}
{
    // The engine sends its source list at the next commit: the audio thread
    // sees none of this before.
    auto& s = *state();
    s.arrangement = std::move(arrangement);
    s.armed_tracks = std::move(armed_tracks);
    s.document_path = std::move(document_path);
    s.recording_settings = std::move(settings);
    s.random = util::random_engine{util::random_seed()};
    s.regions_writer = store::writer<persist::array<model::recording_region>>(regions);
    s.playhead = playhead.state();
    s.owner = alive_;
    s.engine = &e;
}

void recording_processor::record()
{
    requested_ = true;
    recording.set(true);
    user().send_rt([s = state()](rt_context) {
        s->rt_recording = true;
        s->rt_take_started = true;
    });
}

void recording_processor::stop_recording()
{
    requested_ = false;
    recording.set(false);
    user().send_rt([s = state()](rt_context) { s->rt_recording = false; });
}

void recording_processor::commit()
{
    auto s = state();
    if (!s->pending_saves.empty())
        send_pending_saves(*s, user());
    // The drains of this commit have run: one report for all they lost.
    if (s->dropped_frames > reported_dropped_) {
        const auto lost = s->dropped_frames - reported_dropped_;
        reported_dropped_ = s->dropped_frames;
        const auto rate = s->audio_settings.sample_rate > 0 ? s->audio_settings.sample_rate : 1;
        const auto text = fmt::format(
            "recording lost {} input frames ({:.0f} ms): the host did not commit often enough "
            "to empty the input rings; the take holds silence there",
            lost, 1000.0 * static_cast<double>(lost) / rate);
        util::logger()->error("{}", text);
        if (auto* e = get_engine())
            e->report_error(audio::error_type::system, text);
    }
    store::commit(recording, regions);
}

} // namespace osr::playback
