/*
 * Builds a complete new arrangement from one random engine. It first draws the form identifier,
 * the tempo and the arrangement identifier directly, then stores the advanced engine in the
 * arrangement. The remaining content comes from running ordinary actions through update, and the
 * timeline is filled last because it refers to the section those actions create.
 */
#include "osr/model/arrangement/initial.hpp"

#include "osr/model/arrangement/reducer.hpp"

#include <cmath>

namespace osr::model {

arrangement initial_arrangement(util::random_engine engine)
{
    // The order of the draws is part of every stored document's identity.
    form first_form;
    first_form.id = util::random_uuid<form>(engine);
    first_form.name = "form 001";

    const double u = util::unit_double(engine);
    // Rounds to one decimal: u = 0.12345 gives 87.345, then 873.45, then 873, so 87.3.
    const double bpm = std::round((u * 100.0 + 75.0) * 10.0) / 10.0;

    const auto id = util::random_uuid<arrangement>(engine);

    arrangement a;
    // Must follow the three draws above, or later draws from the arrangement would repeat them.
    a.generator = engine;
    a.id = id;
    a.meta = arrangement_meta{"Unknown", "Untitled"};
    a.bpm = bpm;
    a.signature = signature{4, 4};
    a.master_gain = 1.0f;
    a.master_panning = 0.0f;
    a.current_form = first_form.id;
    a.form_order = a.form_order.push_back(first_form.id);
    a.forms = a.forms.insert(std::move(first_form));

    a = update(std::move(a),
               device::chain_action{device::equaliser_action{
                   device::set_equaliser_param_action{device::eq_param_id::global_bypass, 1.0}}});
    a = update(std::move(a),
               device::chain_action{device::limiter_action{device::set_limiter_param_action{
                   device::limiter_param_id::global_bypass, 1.0}}});
    a = update(std::move(a), add_section_action{});
    a = update(std::move(a), add_track_action{});
    a = update(std::move(a), add_track_action{});

    a.timeline.ids = persist::flex_vector<uuid_for<section>>{a.section_order.at(0)};
    return a;
}

} // namespace osr::model
