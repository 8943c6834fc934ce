/*
 * Fits the generic device processor to the equaliser by naming its real-time state, its model
 * record and its parameter table.
 */
#pragma once

#include "osr/dsp/device_processor.hpp"
#include "osr/dsp/eq_state.hpp"
#include "osr/dsp/parameter_descriptor.hpp"
#include "osr/model/arrangement/devices.hpp"

#include <unordered_map>

namespace osr::dsp::eq {

struct processor_traits
{
    using state = processor_state;
    using device = model::device::equaliser;
    static const std::unordered_map<model::device::eq_param_id, model::device::parameter_descriptor>&
    parameters();
};

// The master equaliser's user side (see device_processor).
using processor = detail::device_processor<processor_traits>;

} // namespace osr::dsp::eq

namespace osr::dsp::detail {
// Keeps including files from instantiating the members themselves; the definitions come from
// eq.cpp.
extern template class device_processor<eq::processor_traits>;
} // namespace osr::dsp::detail
