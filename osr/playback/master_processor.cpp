#include "osr/playback/master_processor.hpp"

#include <cmath>

#include "osr/audio/buffer_ops.hpp"

namespace osr::playback {

using rt_context = audio::communicator::rt_context;

namespace {
// A gain or pan from a document that is not a number must not reach the mix.
float finite_or(float v, float fallback)
{
    return std::isfinite(v) ? v : fallback;
}
} // namespace

void prepare(const std::shared_ptr<master_processor_state>&, const audio::settings&)
{
}

bool process(const std::shared_ptr<master_processor_state>& s, const audio::context& ctx)
{
    if (ctx.channels < 1 || ctx.output == nullptr)
        return true;
    s->gain_current = audio::gain(s->gain_start, s->gain_current, s->gain_target, ctx.output, 0,
                                  ctx.frames, ctx.channels, ctx.sample_rate, 4.0);
    s->panning_current =
        audio::panning(s->panning_start, s->panning_current, s->panning_target, ctx.output, 0,
                       ctx.frames, ctx.channels, ctx.sample_rate, 4.0);
    // One NaN or infinite sample (a float file, a gain from a document, a
    // sum that overflowed) would stay in the meter and in the filter and
    // limiter states for good: it is silenced here, before them.
    audio::zero_non_finite(ctx.output, ctx.frames, ctx.channels);
    auto [level, clip] = audio::meter(s->level.load(std::memory_order_relaxed), ctx.output,
                                      ctx.frames, ctx.channels, ctx.sample_rate);
    s->level.exchange(level);
    if (clip) {
        bool expected = false;
        s->clipped.compare_exchange_strong(expected, true);
    }
    return true;
}

master_processor::master_processor(audio::engine& e, store::reader<float> gain,
                                   store::reader<float> panning)
    : processor{e}, gain_{std::move(gain)}, panning_{std::move(panning)}
{
    auto s = state();
    s->gain_start = s->gain_current = s->gain_target = finite_or(gain_.get(), 1.0f);
    s->panning_start = s->panning_current = s->panning_target = finite_or(panning_.get(), 0.0f);
    const auto u = user();
    gain_watch_ = gain_.watch([s, u](float v) {
        u.send_rt([s, v = finite_or(v, 1.0f)](rt_context) {
            s->gain_start = s->gain_current;
            s->gain_target = v;
        });
    });
    panning_watch_ = panning_.watch([s, u](float v) {
        u.send_rt([s, v = finite_or(v, 0.0f)](rt_context) {
            s->panning_start = s->panning_current;
            s->panning_target = v;
        });
    });
    level_sensor =
        store::sensor<std::pair<float, bool>>{[s, e = &e, report = audio::clip_report{}]() mutable {
            return std::pair<float, bool>{s->level.load(), report.take(s->clipped, *e)};
        }};
}

void master_processor::commit()
{
    store::commit(level_sensor);
}

} // namespace osr::playback
