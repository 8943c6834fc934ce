#include "osr/audio/settings.hpp"

#include <sstream>

#include "osr/util/json.hpp"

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
