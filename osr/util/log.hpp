#pragma once

#include <memory>

#include <spdlog/logger.h>

namespace osr::util {

// The library's logger, named "osr". Until a host replaces it, it writes to
// standard error at level info, so a host's standard output stays its own.
// It is not in spdlog's registry: spdlog::set_level and the default logger do
// not reach it.
std::shared_ptr<spdlog::logger> logger();

// Replaces the library's logger for every thread; a null pointer silences it.
// Returns the logger it replaced.
std::shared_ptr<spdlog::logger> set_logger(std::shared_ptr<spdlog::logger> l);

} // namespace osr::util
