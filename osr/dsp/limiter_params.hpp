#pragma once

#include "osr/dsp/parameter_descriptor.hpp"

#include <cstdint>
#include <unordered_map>

namespace osr::model::device {

enum class limiter_param_id : std::int32_t;

namespace limiter_params {

// The limiter's parameters in the units its state takes: dB for gains, ms
// for times, plain factors otherwise; switches are on above 0.
extern const std::unordered_map<limiter_param_id, parameter_descriptor> parameters;

// Two starting points offered to the host; they leave bypass, input gain and
// stereo link as they are.
extern const std::unordered_map<limiter_param_id, double> transient_preset;
extern const std::unordered_map<limiter_param_id, double> smooth_preset;

// The descriptor of an id (by index, for the audio thread); nullptr for an
// id outside the enumeration.
const parameter_descriptor* find_descriptor(limiter_param_id id) noexcept;

} // namespace limiter_params
} // namespace osr::model::device
