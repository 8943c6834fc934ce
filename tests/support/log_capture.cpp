/*
 * Swaps the library's logger for one that writes into out_, and puts the old one back on
 * destruction. Captures that nest must end in reverse order.
 */
#include "tests/support/log_capture.hpp"

#include <spdlog/sinks/ostream_sink.h>

namespace osr::test {

log_capture::log_capture() : old_{osr::util::logger()}
{
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::trace);
    osr::util::set_logger(logger);
}

log_capture::~log_capture()
{
    osr::util::set_logger(old_);
}

std::string log_capture::text()
{
    osr::util::logger()->flush();
    return out_.str();
}

std::size_t log_capture::count(const std::string& s)
{
    const auto t = text();
    std::size_t n = 0;
    // Matches do not overlap: "aa" occurs once in "aaa".
    for (auto at = t.find(s); at != std::string::npos; at = t.find(s, at + s.size()))
        ++n;
    return n;
}

} // namespace osr::test
