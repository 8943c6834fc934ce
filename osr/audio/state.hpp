#pragma once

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

protected:
    explicit state_iface(bool keeps_silence = false) noexcept : keeps_silence_{keeps_silence} {}

private:
    bool keeps_silence_;
};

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

} // namespace adl

// Holds a State inline and forwards to the free functions
//   process(const std::shared_ptr<State>&, const context&) -> bool or void
//   prepare(const std::shared_ptr<State>&, const settings&)
// found in State's namespace; a process returning nothing reports no audio.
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
