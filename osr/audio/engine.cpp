#include "osr/audio/engine.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "osr/audio/buffer_ops.hpp"
#include "osr/audio/processor.hpp"
#include "osr/util/log.hpp"

namespace osr::audio {

namespace {

using rt_context = communicator::rt_context;
using user_context = communicator::user_context;
using async_context = communicator::async_context;

// Carries a replaced list to the async context, where it is released.
struct release_list
{
    engine::state_list list;
    void operator()(async_context) {}
};

// An error report from the audio thread. The text travels inline so that
// reporting allocates nothing there; longer texts are cut.
struct error_report
{
    static constexpr std::size_t capacity = 255;

    engine::error_callback* on_error;
    error_type type;
    std::size_t size;
    std::array<char, capacity> text;

    void operator()(user_context) const { (*on_error)(type, std::string(text.data(), size)); }
};

// Hand-overs settled by one commit of an engine without an audio thread; a
// chain of requests longer than this goes on at the next commit.
constexpr int max_settle_rounds = 16;

} // namespace

engine::engine(io_interface& io, store::reader<settings> requested, error_callback on_error)
    : io_{io},
      requested_{std::move(requested)}, on_error_{std::move(on_error)}, realtime_{io.is_realtime()}
{
    if (realtime_)
        worker_ = std::thread{[this] { work(); }};
    watch_ = requested_.watch([this] {
        if (!handle_)
            return;
        util::logger()->info("settings changed, restarting audio engine...");
        handle_.reset();
        // Thrown out of the watch, a failure would also stop the watchers
        // after this one: it goes to the error callback, and the engine
        // stays stopped.
        try {
            start();
        } catch (const std::invalid_argument& e) {
            util::logger()->error("audio engine restart: {}", e.what());
            on_error_(error_type::config, e.what());
        } catch (const std::exception& e) {
            util::logger()->error("audio engine restart: {}", e.what());
            on_error_(error_type::system, e.what());
        }
    });
}

engine::~engine()
{
    stop_.exchange(true);
    if (worker_.joinable())
        worker_.join();
    // Nothing the audio callback reads may go before the stream.
    handle_.reset();
    watch_.disconnect();
    // What the async side was still owed (a finished take's write) runs now
    // rather than going with the queues, and what it reports reaches the
    // error callback. A batch the worker left published is taken first, so
    // that the one the last callbacks wrote after it can follow.
    try {
        comm_.process_async();
        comm_.publish_rt();
        comm_.process_async();
        comm_.process_user();
    } catch (const std::exception& e) {
        util::logger()->error("audio engine: work left at its end failed: {}", e.what());
    } catch (...) {
        util::logger()->error("audio engine: work left at its end failed");
    }
}

void engine::start()
{
    if (handle_)
        throw std::runtime_error{"engine already started"};
    settings s = requested_.get();
    check_stream_settings(s);
    commit();
    auto starter = std::this_thread::get_id();
    handle_ = io_.start(
        std::move(s), [this](settings reported) { on_prepare(reported); },
        [this](frames_t frames, float** out, float** in) { on_process(frames, out, in); },
        [this, starter](error_type type, const std::string& text) {
            if (type != error_type::clear)
                step_failed_ = true;
            if (std::this_thread::get_id() == starter)
                on_error_(type, text);
            else
                on_error(type, text);
        });
}

void engine::stop()
{
    handle_.reset();
    // No callback runs now: hand over what the last one left for the async
    // side (an error report, a replaced list).
    comm_.publish_rt();
}

bool engine::running() const
{
    return handle_ && handle_->running();
}

void engine::step(frames_t frames)
{
    if (!handle_)
        throw std::runtime_error{"engine not started"};
    // Block by block, each between two commits, as steps of one block would
    // be: what the user side answers between the blocks (the timeline's
    // extensions, the players' closures) reaches the next block whatever the
    // step's length, and the async work runs between the blocks, never
    // inside one. An error reported during a block ends the step.
    const auto block = settings_.buffer_size > 0 ? settings_.buffer_size : frames.value;
    step_failed_ = false;
    ++host_commits_;
    std::int64_t done = 0;
    do {
        commit_round();
        // A block ends early where a source needs the user side's answer to
        // what it asks in that block (a dynamic loop's second wrap needs the
        // choices drawn for its first): the next block starts there, after
        // the commits that answer it.
        // The real-time side's list is this thread's only without an audio
        // thread; a real-time back-end refuses the step below.
        std::int64_t limit = block;
        if (!realtime_)
            for (const auto& s : sources_rt_)
                limit = std::min(limit, s->block_limit(settings_));
        const auto n = std::min(std::max<std::int64_t>(limit, 1), frames.value - done);
        if (n > 0) {
            handle_->step(n);
            if (!realtime_)
                comm_.process_async();
        }
        commit_round();
        done += std::max<std::int64_t>(n, 0);
    } while (done < frames.value && !step_failed_);
}

void engine::commit()
{
    ++host_commits_;
    commit_round();
}

void engine::commit_round()
{
    if (!realtime_)
        comm_.process_async();
    if (sources_edit_ != sources_committed_) {
        sources_committed_ = sources_edit_;
        send_list(sources_edit_, false);
    }
    if (effects_edit_ != effects_committed_) {
        effects_committed_ = effects_edit_;
        send_list(effects_edit_, true);
    }
    comm_.process_user();
    if (handle_ && !realtime_) {
        // No audio thread runs between the blocks of this back-end: what the
        // user side sent is taken here, as the next block would take it
        // first, and what that asks of the user side is answered at once,
        // round after round, so that the next block finds it all done.
        for (int round = 0; round < max_settle_rounds && comm_.user_batch_published(); ++round) {
            handle_->run_realtime([this] { comm_.process_rt(); });
            comm_.process_async();
            comm_.process_user();
        }
    } else if (handle_ && !handle_->running()) {
        // A started engine whose stream is not running gets no callbacks:
        // take the published batch here, as a block would, so that the
        // queue does not grow for as long as the stream stays down.
        comm_.process_rt();
    } else if (!handle_) {
        comm_.publish_rt(); // what the last callback before a stop left
    }
    // A committer may register or unregister processors: walk a snapshot.
    // One that fails is logged and the others still publish.
    auto committers = committers_;
    for (const auto& [p, c] : committers) {
        try {
            c->commit();
        } catch (const std::exception& e) {
            util::logger()->error("audio engine: a processor's commit failed: {}", e.what());
        }
    }
}

void engine::send_list(state_list list, bool effects)
{
    struct exchange
    {
        engine* e;
        state_list list;
        bool effects;

        void operator()(rt_context rt)
        {
            std::swap(effects ? e->effects_rt_ : e->sources_rt_, list);
            // When the async queue is full the old list stays in this
            // closure, which the user side destroys with its drained half.
            rt.emplace_async<release_list>(std::move(list));
        }
    };
    comm_.user().send_rt(exchange{this, std::move(list), effects});
}

void engine::on_prepare(const settings& s)
{
    // A back-end that reports sizes it was not asked for gets silence rather
    // than blocks written past the scratch block.
    prepared_ = valid_stream_settings(s);
    if (!prepared_) {
        util::logger()->error("audio back-end reported unusable settings: {}", to_json(s));
        on_error_(error_type::config, "audio back-end reported unusable settings");
        return;
    }
    for (const auto& [p, st] : states_)
        st->prepare(st, s);
    settings_ = s;
    time_ = 0;
    auto channels = static_cast<std::size_t>(std::max(0, s.channels));
    auto size = static_cast<std::size_t>(std::max<std::int64_t>(0, s.buffer_size));
    scratch_.assign(channels * size, 0.f);
    scratch_ptrs_.resize(channels);
    for (std::size_t c = 0; c < channels; ++c)
        scratch_ptrs_[c] = scratch_.data() + c * size;
    out_parts_.resize(channels);
    in_parts_.resize(static_cast<std::size_t>(std::max(0, s.in_channels)));
}

void engine::on_process(frames_t frames, float** out, float** in)
{
    if (!prepared_)
        return;
    auto max_block = settings_.buffer_size;
    if (frames.value <= max_block || max_block <= 0) {
        process_block(frames, out, in);
        return;
    }
    // Longer than the scratch block: render it in parts.
    for (std::int64_t done = 0; done < frames.value; done += max_block) {
        for (std::size_t c = 0; c < out_parts_.size(); ++c)
            out_parts_[c] = out[c] + done;
        if (in)
            for (std::size_t c = 0; c < in_parts_.size(); ++c)
                in_parts_[c] = in[c] + done;
        process_block(std::min(max_block, frames.value - done), out_parts_.data(),
                      in ? in_parts_.data() : nullptr);
    }
}

void engine::process_block(frames_t frames, float** out, float** in)
{
    context ctx{rt(),
                settings_.sample_rate,
                settings_.channels,
                frames,
                out,
                in ? settings_.in_channels : 0,
                in,
                time_};
    if (ctx.channels > 0 && frames.value > 0)
        zero(out, frames, ctx.channels);
    struct block
    {
        engine* e;
        context* ctx;
        float** out;
        void operator()(rt_context) { e->run_block(*ctx, out); }
    };
    // When the queue is full the loss is counted and the block stays silent.
    comm_.rt().send_rt(block{this, &ctx, out});
    comm_.process_rt();
    if (settings_.sample_rate > 0)
        time_ += static_cast<double>(frames.value) / static_cast<double>(settings_.sample_rate);
}

void engine::run_block(context& ctx, float** out)
{
    bool audible = ctx.channels > 0 && ctx.frames.value > 0;
    bool zeroed = false;
    for (const auto& s : sources_rt_) {
        ctx.output = scratch_ptrs_.data();
        if (audible && !zeroed)
            zero(ctx.output, ctx.frames, ctx.channels);
        const bool produced = s->process(s, ctx);
        if (produced && audible)
            mix(ctx.output, out, ctx.frames, ctx.channels);
        zeroed = !produced && s->keeps_silence();
    }
    ctx.output = out;
    for (const auto& s : effects_rt_)
        s->process(s, ctx);
}

void engine::on_error(error_type type, const std::string& text)
{
    error_report report{&on_error_, type, std::min(text.size(), error_report::capacity), {}};
    std::memcpy(report.text.data(), text.data(), report.size);
    // Lost (counted, logged by the async side) when the queue is full. The
    // async side forwards it: the worker, or step() after the block.
    comm_.rt().send_user(report);
    comm_.process_rt();
}

void engine::work()
{
    while (!stop_.load()) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds{1};
        // The closures catch what they throw; this is for the drain's own
        // logging, which may want memory that is not there.
        try {
            comm_.process_async();
        } catch (const std::exception& e) {
            util::logger()->error("audio engine worker: {}", e.what());
        } catch (...) {
        }
        std::this_thread::sleep_until(deadline);
    }
}

