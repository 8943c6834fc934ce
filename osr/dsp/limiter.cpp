#include "osr/dsp/limiter.hpp"

#include "osr/dsp/limiter_params.hpp"

namespace osr::dsp::limiter {

processor::processor(audio::engine& e, store::reader<model::device::limiter> values)
    : audio::processor_base{e}, sent_{std::make_unique<std::size_t>(0)}
{
    auto object = std::make_shared<object_type>();
    state_ = std::shared_ptr<processor_state>(object, &object->get());
    e.add_effect_(*this, object);
    bindings_ = detail::bind_parameters(values[&model::device::limiter::values],
                                        model::device::limiter_params::parameters, user(),
                                        state_, sent_.get());
}

processor::processor(processor&& other) noexcept
    : audio::processor_base{std::move(other)}, state_{std::move(other.state_)},
      sent_{std::move(other.sent_)}, bindings_{std::move(other.bindings_)}
{
    if (auto* e = get_engine())
        e->move_effect_(other, *this);
}

processor::~processor()
{
    bindings_.clear();
    if (auto* e = get_engine())
        e->remove_effect_(*this);
}

} // namespace osr::dsp::limiter
