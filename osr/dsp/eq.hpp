#pragma once

#include "osr/audio/processor.hpp"
#include "osr/dsp/eq_state.hpp"
#include "osr/dsp/param_bindings.hpp"
#include "osr/model/arrangement/devices.hpp"
#include "osr/store/reader.hpp"

#include <memory>
#include <vector>

namespace osr::dsp::eq {

// The master equaliser's user side: registers its real-time state as an
// engine effect and sends every change of the model's parameter values to
// it. Lives on the user thread.
class processor : public audio::processor_base
{
public:
    processor(audio::engine& e, store::reader<model::device::equaliser> values);
    processor(processor&& other) noexcept;
    processor& operator=(processor&&) = delete;
    ~processor();

    // Closures sent to the real-time state so far.
    std::size_t sent() const noexcept { return *sent_; }
    // The real-time state, for inspection once the audio side is idle.
    const std::shared_ptr<processor_state>& state() const noexcept { return state_; }

private:
    using object_type = audio::detail::state_object<processor_state>;

    std::shared_ptr<processor_state> state_;
    std::unique_ptr<std::size_t> sent_;
    std::vector<detail::param_binding> bindings_;
};

} // namespace osr::dsp::eq
