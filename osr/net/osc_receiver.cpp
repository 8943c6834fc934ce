#include "osr/net/osc_receiver.hpp"

#include <spdlog/spdlog.h>

namespace osr::net::osc::detail {

void log_parse_error(std::string_view address, const char* text)
{
    spdlog::warn("error while parsing message: {}: {}", address, text);
}

void log_extra_arguments(std::string_view address)
{
    spdlog::warn("osc message with extra arguments for: {}", address);
}

} // namespace osr::net::osc::detail
