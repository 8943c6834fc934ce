#pragma once

// The playback position and transport state of the audio graph. It writes no
// audio; the processors that play along the timeline ask its real-time state
// how the current block is cut into stretches.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "osr/audio/processor.hpp"
#include "osr/model/editor/playback_params.hpp"
#include "osr/store/sensor.hpp"
#include "osr/store/state.hpp"
#include "osr/util/function_ref.hpp"

namespace osr::playback {

enum class play_status : std::int32_t {
    stopped = 0,
    playing = 1,
    paused = 2,
};

// One stretch of a block. flags: 0 continues the previous block, 1 jump,
// 2 wrapped to the loop start, 3 not playing, 4 playback started in place.
struct playhead_step_t
{
    audio::frames_t offset;
    audio::frames_t frames;
    double start = 0.0;
    double end = 0.0;
    std::int32_t flags = 0;
};

struct playhead_processor_state
{
    // Writes no audio.
    static constexpr bool keeps_silence = true;

    std::atomic<double> published_position{0.0};
    model::playback_params params;
    double position = 0.0;
    double last_position = 0.0;
    play_status status = play_status::stopped;
    play_status last_status = play_status::stopped;
};

double position(const playhead_processor_state& s);
play_status status(const playhead_processor_state& s);
const model::playback_params& playback_params(const playhead_processor_state& s);

// Calls `f` once per stretch of the block in `ctx`, in offset order; returns
// the OR of the results (false when nothing was emitted).
bool step(const playhead_processor_state& s, const audio::context& ctx,
          util::function_ref<bool(playhead_step_t)> f);

// The offset, in a block that starts now, of the first frame of the
// playhead's `nth` loop wrap (1 for the first), counted as step() cuts the
// block; -1 when it is not playing a loop that can wrap. Any block length:
// the offset may lie past the block.
audio::frames_t wrap_offset(const playhead_processor_state& s, double sample_rate,
                            std::int64_t nth);

// Audio thread: a playhead that is not stopped and stands past `end` moves
// there, as a move would. The timeline calls it when `end` is as far as
// expansion could reach towards the playhead.
void land_at(playhead_processor_state& s, double end);

void prepare(const std::shared_ptr<playhead_processor_state>& s, const audio::settings& st);
bool process(const std::shared_ptr<playhead_processor_state>& s, const audio::context& ctx);

// Parameters as the audio thread may use them: non-finite or huge times are
// replaced or bounded, a loop given backwards is the ordered range, and a loop
// that cannot be measured is off.
model::playback_params sanitize(model::playback_params p);

class playhead_processor : public audio::processor<playhead_processor_state, audio::committer>
{
public:
    playhead_processor(audio::engine& e, store::reader<model::playback_params> params);
    playhead_processor(const playhead_processor&) = delete;
    playhead_processor& operator=(const playhead_processor&) = delete;

    void play();
    void resume();
    void stop();
    void pause();
    // A non-finite target is ignored.
    void move(std::chrono::duration<double> t);

    void commit() override;

    // Run after a move, a resume or a parameter change has been posted, so
    // that what the first block at the playhead's new place asks of the
    // store (a longer timeline) is asked before that block. The timeline
    // processor sets it for its life; an empty function clears it.
    void on_landing(std::function<void()> f) const;

    store::reader<model::playback_params> params_reader;
    store::state<play_status, store::transactional_tag> status{play_status::stopped};
    store::sensor<std::chrono::duration<double>> position;

private:
    void landed_() const;

    store::connection params_watch_;
    // Set through a const reference: the processors that follow the
    // playhead are given it read-only.
    mutable std::function<void()> on_landing_;
};

} // namespace osr::playback
