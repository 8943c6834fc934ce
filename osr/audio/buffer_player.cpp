/*
 * Plays a stereo buffer through a set of readers. Starting a play records the buffer and offset at
 * once, then sends a closure that switches the readers; process runs them and publishes the cursor
 * that `position` reads back.
 */
#include "osr/audio/buffer_player.hpp"

#include <chrono>

namespace osr::audio::processors {

void prepare(const std::shared_ptr<buffer_player_state>& s, const settings& st)
{
    s->readers.prepare(st);
}

bool process(const std::shared_ptr<buffer_player_state>& s, const context& ctx)
{
    auto written = s->readers.work(ctx, 0, ctx.frames);
    // A reader that is fading out is passed over, so the position follows the newly started play
    // rather than the tail of the old one; with neither reader sounding it becomes 0.
    auto sounding = [](const buffer_reader& r) { return !r.idle() && !r.fading_out(); };
    unsigned long position = 0;
    if (sounding(s->readers[0]))
        position = static_cast<unsigned long>(s->readers[0].cursor().value);
    else if (sounding(s->readers[1]))
        position = static_cast<unsigned long>(s->readers[1].cursor().value);
    s->position.exchange(position);
    return written.value > 0;
}

buffer_player::buffer_player(engine& e)
    : processor{e}, position{[s = state()] { return s->position.load(); }}
{
}

using seconds = std::chrono::duration<double>;

void buffer_player::play(stereo_buffer b)
{
    start(std::move(b), 0, seconds{0});
}

// Fades in over 4 ms, even for an offset of 0.
void buffer_player::play(stereo_buffer b, unsigned long offset)
{
    start(std::move(b), offset, seconds{0.004});
}

void buffer_player::start(stereo_buffer b, unsigned long offset, seconds fade_in)
{
    // Must come before the capture below, which moves from b.
    current_buffer.set(b);
    // Lets `position` show the new offset before the closure has run.
    state()->position.exchange(offset);
    user().send_rt([s = state(), b = std::move(b), offset, fade_in](communicator::rt_context) {
        s->readers.soft_reset();
        // A copy: the closure keeps its reference, so nothing is freed here
        // even when the play is dropped.
        s->readers.set(b, static_cast<std::int64_t>(offset), b.frames(), 1.f, fade_in, seconds{0},
                       0);
    });
}

void buffer_player::commit()
{
    store::commit(current_buffer, position);
}

} // namespace osr::audio::processors
