#pragma once

#include "osr/dsp/parameter_descriptor.hpp"

#include <cstdint>
#include <unordered_map>

namespace osr::model::device {

enum class eq_param_id : std::int32_t;

namespace eq_params {

// The equaliser's parameters: Hz for frequencies, dB for gains, plain
// numbers for Q and order; switches are on above 0.
extern const std::unordered_map<eq_param_id, parameter_descriptor> parameters;

// The descriptor of an id (by index, for the audio thread); nullptr for an
// id outside the enumeration.
const parameter_descriptor* find_descriptor(eq_param_id id) noexcept;

} // namespace eq_params
} // namespace osr::model::device
