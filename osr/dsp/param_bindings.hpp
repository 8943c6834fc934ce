#pragma once

// The user side of a master device: one reader per parameter of the device's
// values map (the map's value, or the descriptor's default when it has none),
// whose watcher sends each new value to the real-time state as a closure.

#include "osr/audio/communicator.hpp"
#include "osr/dsp/parameter_descriptor.hpp"
#include "osr/persist/map.hpp"
#include "osr/store/lenses.hpp"
#include "osr/store/reader.hpp"

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

namespace osr::dsp::detail {

struct param_binding
{
    store::reader<double> value;
    store::connection watch;
};

// Builds the bindings, sending every current value once. `sent` counts the
// closures sent, for diagnostics; it must outlive the bindings.
template <class Id, class State>
std::vector<param_binding>
bind_parameters(const store::reader<persist::map<Id, double>>& values,
                const std::unordered_map<Id, model::device::parameter_descriptor>& table,
                audio::communicator::user_context user, std::shared_ptr<State> state,
                std::size_t* sent)
{
    std::vector<param_binding> bindings;
    bindings.reserve(table.size());
    for (const auto& [id, descriptor] : table) {
        auto reader = values.zoom(store::lenses::at_or(id, descriptor.default_value));
        auto send = [user, state, id = id, sent](double v) {
            user.send_rt([state, id, v](audio::communicator::rt_context) {
                state->set_parameter(id, v);
            });
            ++*sent;
        };
        send(reader.get());
        auto watch = reader.watch(send);
        bindings.push_back(param_binding{std::move(reader), std::move(watch)});
    }
    return bindings;
}

} // namespace osr::dsp::detail
