#include "osr/audio/settings.hpp"

#include <sstream>

#include "osr/util/json.hpp"
#include "osr/util/json_optional.hpp"

namespace osr::audio {

const char* name(resampling_type t)
{
    return util::enum_to_name(t);
}
const char* name(error_type t)
{
    return util::enum_to_name(t);
}

void save(cereal::JSONOutputArchive& ar, const settings& s)
{
    ar(cereal::make_nvp("device", s.device), cereal::make_nvp("channels", s.channels),
       cereal::make_nvp("sample_rate", s.sample_rate),
       cereal::make_nvp("buffer_size", s.buffer_size),
       cereal::make_nvp("resampling", std::string{name(s.resampling)}),
       cereal::make_nvp("bit_depth", s.bit_depth), cereal::make_nvp("compression", s.compression),
       cereal::make_nvp("input_device", s.input_device),
       cereal::make_nvp("in_channels", s.in_channels),
       cereal::make_nvp("system_latency", s.system_latency));
}

void load(cereal::JSONInputArchive& ar, settings& s)
{
    using util::load_optional_member;
    load_optional_member(ar, "device", s.device);
    load_optional_member(ar, "channels", s.channels);
    load_optional_member(ar, "sample_rate", s.sample_rate);
    load_optional_member(ar, "buffer_size", s.buffer_size);
    std::string resampling;
    if (load_optional_member(ar, "resampling", resampling)) {
        s.resampling = util::enum_from_name_or_throw<resampling_type>(resampling);
    }
    load_optional_member(ar, "bit_depth", s.bit_depth);
    load_optional_member(ar, "compression", s.compression);
    load_optional_member(ar, "input_device", s.input_device);
    load_optional_member(ar, "in_channels", s.in_channels);
    load_optional_member(ar, "system_latency", s.system_latency);
}

std::string to_json(const settings& s)
{
    std::ostringstream out;
    {
        cereal::JSONOutputArchive ar{out};
        save(ar, s);
    }
    return out.str();
}

} // namespace osr::audio
