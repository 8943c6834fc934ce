#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "osr/audio/settings.hpp"
#include "osr/model/settings/recording_settings.hpp"
#include "osr/persist/set.hpp"

namespace osr::model {

struct ui_settings
{
    std::string theme = "dark";
    float zoom = 1.0f;
    bool autoplay = false;
    bool autoload = false;
    std::string autoload_path;
    bool experimental_playback_features = false;

    friend bool operator==(const ui_settings&, const ui_settings&) = default;
};

// The OSC endpoints.
struct osc_settings
{
    std::uint16_t recv_port = 9042; // the receiver listens here
    std::uint16_t send_port = 9043; // status messages go here
    boost::asio::ip::address_v4 send_addr = boost::asio::ip::address_v4::loopback();

    friend bool operator==(const osc_settings&, const osc_settings&) = default;
};

struct optional_features_settings
{
    persist::set<std::string> enabled; // names of the features switched on

    friend bool operator==(const optional_features_settings&,
                           const optional_features_settings&) = default;
};

// The application settings, stored whole in "settings.json". Nothing here is
// validated or clamped: values are kept as given.
struct settings
{
    audio::settings audio = default_audio();
    ui_settings ui;
    osc_settings osc;
    model::recording_settings recording;
    optional_features_settings optional_features;

    friend bool operator==(const settings&, const settings&) = default;

    // The application opens up to 32 channels each way, more than a bare
    // audio::settings.
    static audio::settings default_audio()
    {
        audio::settings a;
        a.channels = 32;
        a.in_channels = 32;
        return a;
    }
};

} // namespace osr::model
