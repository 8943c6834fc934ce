/*
 * Supplies the equaliser's parameter table to the generic device processor and holds that
 * processor's explicit instantiation, which the header declares extern.
 */
#include "osr/dsp/eq.hpp"

#include "osr/dsp/device_processor_impl.hpp"
#include "osr/dsp/eq_params.hpp"

namespace osr::dsp::eq {

const std::unordered_map<model::device::eq_param_id, model::device::parameter_descriptor>&
processor_traits::parameters()
{
    return model::device::eq_params::parameters;
}

} // namespace osr::dsp::eq

namespace osr::dsp::detail {
template class device_processor<eq::processor_traits>;
} // namespace osr::dsp::detail
