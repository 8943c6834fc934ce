/*
 * Keeps the equaliser and limiter states in step with their model values. Each constructor
 * installs the current values directly, then watches the reader and sends later ones to the audio
 * thread, which runs the same install there. An update rewrites every parameter that has a
 * descriptor, not just the changed ones.
 */
#include "osr/playback/master_chain.hpp"

#include "osr/dsp/eq_params.hpp"
#include "osr/dsp/limiter_params.hpp"

namespace osr::playback {

using rt_context = audio::communicator::rt_context;

namespace {

// Every parameter: the model's value where it set one, else the default.
template <class Id, class Values, class Find, class Apply>
void apply_all(std::size_t count, const Values& values, Find find, Apply apply)
{
    for (std::size_t i = 0; i < count; ++i) {
        // Ids are the numbers 0 to count - 1, so the enumerators must run from zero without gaps.
        const auto id = static_cast<Id>(i);
        const auto* d = find(id);
        if (!d)
            continue;
        const double* v = values.find(id);
        // Writing the default too makes a value removed from the model fall back, instead of the
        // old one lingering in the state.
        apply(id, v ? *v : d->default_value);
    }
}

} // namespace

eq_device::eq_device(audio::engine& e, store::reader<model::device::equaliser> params)
    : processor{e}, params_{std::move(params)}
{
    using model::device::eq_param_id;
    auto s = state();
    auto install = [](dsp::eq::processor_state& st, const model::device::equaliser& eq) {
        apply_all<eq_param_id>(model::device::eq_param_count, eq.values,
                               model::device::eq_params::find_descriptor,
                               [&](eq_param_id id, double v) { st.set_parameter(id, v); });
    };
    install(*s, params_.get());
    watch_ = params_.watch([s, u = user(), install](const model::device::equaliser& eq) {
        // The closure carries its own copy of the values, so the audio thread does not read the
        // store.
        u.send_rt([s, v = eq, install](rt_context) { install(*s, v); });
    });
}

limiter_device::limiter_device(audio::engine& e, store::reader<model::device::limiter> params)
    : processor{e}, params_{std::move(params)}
{
    using model::device::limiter_param_id;
    auto s = state();
    auto install = [](dsp::limiter::processor_state& st, const model::device::limiter& lim) {
        apply_all<limiter_param_id>(model::device::limiter_param_count, lim.values,
                                    model::device::limiter_params::find_descriptor,
                                    [&](limiter_param_id id, double v) { st.set_parameter(id, v); });
    };
    install(*s, params_.get());
    watch_ = params_.watch([s, u = user(), install](const model::device::limiter& lim) {
        // Captures the state rather than the device, so the closure needs no access to this object
        // when it runs.
        u.send_rt([s, v = lim, install](rt_context) { install(*s, v); });
    });
}

} // namespace osr::playback
