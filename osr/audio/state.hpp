#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include "osr/audio/context.hpp"
#include "osr/audio/settings.hpp"

namespace osr::audio::detail {

// The real-time half of a processor, run once per block on the audio thread.
// `self` is the pointer through which the engine holds the state.
class state_iface
{
public:
    virtual ~state_iface() = default;
    // A source whose process, when it reports no audio, leaves a zeroed
    // output as it was: the engine then hands the same zeroed scratch block
    // to the next source without clearing it again.
    bool keeps_silence() const noexcept { return keeps_silence_; }
    // True when it produced audio into ctx.output (ignored for effects).
    virtual bool process(const std::shared_ptr<state_iface>& self, const context& ctx) = 0;
    // Adapts to the settings of a stream about to start; never concurrent
    // with process.
    virtual void prepare(const std::shared_ptr<state_iface>& self, const settings& s) = 0;
    // Back-ends that are not real-time, between blocks: the most frames the
    // next block may hold, for a state that will ask the user side during
    // that block for what a later frame of it needs (a dynamic loop's next
    // choices); no_block_limit when any block will do.
    virtual std::int64_t block_limit(const settings& s) const = 0;

protected:
    explicit state_iface(bool keeps_silence = false) noexcept : keeps_silence_{keeps_silence} {}

private:
    bool keeps_silence_;
};

inline constexpr std::int64_t no_block_limit = std::numeric_limits<std::int64_t>::max();

// True for a State that declares `static constexpr bool keeps_silence = true`.
template <class State> constexpr bool keeps_silence_v = requires
{
    requires State::keeps_silence;
};

namespace adl {

template <class State> bool call_process(const std::shared_ptr<State>& s, const context& ctx)
{
    if constexpr (std::is_void_v<decltype(process(s, ctx))>) {
        process(s, ctx);
        return false;
    } else {
        return static_cast<bool>(process(s, ctx));
    }
}

template <class State> void call_prepare(const std::shared_ptr<State>& s, const settings& st)
{
    prepare(s, st);
}

template <class State> std::int64_t call_block_limit(const State& s, const settings& st)
{
    if constexpr (requires { block_limit(s, st); })
        return block_limit(s, st);
    else
        return no_block_limit;
}

} // namespace adl

// Holds a State inline and forwards to the free functions
//   process(const std::shared_ptr<State>&, const context&) -> bool or void
//   prepare(const std::shared_ptr<State>&, const settings&)
// found in State's namespace, and the optional
//   block_limit(const State&, const settings&) -> std::int64_t
// (without one any block will do); a process returning nothing reports no
// audio.
template <class State> class state_object final : public state_iface
{
public:
    // An aggregate State may be given its leading members only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    template <class... Args>
    explicit state_object(Args&&... args)
        : state_iface{keeps_silence_v<State>}, state_(std::forward<Args>(args)...)
    {
    }
#pragma GCC diagnostic pop

    bool process(const std::shared_ptr<state_iface>& self, const context& ctx) override
    {
        return adl::call_process(std::shared_ptr<State>{self, &state_}, ctx);
    }

    void prepare(const std::shared_ptr<state_iface>& self, const settings& s) override
    {
        adl::call_prepare(std::shared_ptr<State>{self, &state_}, s);
    }

    std::int64_t block_limit(const settings& s) const override
    {
        return adl::call_block_limit(state_, s);
    }

    State& get() noexcept
    {
        return state_;
    }
    const State& get() const noexcept
    {
        return state_;
    }

private:
    State state_;
};

} // namespace osr::audio::detail
