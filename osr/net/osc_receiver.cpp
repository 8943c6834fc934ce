/*
 * Logs the receiver's warnings out of line, so that its template header does not need to include
 * the logger.
 */
#include "osr/net/osc_receiver.hpp"
#include "osr/util/log.hpp"

namespace osr::net::osc::detail {

void log_parse_error(std::string_view address, const char* text)
{
    util::logger()->warn("error while parsing message: {}: {}", address, text);
}

void log_extra_arguments(std::string_view address)
{
    util::logger()->warn("osc message with extra arguments for: {}", address);
}

} // namespace osr::net::osc::detail
