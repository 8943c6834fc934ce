#pragma once

#include <cmath>
#include <cstdint>

namespace osr::model::device {

// The range of one master-device parameter, as the host's controls show it.
struct parameter_descriptor
{
    double min = 0.0;
    double max = 1.0;
    double default_value = 0.0;
    double log_default = 0.0;
    double log_min = 0.0;
    double log_max = 0.0;
    double default_position = 0.0;
    std::int32_t steps = -1;
    bool logarithmic = false;
    bool discrete = false;
    bool boolean = false;

    bool operator==(const parameter_descriptor&) const = default;
};

// Builders for the three kinds of rows the parameter tables hold.
inline parameter_descriptor make_switch(double default_value)
{
    parameter_descriptor d;
    d.min = 0.0;
    d.max = 1.0;
    d.default_value = default_value;
    d.default_position = default_value;
    d.steps = 2;
    d.discrete = true;
    d.boolean = true;
    return d;
}

inline parameter_descriptor make_linear(double min, double max, double default_value)
{
    parameter_descriptor d;
    d.min = min;
    d.max = max;
    d.default_value = default_value;
    d.default_position = (default_value - min) / (max - min);
    return d;
}

inline parameter_descriptor make_logarithmic(double min, double max, double default_value)
{
    parameter_descriptor d;
    d.min = min;
    d.max = max;
    d.default_value = default_value;
    d.logarithmic = true;
    d.log_default = std::log10(default_value);
    d.log_min = std::log10(min);
    d.log_max = std::log10(max);
    d.default_position = (d.log_default - d.log_min) / (d.log_max - d.log_min);
    return d;
}

inline parameter_descriptor make_choice(double min, double max, double default_value,
                                        std::int32_t steps)
{
    parameter_descriptor d = make_linear(min, max, default_value);
    d.steps = steps;
    d.discrete = true;
    return d;
}

// A value from a document brought into the descriptor's range; a NaN falls
// back to the default, so no later division or logarithm sees it.
inline double clamp_to_range(const parameter_descriptor& d, double v)
{
    if (std::isnan(v))
        return d.default_value;
    return v < d.min ? d.min : (v > d.max ? d.max : v);
}

} // namespace osr::model::device
