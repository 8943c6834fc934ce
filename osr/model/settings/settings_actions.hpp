/*
 * Defines the messages that ask for the settings to be read, written or changed, joined in one
 * variant so that a single visitor can handle them. Loading takes two of them: one asks for the
 * read, the other carries the result. An action type belongs to the set only once the variant
 * lists it. The initial values here are placeholders, not the settings' defaults: a port change
 * starts at 0, while osc_settings starts at 9042.
 */
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "osr/model/settings/settings.hpp"

namespace osr::model {

// Reads "settings.json" and, when it loads, replaces the settings with it.
struct load_settings_action
{
};
// Carries a complete settings object, so fields that were absent from the file arrive too, holding
// their defaults.
struct load_settings_ok_action
{
    settings value;
};
// Writes the settings as they are.
struct save_settings_action
{
};

// Each change sets one field and saves the settings.
struct change_theme_action
{
    std::string value;
};
struct change_zoom_action
{
    float value = 1.0f;
};
struct change_device_action
{
    std::string value;
};
struct change_input_device_action
{
    std::string value;
};
struct change_sample_rate_action
{
    std::int32_t value = 0;
};
struct change_buffer_size_action
{
    std::int64_t value = 0;
};
struct change_resampling_action
{
    audio::resampling_type value = audio::resampling_type::fast;
};
struct change_recv_port_action
{
    std::uint16_t value = 0;
};
struct change_send_port_action
{
    std::uint16_t value = 0;
};
struct change_send_addr_action
{
    boost::asio::ip::address_v4 value;
};
struct change_user_latency_action
{
    double value = 0.0;
};
struct change_input_monitoring_enabled
{
    bool value = false;
};
struct change_autoplay_action
{
    bool value = false;
};
struct change_autoload_action
{
    bool value = false;
};
struct change_autoload_path_action
{
    std::string value;
};
struct change_experimental_playback_features_action
{
    bool value = false;
};

using settings_action =
    std::variant<load_settings_action, load_settings_ok_action, save_settings_action,
                 change_theme_action, change_zoom_action, change_device_action,
                 change_input_device_action, change_sample_rate_action, change_buffer_size_action,
                 change_resampling_action, change_recv_port_action, change_send_port_action,
                 change_send_addr_action, change_user_latency_action,
                 change_input_monitoring_enabled, change_autoplay_action, change_autoload_action,
                 change_autoload_path_action, change_experimental_playback_features_action>;

} // namespace osr::model
