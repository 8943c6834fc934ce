#pragma once

#include "osr/audio/processor.hpp"
#include "osr/dsp/param_bindings.hpp"
#include "osr/store/reader.hpp"

#include <memory>
#include <vector>

namespace osr::dsp::detail {

// The user side of a master device: registers its real-time state as an
// engine effect and sends every change of the model's parameter values to
// it. Lives on the user thread. Traits give the real-time `state`, the
// model's `device` record and its `parameters()` table.
template <class Traits>
class device_processor : public audio::processor_base
{
public:
    using state_type = typename Traits::state;
    using device_type = typename Traits::device;

    device_processor(audio::engine& e, store::reader<device_type> values);
    device_processor(device_processor&& other) noexcept;
    device_processor& operator=(device_processor&&) = delete;
    ~device_processor();

    // Closures sent to the real-time state so far.
    std::size_t sent() const noexcept { return *sent_; }
    // The real-time state, for inspection once the audio side is idle.
    const std::shared_ptr<state_type>& state() const noexcept { return state_; }

private:
    using object_type = audio::detail::state_object<state_type>;

    std::shared_ptr<state_type> state_;
    std::unique_ptr<std::size_t> sent_;
    std::vector<param_binding> bindings_;
};

} // namespace osr::dsp::detail
