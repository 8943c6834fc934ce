/*
 * Power-of-two helpers, decibel conversion, and a pair that maps a 0..1 position to a value in an
 * evenly spaced table and back by linear interpolation.
 */
#include "osr/util/math.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace osr::util {

bool is_power_of_two(unsigned int a)
{
    return a != 0 && (a & (a - 1)) == 0;
}

unsigned int nearest_power_of_two(unsigned int a)
{
    if (a <= 1) {
        return 1;
    }
    const std::uint64_t d = std::bit_floor(a);
    // A tie goes down: 6 is 2 away from both 4 and 8 and gives 4.
    const std::uint64_t c = 2 * d;
    // Computed in 64 bits; the result wraps to 32 bits (2^32 -> 0).
    return static_cast<unsigned int>(c - a < a - d ? c : d);
}

double to_db(double x)
{
    return 20.0 * std::log10(x);
}

double from_db(double x)
{
    return std::pow(10.0, x / 20.0);
}

double scale_value(double x, const double* table, std::size_t n)
{
    // NaN would become an index; it counts as the start of the scale.
    x = std::isnan(x) ? 0.0 : std::clamp(x, 0.0, 1.0);
    const double p = static_cast<double>(n - 1) * x;
    const double fi = std::floor(p);
    const auto i = static_cast<std::size_t>(fi);
    // At x = 1 the index is n - 1, which has no right neighbour to blend with.
    if (i < n - 1) {
        const double f = p - fi;
        return (1.0 - f) * table[i] + f * table[i + 1];
    }
    return table[n - 1];
}

double scale_value_inv(double y, const double* table, std::size_t n)
{
    // Needs an ascending table. With {0, 10, 40} and y = 25, pos is 2, i is 1 and seg is 0.5,
    // giving 0.75. A y below table[0] is extrapolated to a negative position.
    const double* it = std::lower_bound(table, table + n, y);
    const auto pos = static_cast<std::size_t>(it - table);
    const std::size_t i = pos == 0 ? 0 : pos - 1;
    if (i >= n - 1) {
        return 1.0;
    }
    const double seg = (y - table[i]) / (table[i + 1] - table[i]);
    return (static_cast<double>(i) + seg) / static_cast<double>(n - 1);
}

} // namespace osr::util
