#pragma once

// The master chain's equaliser and limiter as effects of the engine, following
// their model values. They run after the master processor.

#include "osr/audio/processor.hpp"
#include "osr/dsp/eq_state.hpp"
#include "osr/dsp/limiter_state.hpp"
#include "osr/model/arrangement/devices.hpp"
#include "osr/store/reader.hpp"

namespace osr::playback {

class eq_device : public audio::processor<dsp::eq::processor_state, audio::effect>
{
public:
    eq_device(audio::engine& e, store::reader<model::device::equaliser> params);
    eq_device(const eq_device&) = delete;
    eq_device& operator=(const eq_device&) = delete;

private:
    store::reader<model::device::equaliser> params_;
    store::connection watch_;
};

class limiter_device : public audio::processor<dsp::limiter::processor_state, audio::effect>
{
public:
    limiter_device(audio::engine& e, store::reader<model::device::limiter> params);
    limiter_device(const limiter_device&) = delete;
    limiter_device& operator=(const limiter_device&) = delete;

private:
    store::reader<model::device::limiter> params_;
    store::connection watch_;
};

} // namespace osr::playback
