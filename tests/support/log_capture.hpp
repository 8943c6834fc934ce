#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "osr/util/log.hpp"

namespace osr::test {

// Routes the library's logger into a string for the scope's life, as
// "<level> <message>" lines. The bodies are in log_capture.cpp: the sink's
// templates are compiled once, not in every test that captures the log.
class log_capture
{
public:
    log_capture();
    ~log_capture();
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::string text();
    bool contains(const std::string& s) { return text().find(s) != std::string::npos; }
    // How often `s` occurs in the text.
    std::size_t count(const std::string& s);

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> old_;
};

} // namespace osr::test
