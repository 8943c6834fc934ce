#pragma once

// Follows the generated timeline on the audio thread: cuts each block into
// steps that lie inside one timeline item, keeps the current item, and asks
// the store to extend the timeline and to advance its region choices.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "osr/audio/processor.hpp"
#include "osr/model/timeline/timeline_actions.hpp"
#include "osr/model/timeline/timeline_state.hpp"
#include "osr/playback/playhead.hpp"
#include "osr/store/context.hpp"
#include "osr/store/future.hpp"
#include "osr/store/sensor.hpp"

namespace osr::playback {

struct timeline_step_t
{
    audio::frames_t offset;
    audio::frames_t frames;
    double start = 0.0;
    double end = 0.0;
    std::int32_t flags = 0;
    const model::timeline_item* item = nullptr;
    const model::timeline_choice* choice = nullptr;
    std::uint64_t index = 0;
    model::timeline_items items;
    model::timeline_choices choices;
    // The step begins a pass on the next choices (a dynamic loop's wrap that
    // takes them): after the block they become the current ones, and the
    // store is asked to advance its own.
    bool advances = false;
};

// How long (in audio time) an expansion request may stay unanswered before it
// counts as lost and may be asked again.
inline constexpr double expansion_retry_seconds = 1.0;

struct timeline_processor_state
{
    // Writes no audio.
    static constexpr bool keeps_silence = true;

    store::context<model::timeline_state_action> context;
    // Read on the audio thread; written only to land a playhead that stands
    // past what one expansion reaches (request_expand_timeline).
    std::shared_ptr<playhead_processor_state> playhead;
    model::timeline_items items;
    model::timeline_choices curr;
    model::timeline_choices next;
    bool done = false;
    std::atomic<std::uint64_t> index{0};
    bool item_changed = false;
    bool choices_changed = false;
    bool expanding = false;
    // When the request in flight was made (engine time); a request that the
    // queues dropped is asked again after expansion_retry_seconds.
    double expanding_since = 0.0;
    // The engine time of the last block, for a request made between blocks.
    double time = 0.0;
    // Requests to advance the choices that the store has not answered yet,
    // and when the oldest was made (engine time). A dynamic wrap takes the
    // next choices only when none is unanswered: until then they are the
    // ones the last wrap took, and a wrap that took them again would play
    // one pass twice and leave the store a pass ahead. One that stays
    // unanswered for expansion_retry_seconds counts as lost.
    std::int32_t advances_unanswered = 0;
    double advances_since = 0.0;
    // A re-choice whose hand-over was dropped, retried at the next block.
    bool rechoose_retry = false;
    store::promise rechoose_promise;
    // Choices replaced on the audio thread wait here when they could not be
    // handed to the async context for release.
    model::timeline_choices retired;
    // The model-side parameters, for the generation options of a request.
    store::reader<model::playback_params> params;
    // The model-side timeline, to tell whether a request stopped short (a
    // state without it never lands the playhead).
    std::optional<store::reader<model::timeline_state>> timeline;
    // Expired once the processor is gone (user thread only): a request that
    // reaches the user side after it, and a continuation that the store runs
    // after it, do nothing. While it lives, so does the engine.
    std::weak_ptr<const bool> owner;
};

bool step(const timeline_processor_state& s, const audio::context& ctx,
          util::function_ref<bool(timeline_step_t)> f);
void prepare(const std::shared_ptr<timeline_processor_state>& s, const audio::settings& st);
bool process(const std::shared_ptr<timeline_processor_state>& s, const audio::context& ctx);
// The block that a dynamic loop's second wrap would begin inside ends just
// before it: that wrap takes the choices the store draws for the first one's
// request, answered between the blocks.
std::int64_t block_limit(const timeline_processor_state& s, const audio::settings& st);

// Whether a playhead that is not stopped, at `position`, asks for a longer
// timeline: expansion on, the timeline not done, a loop (if any) reaching
// past its end, and the position within 1 s of that end. The audio side asks
// by it after every block, and before a play from the start time.
bool wants_expansion(const model::playback_params& params, const model::timeline_items& items,
                     bool done, double position);

void request_rechoose_timeline(const std::shared_ptr<timeline_processor_state>& s,
                               audio::communicator::rt_context rt);
void request_rechoose_timeline(const std::shared_ptr<timeline_processor_state>& s,
                               audio::communicator::rt_context rt, store::promise done);
void request_expand_timeline(const std::shared_ptr<timeline_processor_state>& s,
                             audio::communicator::rt_context rt, std::chrono::duration<double> d,
                             double now);

class timeline_processor : public audio::processor<timeline_processor_state, audio::committer>
{
public:
    timeline_processor(audio::engine& e, const playhead_processor& playhead,
                       store::context<model::timeline_state_action> context,
                       store::reader<model::timeline_state> timeline,
                       store::reader<model::timeline_choices> curr,
                       store::reader<model::timeline_choices> next);
    timeline_processor(const timeline_processor&) = delete;
    timeline_processor& operator=(const timeline_processor&) = delete;
    ~timeline_processor() override;

    // Switches the audio side to the next choices from the first item on and
    // asks the store to advance them; completes once the store has.
    store::future rechoose();
    // Before playback starts at `position`: the audio side asks for the
    // extension that the first block would ask for, as a block asks (at most
    // one request in flight, a playhead past what it reaches lands at its
    // end), so that with an offline engine the answer is there for that
    // block.
    void expand_ahead(double position);

    void commit() override;

    store::reader<model::timeline_state> timeline_state;
    store::sensor<std::uint64_t> index;

private:
    // After the playhead lands somewhere new (a move, a resume), on the
    // audio side before the next block: the extension that block would ask
    // for, asked by the same rule.
    void expand_at_playhead_();

    const playhead_processor& playhead_;
    store::reader<model::timeline_items> items_;
    store::reader<model::timeline_choices> curr_;
    store::reader<model::timeline_choices> next_;
    store::reader<bool> done_;
    store::connection items_watch_, curr_watch_, next_watch_, done_watch_;
    model::timeline_items last_items_;
    // The state's owner token; last, so it expires first.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

} // namespace osr::playback
