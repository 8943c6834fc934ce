#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "osr/audio/communicator.hpp"
#include "osr/audio/frames.hpp"
#include "osr/audio/io_interface.hpp"
#include "osr/audio/settings.hpp"
#include "osr/audio/state.hpp"
#include "osr/persist/flex_vector.hpp"
#include "osr/persist/map.hpp"
#include "osr/store/reader.hpp"

namespace osr::audio {

class processor_base;
class committer;

// Runs the registered real-time states on a device back-end: per block every
// source renders into a zeroed scratch block that is summed into the device
// output, then every effect works in place on that output. Registration
// changes only the user side's lists; the audio thread sees them after the
// next commit().
//
// The user thread is the one that builds the engine, calls commit(), start(),
// stop() and step(), and builds, calls and destroys the players on it (their
// processors register here, user thread only). Players go before the engine:
// they keep a reference to it and unregister from it when destroyed. What the
// user side changes reaches the audio thread with the next commit(): with an
// offline back-end step() commits first, so a change made between steps
// sounds from the first block of the next step; with a real-time back-end,
// from the first callback after the host's commit().
class engine
{
public:
    using error_callback = std::function<void(error_type, const std::string&)>;
    using state_ptr = std::shared_ptr<detail::state_iface>;
    using state_list = persist::flex_vector<state_ptr>;

    // Does not open the device. A real-time back-end gets a worker thread
    // that runs the async context every millisecond.
    engine(io_interface& io, store::reader<settings> requested, error_callback on_error);
    ~engine();
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;

    // Commits, then opens a stream with the reader's current settings.
    // Throws "engine already started", std::invalid_argument for settings
    // outside the stream bounds (checked first, before anything is sized);
    // the back-end's exceptions pass through. A restart by a settings change
    // reports the same failures to the error callback instead.
    void start();
    // Closes the stream; nothing when stopped.
    void stop();
    bool running() const;
    // Back-ends that are not real-time: renders `frames` block by block,
    // each block between two commits (the async work runs after each block),
    // so that one step of any length renders what steps of one block render;
    // a block ends early where a source's block_limit asks it to (a dynamic
    // loop wraps a second time). The whole step is one host commit
    // (host_commits()). Throws "engine not started".
    void step(frames_t frames);
    // User thread: hands new lists to the audio thread, runs the closures
    // forwarded to the user side, publishes the user side's closures, then
    // lets every committer publish. With a back-end that is not real-time,
    // which has no audio thread, it also runs what it published on the
    // real-time side at once and answers what that asks of the user side
    // (a player's extension request), so that the next block finds it done.
    void commit();
    // The host's turns: one per commit() and one per step(), however many
    // blocks the step renders. What a committer reports as "since the last
    // report" (a meter's clip) covers one turn, so that a host that reads
    // after each step sees what any block of the step measured.
    std::uint64_t host_commits() const noexcept { return host_commits_; }

    // Registration, user thread only.
    void add_(processor_base& p, state_ptr s);
    void add_effect_(processor_base& p, state_ptr s);
    void move_(processor_base& from, processor_base& to);
    void move_effect_(processor_base& from, processor_base& to);
    void remove_(processor_base& p);
    void remove_effect_(processor_base& p);
    void add_committer_(processor_base& p, committer& c);
    void move_committer_(processor_base& from, processor_base& to, committer& c);
    void remove_committer_(processor_base& p);

    // Logs a report at warn level ("clear" logs nothing).
    static void log_error(error_type type, const std::string& text);
    // User thread: hands a report to the error callback, as the engine's own
    // failures are; for processors whose work off the audio thread lost the
    // user's data (a take not written, recorded frames dropped).
    void report_error(error_type type, const std::string& text);

    communicator::rt_context rt() noexcept { return comm_.rt(); }
    communicator::user_context user() noexcept { return comm_.user(); }
    communicator::async_context async() noexcept { return comm_.async(); }
    communicator& comm() noexcept { return comm_; }

    // The settings in use: the requested ones until a stream is prepared,
    // then those the back-end reported.
    const settings& current_settings() const noexcept { return settings_; }
    // False for the offline and scripted back-ends, which run on the
    // caller's thread through step().
    bool realtime() const noexcept { return realtime_; }
    // Engine time in seconds; belongs to the audio thread while a stream runs.
    double time() const noexcept { return time_; }
    // The registered states, as edited on the user side.
    const state_list& sources() const noexcept { return sources_edit_; }
    const state_list& effects() const noexcept { return effects_edit_; }
    std::size_t registered() const noexcept { return states_.size(); }
    std::size_t registered_committers() const noexcept { return committers_.size(); }

private:
    using key = const processor_base*;

    void commit_round();
    void on_prepare(const settings& s);
    void on_process(frames_t frames, float** out, float** in);
    void process_block(frames_t frames, float** out, float** in);
    void run_block(context& ctx, float** out);
    void on_error(error_type type, const std::string& text);
    void send_list(state_list list, bool effects);
    void remove_from(state_list& list, processor_base& p);
    void work();

    communicator comm_; // first: a context handle reaches the engine through it
    io_interface& io_;
    store::reader<settings> requested_;
    settings settings_;
    error_callback on_error_;
    persist::map<key, state_ptr> states_;
    persist::map<key, committer*> committers_;
    state_list sources_edit_, sources_committed_, sources_rt_;
    state_list effects_edit_, effects_committed_, effects_rt_;
    double time_ = 0;
    std::uint64_t host_commits_ = 0;
    std::vector<float> scratch_;
    std::vector<float*> scratch_ptrs_;
    // Offset views of a block longer than buffer_size, which is rendered in parts.
    std::vector<float*> out_parts_, in_parts_;
    std::thread::id start_thread_;
    bool realtime_;
    bool prepared_ = false; // the last prepare reported usable sizes
    std::atomic<bool> step_failed_{false};
    std::atomic<bool> stop_{false};
    std::thread worker_;
    std::unique_ptr<io_interface::handle_impl> handle_;
    store::connection watch_;
};

} // namespace osr::audio
