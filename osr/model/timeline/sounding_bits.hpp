#pragma once

#include <cstddef>
#include <cstdint>

namespace osr::model::detail {

// Bit i set where probabilities[i] > uniform_draw_of(outputs[i], 100), for i
// below n (at most 32): which ungrouped regions of a draw sound, their
// outputs taken before. Four at a time where the processor allows, with the
// same results.
std::uint32_t sounding_bits(const std::uint32_t* outputs, const float* probabilities,
                            std::size_t n);

} // namespace osr::model::detail
