#pragma once

// Recording the stream's inputs into the armed tracks while the playhead
// plays. The audio thread copies each played step's input channels into one
// ring per channel and announces the step; the user thread drains the rings
// at each commit, names the files, grows the regions and hands the growing
// audio to the audio cache; a finished take is written as WAV files on the
// engine's async thread.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "osr/audio/processor.hpp"
#include "osr/model/arrangement/records.hpp"
#include "osr/model/documents/audio_cache.hpp"
#include "osr/model/editor/region_edit_actions.hpp"
#include "osr/model/recording_region.hpp"
#include "osr/model/settings/recording_settings.hpp"
#include "osr/playback/playhead.hpp"
#include "osr/playback/sample_ring.hpp"
#include "osr/store/context.hpp"
#include "osr/store/state.hpp"
#include "osr/util/random.hpp"

namespace osr::playback {

// The left and right input channels of a recording.
using input_pair = std::pair<std::optional<int>, std::optional<int>>;

struct input_pair_hash
{
    std::size_t operator()(const input_pair& p) const noexcept;
};

// The recording of one input pair in one take; a nil id is not assigned yet.
struct recording_file
{
    util::uuid_for<model::audio_file_tag> audio_id;
    std::string path; // empty: no file
};

// A finished recording waiting for the async thread to write it.
struct recording_save
{
    persist::vector<float> left;
    persist::vector<float> right;
    util::uuid_for<model::audio_file_tag> id;
    model::audio_file_path path;
    std::int32_t sample_rate = 0;
};

using recording_context =
    store::context<store::actions<model::edit_regions_action, model::audio_cache_action>>;

struct recording_processor_state
{
    // Reads the input; writes no audio.
    static constexpr bool keeps_silence = true;

    explicit recording_processor_state(recording_context c) : context{std::move(c)} {}

    store::reader<model::arrangement> arrangement;
    store::reader<persist::set<util::uuid_for<model::track>>> armed_tracks;
    store::reader<std::string> document_path;
    store::reader<model::recording_settings> recording_settings;
    recording_context context;
    util::random_engine random;
    audio::settings audio_settings;
    std::vector<persist::vector<float>> channels;
    persist::vector<float> silence;
    std::int32_t unsaved_recordings_count = 0;
    std::unordered_map<util::uuid_for<model::track>, persist::array<model::recording_region>,
                       util::uuid_hash>
        track_regions;
    store::writer<persist::array<model::recording_region>> regions_writer;
    std::filesystem::path recordings_dir;
    std::unordered_set<input_pair, input_pair_hash> inputs_with_regions;
    std::unordered_map<input_pair, recording_file, input_pair_hash> recording_files;
    std::unordered_set<std::string> used_paths;
    std::unordered_map<util::uuid_for<model::audio_file_tag>, input_pair, util::uuid_hash>
        recording_inputs;

    // Audio thread.
    bool rt_recording = false;
    bool rt_take_started = false;
    std::shared_ptr<const playhead_processor_state> playhead;
    std::int32_t rt_unsaved_recordings_count = 0;
    std::deque<sample_ring> input_queues;

    // Running counts since the last prepare, which every message carries so
    // that the drain can tell samples of an earlier take or of a lost message
    // from those of the chunk it drains. Written by the audio thread.
    std::int64_t rt_announced_frames = 0; // frames of every step announced so far
    std::int64_t rt_pushed_frames = 0;    // of those, frames that went into the rings
    std::uint32_t generation = 0;         // prepares so far

    // User thread: how far the drain got in the same counts.
    std::int64_t drained_announced = 0;
    std::int64_t drained_pushed = 0;
    std::uint32_t drained_generation = 0;
    std::vector<float> drain_scratch;

    // Losses, for diagnostics: frames the full rings refused (zero-filled in
    // the take) and chunk messages that never arrived.
    std::int64_t dropped_frames = 0;
    std::int64_t dropped_messages = 0;

    // Saves the async queue had no room for; tried again at each commit.
    std::vector<recording_save> pending_saves;

