#pragma once

#include "osr/model/arrangement/records.hpp"

#include <string>
#include <variant>

namespace osr::model {

struct change_section_start_probability_action
{
    uuid_for<osr::model::section> section;
    float probability = 0.0f; // percent
};

struct change_section_probability_action
{
    osr::model::transition transition; // from, to
    float probability = 0.0f;
};

struct change_form_name_action
{
    std::string name;
};

using form_action = std::variant<change_section_start_probability_action,
                                 change_section_probability_action, change_form_name_action>;

struct change_section_name_action
{
    std::string name;
};

struct change_section_duration_action
{
    double duration = 16.0; // beats
};

using section_action = std::variant<change_section_name_action, change_section_duration_action>;

// A usable section length or tempo: finite and above zero, a tempo at most
// max_bpm. Anything else would stall timeline generation, so the reducers
// ignore it.
inline constexpr double max_bpm = 1e4;
bool is_valid_duration(double beats) noexcept;
bool is_valid_bpm(double bpm) noexcept;

form update(form f, const form_action& action);
// A duration change to a value that is not positive and finite is ignored.
section update(section s, const section_action& action);

std::string describe(const form_action& action, const persist::table<section>& sections);
std::string describe(const section_action& action, const section& s);

// Copies every transition leaving `source` so that it leaves `target` too.
form copy_transitions_from(form f, uuid_for<section> source, uuid_for<section> target);
// Copies every transition entering `source` so that it enters `target` too.
form copy_transitions_into(form f, uuid_for<section> source, uuid_for<section> target);

using section_probabilities =
    persist::map<uuid_for<section>, persist::map<uuid_for<section>, float>>;

// The positive transitions regrouped by source section.
section_probabilities get_section_probabilities(const persist::map<transition, float>& transitions);

} // namespace osr::model
