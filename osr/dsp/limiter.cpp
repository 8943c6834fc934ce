/*
 * Supplies the limiter's parameter table and instantiates its device processor here, where the
 * header with the template's implementation is included.
 */
#include "osr/dsp/limiter.hpp"

#include "osr/dsp/device_processor_impl.hpp"
#include "osr/dsp/limiter_params.hpp"

namespace osr::dsp::limiter {

const std::unordered_map<model::device::limiter_param_id, model::device::parameter_descriptor>&
processor_traits::parameters()
{
    return model::device::limiter_params::parameters;
}

} // namespace osr::dsp::limiter

namespace osr::dsp::detail {
template class device_processor<limiter::processor_traits>;
} // namespace osr::dsp::detail
