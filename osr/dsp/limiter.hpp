/*
 * Ties the limiter's state, device model and parameter table into one traits type, from which the
 * generic device_processor is built.
 */
#pragma once

#include "osr/dsp/device_processor.hpp"
#include "osr/dsp/limiter_state.hpp"
#include "osr/dsp/parameter_descriptor.hpp"
#include "osr/model/arrangement/devices.hpp"

#include <unordered_map>

namespace osr::dsp::limiter {

struct processor_traits
{
    using state = processor_state;
    using device = model::device::limiter;
    static const std::unordered_map<model::device::limiter_param_id, model::device::parameter_descriptor>&
    parameters();
};

// The master limiter's user side (see device_processor).
using processor = detail::device_processor<processor_traits>;

} // namespace osr::dsp::limiter

namespace osr::dsp::detail {
// Spares including files an implicit instantiation; they link against the explicit one in
// limiter.cpp.
extern template class device_processor<limiter::processor_traits>;
} // namespace osr::dsp::detail
