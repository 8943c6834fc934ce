/*
 * Writes the settings as one JSON object with a nested object for each group, and reads them back
 * over a default-built settings, so that whatever the file leaves out keeps its default. Writer
 * and reader spell the member names separately: a name changed on one side only makes that field
 * fall back to its default without an error. Numbers are checked once, after all groups are read.
 */
#include "osr/model/settings/settings_file.hpp"

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "osr/persist/cereal.hpp"
#include "osr/util/json.hpp"
#include "osr/util/json_archive.hpp"
#include "osr/util/json_optional.hpp"
#include "osr/util/log.hpp"
#include "osr/util/regular_file.hpp"

namespace osr::model {

namespace {

using util::load_optional_member;
using util::start_optional_node;

// Writes `fn`'s members as the object `name`.
template <class Fn> void save_object(cereal::JSONOutputArchive& ar, const char* name, Fn fn)
{
    // The archive holds the name until the node opens, so it is set before startNode. Without the
    // matching finishNode, the groups that follow would be nested inside this one.
    ar.setNextName(name);
    ar.startNode();
    fn();
    ar.finishNode();
}

// Reads the object `name` with `fn` when the current object holds it.
template <class Fn> void load_object(util::json_input_archive& ar, const char* name, Fn fn)
{
    // A node is entered only when this returns true; calling finishNode without one would leave
    // the enclosing object instead.
    if (start_optional_node(ar, name)) {
        fn();
        ar.finishNode();
    }
}

} // namespace

std::filesystem::path settings_file_path(const app_dirs& dirs)
{
    return std::filesystem::path{dirs.config_dir} / "settings.json";
}

std::string settings_to_json(const settings& s)
{
    std::ostringstream out;
    {
        // The block ends the archive's life, and with it closes the root object, before the text
        // is taken.
        cereal::JSONOutputArchive ar{out};
        save_object(ar, "audio", [&] { audio::save(ar, s.audio); });
        save_object(ar, "ui", [&] {
            ar(cereal::make_nvp("theme", s.ui.theme),
               cereal::make_nvp("zoom", static_cast<double>(s.ui.zoom)),
               cereal::make_nvp("autoplay", s.ui.autoplay),
               cereal::make_nvp("autoload", s.ui.autoload),
               cereal::make_nvp("autoload_path", s.ui.autoload_path),
               cereal::make_nvp("experimental_playback_features",
                                s.ui.experimental_playback_features));
        });
        save_object(ar, "osc", [&] {
            // The address is written as dotted text, the form that make_address_v4 parses on
            // loading.
            ar(cereal::make_nvp("recv_port", static_cast<unsigned>(s.osc.recv_port)),
               cereal::make_nvp("send_port", static_cast<unsigned>(s.osc.send_port)),
               cereal::make_nvp("send_addr", s.osc.send_addr.to_string()));
        });
        save_object(ar, "recording", [&] {
            ar(cereal::make_nvp("user_latency_millis", s.recording.user_latency_millis),
               cereal::make_nvp("input_monitoring_enabled", s.recording.input_monitoring_enabled));
        });
        save_object(ar, "optional_features",
                    [&] { ar(cereal::make_nvp("enabled", s.optional_features.enabled)); });
    }
    return std::move(out).str();
}

namespace {

// NaN and the infinities would reach the store and every view and delay
// computed from them: such a field keeps its default, as does a zoom beyond
// the range of its float.
void repair_numbers(settings& s, double zoom)
{
    const settings defaults;
    std::vector<const char*> fields;
    if (!std::isfinite(s.audio.compression)) {
        s.audio.compression = defaults.audio.compression;
        fields.push_back("audio.compression");
    }
    // The range is tested while the value is still a double, since converting one that a float
    // cannot hold is undefined. For example 1e39 is finite as a double but above the float maximum
    // of about 3.4e38, so the zoom becomes the default 1.0.
    if (std::isfinite(zoom) && std::abs(zoom) <= std::numeric_limits<float>::max()) {
        s.ui.zoom = static_cast<float>(zoom);
    } else {
        s.ui.zoom = defaults.ui.zoom;
        fields.push_back("ui.zoom");
    }
    if (!std::isfinite(s.recording.user_latency_millis)) {
        s.recording.user_latency_millis = defaults.recording.user_latency_millis;
        fields.push_back("recording.user_latency_millis");
    }
    // The names are collected first so that one warning covers all the replaced fields.
    if (!fields.empty()) {
        util::logger()->warn("settings hold numbers that are not finite ({}); using the defaults",
                     fmt::join(fields, ", "));
    }
}

} // namespace

settings settings_from_json(std::istream& in)
{
    settings s;
    // Read as a double so that repair_numbers can still see a value too large for a float. It
    // starts at the default, which therefore survives when "zoom" or the whole "ui" object is
    // absent.
    double zoom = s.ui.zoom;
    util::json_input_archive ar{in};
    // Without an "audio" object, s.audio keeps the 32 channels each way from default_audio.
    load_object(ar, "audio", [&] { audio::load(ar, s.audio); });
    load_object(ar, "ui", [&] {
        load_optional_member(ar, "theme", s.ui.theme);
        load_optional_member(ar, "zoom", zoom);
        load_optional_member(ar, "autoplay", s.ui.autoplay);
        load_optional_member(ar, "autoload", s.ui.autoload);
        load_optional_member(ar, "autoload_path", s.ui.autoload_path);
        load_optional_member(ar, "experimental_playback_features",
                             s.ui.experimental_playback_features);
    });
    load_object(ar, "osc", [&] {
        // Ports are read as JSON integers of up to 32 bits and keep their low
        // 16 bits, as files written by earlier versions expect.
        std::uint32_t port = 0;
        // Assigned only when the member was found: `port` serves both reads, so an unconditional
        // assignment would give a missing "send_port" the value of "recv_port". As an example of
        // the narrowing, 70000 is kept as 4464 (70000 - 65536).
        if (load_optional_member(ar, "recv_port", port)) {
            s.osc.recv_port = static_cast<std::uint16_t>(port);
        }
        if (load_optional_member(ar, "send_port", port)) {
            s.osc.send_port = static_cast<std::uint16_t>(port);
        }
        std::string addr;
        // Parsed only when present, because the empty string is no address. Text that
        // make_address_v4 rejects throws out of the whole load, so the caller gets no partly
        // filled settings.
        if (load_optional_member(ar, "send_addr", addr)) {
            s.osc.send_addr = boost::asio::ip::make_address_v4(addr);
        }
    });
    load_object(ar, "recording", [&] {
        load_optional_member(ar, "user_latency_millis", s.recording.user_latency_millis);
        load_optional_member(ar, "input_monitoring_enabled", s.recording.input_monitoring_enabled);
    });
    load_object(ar, "optional_features",
                [&] { load_optional_member(ar, "enabled", s.optional_features.enabled); });
    // Must follow the groups: the zoom read above reaches s.ui only through this call.
    repair_numbers(s, zoom);
    return s;
}

settings read_settings_file(const std::filesystem::path& path)
{
    std::string text;
    // A file that cannot be opened leaves `text` empty, which the JSON parser rejects: a missing
    // file ends in an exception, not in default settings.
    if (const auto file = util::open_regular_file(path))
        text = util::read_whole_file(file, path, max_settings_file_size, "settings file");
    std::istringstream in{std::move(text)};
    return settings_from_json(in);
}

} // namespace osr::model
