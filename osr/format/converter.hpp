#pragma once

namespace osr::format {

// Conversion of a value between format versions, or between the current
// format and the model: one specialisation per (target, source) pair, each
// with a static `apply`.
template <class To, class From> struct converter;

} // namespace osr::format
