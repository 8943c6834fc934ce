/*
 * Ties a device's real-time state and parameter bindings to its registration with the engine,
 * through construction, move and destruction.
 */
#pragma once

// Member definitions of device_processor, for the one source file of each
// device that instantiates it.

#include "osr/audio/engine.hpp"
#include "osr/dsp/device_processor.hpp"

namespace osr::dsp::detail {

template <class Traits>
device_processor<Traits>::device_processor(audio::engine& e, store::reader<device_type> values)
    : audio::processor_base{e}, sent_{std::make_unique<std::size_t>(0)}
{
    auto object = std::make_shared<object_type>();
    // Shares ownership with object but points at the State inside it.
    state_ = std::shared_ptr<state_type>(object, &object->get());
    e.add_effect_(*this, object);
    // The counter lives on the heap, so the address given here stays valid when the processor is
    // moved.
    bindings_ = bind_parameters(values[&device_type::values], Traits::parameters(), user(),
                                state_, sent_.get());
}

template <class Traits>
device_processor<Traits>::device_processor(device_processor&& other) noexcept
    : audio::processor_base{std::move(other)}, state_{std::move(other.state_)},
      sent_{std::move(other.sent_)}, bindings_{std::move(other.bindings_)}
{
    if (auto* e = get_engine())
        e->move_effect_(other, *this);
}

template <class Traits>
device_processor<Traits>::~device_processor()
{
    // Drops the bindings first, so that no parameter change is still sent for an effect being
    // removed.
    bindings_.clear();
    if (auto* e = get_engine())
        e->remove_effect_(*this);
}

} // namespace osr::dsp::detail