    // Expired once the processor is gone (user thread only): what the audio
    // side sent towards the user side before then is dropped there, as the
    // processor's destructor drops the take it left unfinished.
    std::weak_ptr<const bool> owner;
    // The engine whose error callback hears of lost takes. Used only by
    // closures that its own commit runs (user thread), while it lives.
    audio::engine* engine = nullptr;
};

void prepare(const std::shared_ptr<recording_processor_state>& s, const audio::settings& st);
bool process(const std::shared_ptr<recording_processor_state>& s, const audio::context& ctx);

// Audio thread, used by process.
void record_chunk(const std::shared_ptr<recording_processor_state>& s, const audio::context& ctx,
                  const playhead_step_t& step, bool continuous);
void ensure_finalize_recordings(const std::shared_ptr<recording_processor_state>& s,
                                audio::communicator::rt_context rt);

// User thread. The drain of one announced chunk.
struct recording_chunk
{
    double start = 0.0;
    std::size_t queues = 0;
    std::int64_t frames = 0;
    bool continuous = false;
    std::int64_t announced_before = 0; // running counts before this chunk
    std::int64_t pushed_before = 0;
    bool in_rings = false; // false: the rings had no room for it
    std::uint32_t generation = 0;
};
void drain_chunk(recording_processor_state& s, const recording_chunk& c);
// Drops what the rings hold before the given running counts.
void discard_until(recording_processor_state& s, std::int64_t announced, std::int64_t pushed,
                   std::uint32_t generation);

// User thread. The start of a take; `announced` and `pushed` are the running
// counts when the audio thread started it. A take still unfinalised is
// finalised first.
void start_take(const std::shared_ptr<recording_processor_state>& s,
                audio::communicator::user_context user, std::int64_t announced, std::int64_t pushed,
                std::uint32_t generation);
void finalize_recording(const std::shared_ptr<recording_processor_state>& s,
                        audio::communicator::user_context user);
// Hands waiting saves to the async thread; those that still find no room wait.
void send_pending_saves(recording_processor_state& s, audio::communicator::user_context user);
// Async thread: hands the finished audio to the cache as one block a channel
// (without the memory for that copy the cache keeps the growing buffer it
// has) and writes the file, streamed from the chunks the take was recorded
// into. Returns what the host must hear when the file could not be written
// (the audio stays in the cache, for the document's next save to write),
// empty when it was.
std::string save_recording(const recording_save& save, const recording_context& context) noexcept;

// User thread. The per-chunk bookkeeping of files and regions; the finaliser
// calls it with no frames to close every region.
void update_recordings(recording_processor_state& s, bool continuous, audio::frames_t frames,
                       double start);

class recording_processor : public audio::processor<recording_processor_state, audio::committer>
{
public:
    using context_type = recording_context;

    recording_processor(audio::engine& e, const playhead_processor& playhead, context_type context,
                        store::reader<model::arrangement> arrangement,
                        store::reader<persist::set<util::uuid_for<model::track>>> armed_tracks,
                        store::reader<std::string> document_path,
                        store::reader<model::recording_settings> settings);
    recording_processor(const recording_processor&) = delete;
    recording_processor& operator=(const recording_processor&) = delete;
    // A take stopped with stop_recording() is finished and written before
    // this returns, as is every finished take whose write was not handed
    // over yet. A take still recording is not saved; the empty files
    // reserved for it go.
    ~recording_processor() override;

    void record();
    void stop_recording();
    // What the last record() or stop_recording() asked for, before any commit
    // has published it.
    bool requested() const noexcept { return requested_; }

    // Publishes the state; recorded frames the full rings lost since the last
    // commit are told to the engine's error callback, once, with their count.
    void commit() override;

    store::reader<persist::array<model::recording_region>> recording_regions() const
    {
        return regions;
    }

    store::state<bool, store::transactional_tag> recording{false};

private:
    void close_take();

    store::state<persist::array<model::recording_region>, store::transactional_tag> regions{
        persist::array<model::recording_region>{}};
    bool requested_ = false;
    // Of the state's dropped_frames, those the host has heard of.
    std::int64_t reported_dropped_ = 0;
    // The state's owner token; last, so it expires first.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

} // namespace osr::playback
