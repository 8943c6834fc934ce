#pragma once

#include <cstddef>

namespace osr::util {

bool is_power_of_two(unsigned int a);
// The nearer of the two powers of two around a, the lower one on a tie;
// 0 and 1 give 1, inputs above 3221225472 wrap to 0.
unsigned int nearest_power_of_two(unsigned int a);

double to_db(double x);   // 20 × log10(x)
double from_db(double x); // 10^(x / 20)

// Piecewise-linear mapping of [0, 1] onto a breakpoint table (n >= 1); NaN
// maps like 0.
double scale_value(double x, const double* table, std::size_t n);
// Its inverse over an ascending table (n >= 2); below the first point the
// first segment is extended, above the last point the result is 1.
double scale_value_inv(double y, const double* table, std::size_t n);

} // namespace osr::util
