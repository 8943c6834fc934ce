// Sensors: readers whose value is pulled from a function at every commit.
//
//   osr::store::sensor<double> position{[&] { return rt_state->published.load(); }};
//   osr::store::commit(position);          // calls the function; notifies when the value changed
//   osr::store::commit(status, position);  // joint commit with states
//
// The function is called once when the sensor is made.
#pragma once

#include "osr/store/reader.hpp"

#include <functional>

namespace osr::store {

template <class T> class sensor : public reader<T>
{
public:
    sensor() = default;

    template <class F>
    requires std::is_invocable_r_v<T, F&>
    explicit sensor(F fn)
        : sensor{std::make_shared<detail::sensor_node<T>>(std::function<T()>(std::move(fn)))}
    {
    }

    detail::node_base* root() const noexcept { return root_.get(); }

private:
    explicit sensor(std::shared_ptr<detail::sensor_node<T>> node) : reader<T>{node}, root_{node} {}

    std::shared_ptr<detail::sensor_node<T>> root_;
};

template <class F> sensor(F) -> sensor<std::decay_t<std::invoke_result_t<F&>>>;

template <class F> auto make_sensor(F fn)
{
    return sensor<std::decay_t<std::invoke_result_t<F&>>>{std::move(fn)};
}

} // namespace osr::store
