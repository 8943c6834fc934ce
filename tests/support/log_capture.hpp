#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "osr/util/log.hpp"

namespace osr::test {

// Routes the library's logger into a string for the scope's life, as
// "<level> <message>" lines.
class log_capture
{
public:
    log_capture() : old_{osr::util::logger()}
    {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_pattern("%l %v");
        logger->set_level(spdlog::level::trace);
        osr::util::set_logger(logger);
    }
    ~log_capture() { osr::util::set_logger(old_); }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::string text()
    {
        osr::util::logger()->flush();
        return out_.str();
    }
    bool contains(const std::string& s) { return text().find(s) != std::string::npos; }
    // How often `s` occurs in the text.
    std::size_t count(const std::string& s)
    {
        const auto t = text();
        std::size_t n = 0;
        for (auto at = t.find(s); at != std::string::npos; at = t.find(s, at + s.size()))
            ++n;
        return n;
    }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> old_;
};

} // namespace osr::test