void engine::add_(processor_base& p, state_ptr s)
{
    states_ = states_.set(&p, s);
    sources_edit_ = sources_edit_.push_back(s);
    s->prepare(s, settings_);
}

void engine::add_effect_(processor_base& p, state_ptr s)
{
    states_ = states_.set(&p, s);
    effects_edit_ = effects_edit_.push_back(s);
    s->prepare(s, settings_);
}

void engine::move_(processor_base& from, processor_base& to)
{
    auto s = states_.at(&from);
    states_ = states_.erase(&from).set(&to, std::move(s));
}

void engine::move_effect_(processor_base& from, processor_base& to)
{
    move_(from, to);
}

void engine::remove_from(state_list& list, processor_base& p)
{
    const auto& s = states_.at(&p);
    for (auto i = list.size(); i-- > 0;) {
        if (list[i] == s) {
            list = list.erase(i);
            break;
        }
    }
    states_ = states_.erase(&p);
}

void engine::remove_(processor_base& p)
{
    remove_from(sources_edit_, p);
}

void engine::remove_effect_(processor_base& p)
{
    remove_from(effects_edit_, p);
}

void engine::add_committer_(processor_base& p, committer& c)
{
    committers_ = committers_.set(&p, &c);
}

void engine::move_committer_(processor_base& from, processor_base& to, committer& c)
{
    if (!committers_.find(&from))
        return;
    committers_ = committers_.erase(&from).set(&to, &c);
}

void engine::remove_committer_(processor_base& p)
{
    committers_ = committers_.erase(&p);
}

void engine::report_error(error_type type, const std::string& text)
{
    if (on_error_)
        on_error_(type, text);
}

void engine::log_error(error_type type, const std::string& text)
{
    if (type == error_type::clear)
        return;
    util::logger()->warn("audio engine error[{}]: {}", name(type), text);
}

} // namespace osr::audio
