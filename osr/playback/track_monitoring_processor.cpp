/*
 * Carries a track's live input to its output channels while the track is monitored. Changes to the
 * track and to the monitored flag are sent from the user thread into the shared state, where
 * process reads them on the audio thread. A block is copied from the inputs, given gain and
 * panning, metered, then gated. The commit hands the measured level to the track's meter. prepare
 * must have sized the buffers first: process returns false for a longer block.
 */
#include "osr/playback/track_monitoring_processor.hpp"
#include "osr/playback/track_binding.hpp"
#include "osr/playback/track_meter.hpp"

#include <algorithm>

#include "osr/audio/buffer_ops.hpp"

namespace osr::playback {

using rt_context = audio::communicator::rt_context;

void prepare(const std::shared_ptr<track_monitoring_processor_state>& s, const audio::settings& st)
{
    // Clamped at zero because a negative size would turn into a huge unsigned one.
    const auto size = static_cast<std::size_t>(std::max<std::int64_t>(0, st.buffer_size));
    // A left and a right that reach no output stay two channels for the meter.
    s->spare.assign(2 * size, 0.0f);
    s->silence.assign(size, 0.0f);
}

bool process(const std::shared_ptr<track_monitoring_processor_state>& s, const audio::context& ctx)
{
    const auto frames = ctx.frames;
    const int n = std::min(ctx.channels, 2);
    // Monitoring that begins (a take's start, input monitoring switched on)
    // meters the input from its first frame: the level and clip this state
    // held when it last monitored belong to another take. The level is reset
    // before the flag is published, so a commit that sees the flag never
    // reads the old level.
    if (s->monitored && !s->monitoring.load(std::memory_order_relaxed)) {
        s->level.store(0.0f, std::memory_order_relaxed);
        s->clipped.store(false, std::memory_order_relaxed);
    }
    // Stored ahead of the early returns, so the end of monitoring, or a block without input, still
    // reaches the commit side.
    s->monitoring.store(s->monitored, std::memory_order_release);
    if (ctx.in_channels < 1 || ctx.input == nullptr || !s->monitored)
        return false;
    // No output channel to write to, or a block longer than was prepared.
    const auto spare_size = static_cast<std::int64_t>(s->spare.size() / 2);
    if (n < 1 || ctx.output == nullptr || spare_size < frames.value ||
        static_cast<std::int64_t>(s->silence.size()) < frames.value)
        return false;

    // Null when the track has no such entry or the channel is out of range.
    auto output_for = [&](std::size_t entry) -> float* {
        const auto& outs = s->track.audio_outputs;
        if (entry >= outs.size())
            return nullptr;
        const int c = outs[entry];
        return c >= 0 && c < ctx.channels ? ctx.output[c] : nullptr;
    };
    auto input_for = [&](std::size_t entry) -> const float* {
        const auto& ins = s->track.audio_inputs;
        if (entry >= ins.size())
            return s->silence.data();
        const int c = ins[entry];
        return c >= 0 && c < ctx.in_channels ? ctx.input[c] : s->silence.data();
    };
    float* left = output_for(0);
    float* right = output_for(1);
    // With outputs {3, 3} both sides resolve to one buffer, and copying the right input would
    // overwrite the left. The right side then works in the second half of the spare buffer, from
    // 512 on for blocks of 512.
    const bool fold = left && left == right;
    if (fold || !right)
        right = s->spare.data() + spare_size;
    if (!left)
        left = s->spare.data();

    // Gain, panning and meter work on the leading entries of the output array, so the track's
    // channels stand there for the moment. Nothing may return before the entries are put back.
    float* saved0 = ctx.output[0];
    float* saved1 = ctx.channels >= 2 ? ctx.output[1] : nullptr;
    ctx.output[0] = left;
    if (ctx.channels >= 2)
        ctx.output[1] = right;

    const float* in_l = input_for(0);
    const float* in_r = input_for(1);
    std::copy(in_l, in_l + frames.value, left);
    std::copy(in_r, in_r + frames.value, right);

    // The result is kept as the current gain, from which the next block goes on and a track change
    // starts its ramp.
    s->gain_current = audio::gain(s->gain_start, s->gain_current, s->track.gain, ctx.output, 0,
                                  frames, n, ctx.sample_rate, 4.0);
    s->panning_current = audio::panning(s->panning_start, s->panning_current, s->track.panning,
                                        ctx.output, 0, frames, n, ctx.sample_rate, 4.0);
    // Metered before the gate, so a gate still opening does not lower the level shown.
    detail::meter_track(s->level, s->clipped, ctx.output, frames, n, ctx.sample_rate);
    s->gate_current = audio::gain(s->gate_start, s->gate_current, 1.0f, ctx.output, 0, frames, n,
                                  ctx.sample_rate, 4.0);
    // Halves keep the sum in range: 0.6 and 0.2 give 0.4.
    if (fold)
        for (std::int64_t i = 0; i < frames.value; ++i)
            left[i] = 0.5f * left[i] + 0.5f * right[i];

    ctx.output[0] = saved0;
    if (ctx.channels >= 2)
        ctx.output[1] = saved1;
    return true;
}

track_monitoring_processor::track_monitoring_processor(audio::engine& e,
                                                       store::reader<model::track> track,
                                                       store::reader<bool> monitored,
                                                       store::writer<std::pair<float, bool>> meter)
    : track_monitoring_processor{e, std::move(track), std::move(monitored),
                                 std::make_shared<track_meter>(std::move(meter))}
{
}

track_monitoring_processor::track_monitoring_processor(audio::engine& e,
                                                       store::reader<model::track> track,
                                                       store::reader<bool> monitored,
                                                       std::shared_ptr<track_meter> meter)
    : processor{e}, track_{std::move(track)}, monitored_{std::move(monitored)},
      meter_{track_meter::seat_monitor(std::move(meter), state())}
{
    auto s = state();
    s->track = track_.get();
    // Start equals current, so the first block does not ramp from a default value.
    s->gain_start = s->gain_current = s->track.gain;
    s->panning_start = s->panning_current = s->track.panning;
    s->monitored = monitored_.get();
    s->monitoring.store(s->monitored);
    // Zero lets the first monitoring fade in.
    s->gate_start = s->gate_current = s->monitored ? 1.0f : 0.0f;
    bind_();
}

void track_monitoring_processor::bind_()
{
    auto s = state();
    const auto u = user();
    track_watch_ = detail::watch_track(track_, s, u);
    monitored_watch_ = monitored_.watch([s, u](bool m) {
        // The closure holds the state, which therefore outlives a message still queued.
        u.send_rt([s, m](rt_context) {
            s->gate_start = s->gate_current;
            s->monitored = m;
        });
    });
}

void track_monitoring_processor::commit()
{
    meter_.get()->publish_alone(*state(), monitored_.get(), *get_engine());
}

} // namespace osr::playback
