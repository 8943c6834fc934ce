#pragma once

// The processor model. A processor object lives on the user thread and
// reacts to the model; its real-time state lives in the engine's lists and
// runs once per block. The two halves share nothing directly: closures cross
// through the engine's queues, and commit() publishes what the state measured.

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "osr/audio/engine.hpp"
#include "osr/audio/state.hpp"

namespace osr::audio {

// Publishes what a real-time state measured; the engine calls commit() on the
// user thread at the end of every engine::commit.
class committer
{
public:
    virtual ~committer() = default;
    virtual void commit() = 0;
};

// A committer's side of a clip flag that the audio thread sets: take()
// reports whether the audio clipped during the host's current turn
// (engine::host_commits), so that the commits between the blocks of one
// step pass a clip on to the step's last commit instead of clearing it.
// User thread only.
class clip_report
{
public:
    bool take(std::atomic<bool>& clipped, const engine& e) noexcept
    {
        return take(clipped.exchange(false), e);
    }
    // The same for a flag the committer has taken itself.
    bool take(bool clipped, const engine& e) noexcept
    {
        if (e.host_commits() != turn_) {
            turn_ = e.host_commits();
            held_ = false;
        }
        held_ = clipped || held_;
        return held_;
    }

private:
    std::uint64_t turn_ = 0;
    bool held_ = false;
};

// Tag: the state is registered as an effect and runs in place on the mixed
// output after all sources.
class effect
{
};

// The engine a processor belongs to. A moved-from processor has none and
// registers nothing.
class processor_base
{
public:
    explicit processor_base(engine& e) noexcept : engine_{&e} {}
    processor_base(processor_base&& other) noexcept : engine_{std::exchange(other.engine_, nullptr)}
    {
    }
    processor_base(const processor_base&) = delete;
    processor_base& operator=(const processor_base&) = delete;
    processor_base& operator=(processor_base&&) = delete;
    ~processor_base() = default;

    engine* get_engine() const noexcept { return engine_; }
    communicator::rt_context rt() const noexcept { return engine_->rt(); }
    communicator::user_context user() const noexcept { return engine_->user(); }
    communicator::async_context async() const noexcept { return engine_->async(); }

private:
    engine* engine_;
};

// Base of processors: processor<State, committer> publishes measurements
// through commit(); processor<State, committer, effect> is an effect that
// does; processor<State, effect> and processor<State> publish nothing.
// The state is built in place from the constructor's extra arguments.
template <class State, class... Tags> class processor : public Tags..., public processor_base
{
    static constexpr bool is_committer = (std::is_same_v<Tags, committer> || ...);
    static constexpr bool is_effect = (std::is_same_v<Tags, effect> || ...);
    static_assert(((std::is_same_v<Tags, committer> || std::is_same_v<Tags, effect>)&&...),
                  "processor tags are committer and effect");

public:
    using state_type = State;
    using object_type = detail::state_object<State>;

    template <class... Args>
    explicit processor(engine& e, Args&&... args)
        : processor_base{e}, object_{std::make_shared<object_type>(std::forward<Args>(args)...)}
    {
        if constexpr (is_effect)
            e.add_effect_(*this, object_);
        else
            e.add_(*this, object_);
        if constexpr (is_committer)
            e.add_committer_(*this, *this);
    }

    // The engine's maps follow the object to its new address; the real-time
    // side is unaffected.
    processor(processor&& other) noexcept
        : processor_base{std::move(other)}, object_{std::move(other.object_)}
    {
        if (auto* e = get_engine()) {
            if constexpr (is_effect)
                e->move_effect_(other, *this);
            else
                e->move_(other, *this);
            if constexpr (is_committer)
                e->move_committer_(other, *this, *this);
        }
    }
    processor& operator=(processor&&) = delete;

    // Unregisters (a failure ends the program: the destructor is noexcept);
    // the state lives on while a list or a queued closure holds it.
    ~processor()
    {
        if (auto* e = get_engine()) {
            if constexpr (is_committer)
                e->remove_committer_(*this);
            if constexpr (is_effect)
                e->remove_effect_(*this);
            else
                e->remove_(*this);
        }
    }

    // A shared reference to the real-time state, for closures and for other
    // processors' states; the user side must not touch it directly.
    std::shared_ptr<State> state() const { return {object_, &object_->get()}; }
    const std::shared_ptr<object_type>& state_object() const noexcept { return object_; }

private:
    std::shared_ptr<object_type> object_;
};

} // namespace osr::audio
