#include "osr/playback/playhead.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "osr/playback/frame_math.hpp"

namespace osr::playback {

using audio::frames_t;
using rt_context = audio::communicator::rt_context;

double position(const playhead_processor_state& s)
{
    return s.position;
}
play_status status(const playhead_processor_state& s)
{
    return s.status;
}
const model::playback_params& playback_params(const playhead_processor_state& s)
{
    return s.params;
}

model::playback_params sanitize(model::playback_params p)
{
    p.start_time = clamp_seconds(p.start_time);
    if (!std::isfinite(p.loop_start_time) || !std::isfinite(p.loop_duration)) {
        p.loop_enabled = false;
        p.loop_start_time = clamp_seconds(p.loop_start_time);
        p.loop_duration = std::isfinite(p.loop_duration) ? p.loop_duration : 0.0;
    }
    if (p.loop_duration < 0.0) {
        p.loop_start_time += p.loop_duration;
        p.loop_duration = -p.loop_duration;
    }
    p.loop_start_time = clamp_seconds(p.loop_start_time);
    p.loop_duration = std::min(p.loop_duration, max_seconds);
    return p;
}

namespace {

// The loop's first frame and the frame where it ends, or none when the loop
// is too short to play: every whole-loop stretch lasts two frames or more.
std::optional<std::pair<frames_t, frames_t>> loop_frames(const model::playback_params& params,
                                                         double sr)
{
    const frames_t ls = frame_at(params.loop_start_time, sr);
    const frames_t le = frame_at(params.loop_start_time + params.loop_duration, sr);
    if (2.0 / sr > params.loop_duration || le - ls < 2)
        return std::nullopt;
    return std::pair{ls, le};
}

// Cuts the block into stretches, hands each to `emit` and returns the OR of
// what it returned with the position at which the block ends. Positions are
// counted in whole frames from time 0: a position that a command or a
// parameter set becomes its nearest frame, the loop's ends are each one
// frame, and every time reported is a frame's time, so consecutive blocks
// meet at the same frame whatever their lengths.
template <class Emit>
std::pair<bool, double> cut_block(const playhead_processor_state& s, const audio::context& ctx,
                                  Emit&& emit)
{
    const double sr = static_cast<double>(ctx.sample_rate);
    const frames_t n = ctx.frames;
    const double p = s.position;
    std::int32_t kind = 0;
    if (p != s.last_position)
        kind = 1;
    else if (s.status == play_status::playing && s.last_status != play_status::playing)
        kind = 4;

    if (s.status != play_status::playing || sr <= 0.0)
        return {emit(playhead_step_t{0, n, p, p, 3}), p};
    const auto at = [sr](frames_t f) { return seconds_at(f, sr); };
    const frames_t from = frame_at(p, sr);
    const auto& params = s.params;
    if (!params.loop_enabled)
        return {emit(playhead_step_t{0, n, at(from), at(from + n), kind}), at(from + n)};

    const auto loop = loop_frames(params, sr);
    if (!loop)
        return {false, p};
    const frames_t ls = loop->first, le = loop->second;
    frames_t g = from;
    if (g >= le) {
        g = ls;
        kind = 2;
    }
    if (le >= g + n)
        return {emit(playhead_step_t{0, n, at(g), at(g + n), kind}), at(g + n)};

    // The loop end falls inside the block; g < le, so the first stretch has
    // a frame at least.
    frames_t u = le - g;
    bool result = emit(playhead_step_t{0, u, at(g), at(le), kind});
    frames_t end = le;
    while (u < n) {
        const frames_t r = std::min(n - u, le - ls);
        result = emit(playhead_step_t{u, r, at(ls), at(ls + r), 2}) || result;
        end = ls + r;
        u += r;
    }
    return {result, at(end)};
}

} // namespace

bool step(const playhead_processor_state& s, const audio::context& ctx,
          util::function_ref<bool(playhead_step_t)> f)
{
    return cut_block(s, ctx, [&](playhead_step_t st) { return f(st); }).first;
}

frames_t wrap_offset(const playhead_processor_state& s, double sample_rate, std::int64_t nth)
{
    if (s.status != play_status::playing || !s.params.loop_enabled || !(sample_rate > 0.0) ||
        nth < 1)
        return -1;
    const auto loop = loop_frames(s.params, sample_rate);
    if (!loop)
        return -1;
    const auto [ls, le] = *loop;
    // As cut_block cuts: a position at or past the loop's end wraps on the
    // block's first frame, any other wraps where it reaches the end.
    const frames_t from = frame_at(s.position, sample_rate);
    const frames_t first = from >= le ? frames_t{0} : le - from;
    const std::int64_t length = (le - ls).value;
    if (nth - 1 > (std::numeric_limits<std::int64_t>::max() - first.value) / length)
        return -1;
    return first + (nth - 1) * length;
}

void prepare(const std::shared_ptr<playhead_processor_state>&, const audio::settings&)
{
}

bool process(const std::shared_ptr<playhead_processor_state>& s, const audio::context& ctx)
{
    const double end = cut_block(*s, ctx, [](playhead_step_t) { return false; }).second;
    ctx.rt.send_rt([s, end](rt_context) {
        s->position = end;
        s->last_position = end;
        s->last_status = s->status;
        s->published_position.exchange(end);
    });
    return false;
}

playhead_processor::playhead_processor(audio::engine& e,
                                       store::reader<model::playback_params> params)
    : processor{e}, params_reader{std::move(params)}, position{[s = state()] {
          return std::chrono::duration<double>{s->published_position.load()};
      }}
{
    auto s = state();
    s->params = sanitize(params_reader.get());
    s->position = s->params.start_time;
    s->published_position.store(s->params.start_time);
    params_watch_ = params_reader.watch([this, s, u = user()](const model::playback_params& next) {
        u.send_rt([s, p = sanitize(next)](rt_context) mutable {
            if (p.start_time != s->params.start_time) {
                s->position = p.start_time;
                s->published_position.exchange(p.start_time);
            } else if (p.loop_enabled && (p.loop_start_time > s->position ||
                                          s->position > p.loop_start_time + p.loop_duration)) {
                s->position = p.loop_start_time;
                s->published_position.exchange(p.loop_start_time);
            }
            // Swap, so that the replaced value is released with the closure,
            // off the audio thread.
            std::swap(s->params, p);
        });
        // A new start time or loop may have moved the playhead.
        landed_();
    });
}

void playhead_processor::play()
{
    status.set(play_status::playing);
    const double t = sanitize(params_reader.get()).start_time;
    user().send_rt([s = state(), t](rt_context) {
        s->published_position.exchange(t);
        s->position = t;
        s->status = play_status::playing;
    });
}

void playhead_processor::resume()
{
    status.set(play_status::playing);
    user().send_rt([s = state()](rt_context) { s->status = play_status::playing; });
    landed_();
}

void playhead_processor::stop()
{
    status.set(play_status::stopped);
    const double t = sanitize(params_reader.get()).start_time;
    user().send_rt([s = state(), t](rt_context) {
        s->status = play_status::stopped;
        s->published_position.exchange(t);
        s->position = t;
    });
}

void playhead_processor::pause()
{
    status.set(play_status::paused);
    user().send_rt([s = state()](rt_context) { s->status = play_status::paused; });
}

void land_at(playhead_processor_state& s, double end)
{
    if (s.status == play_status::stopped || !(s.position > end))
        return;
    s.published_position.exchange(end);
    s.position = end;
}

void playhead_processor::move(std::chrono::duration<double> t)
{
    if (!std::isfinite(t.count()))
        return;
    const double to = clamp_seconds(t.count());
    user().send_rt([s = state(), to](rt_context) {
        s->published_position.exchange(to);
        s->position = to;
    });
    landed_();
}

void playhead_processor::on_landing(std::function<void()> f) const
{
    on_landing_ = std::move(f);
}

void playhead_processor::landed_() const
{
    if (on_landing_)
        on_landing_();
}

void playhead_processor::commit()
{
    store::commit(status, position);
}

} // namespace osr::playback
