#include "osr/util/log.hpp"

#include <atomic>
#include <utility>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace osr::util {

namespace {

constexpr const char* logger_name = "osr";

std::atomic<std::shared_ptr<spdlog::logger>>& current()
{
    static std::atomic<std::shared_ptr<spdlog::logger>> l{std::make_shared<spdlog::logger>(
        logger_name, std::make_shared<spdlog::sinks::stderr_color_sink_mt>())};
    return l;
}

} // namespace

std::shared_ptr<spdlog::logger> logger()
{
    return current().load(std::memory_order_acquire);
}

std::shared_ptr<spdlog::logger> set_logger(std::shared_ptr<spdlog::logger> l)
{
    if (!l) {
        // No sinks: every call is a no-op, and callers never see a null logger.
        l = std::make_shared<spdlog::logger>(logger_name);
        l->set_level(spdlog::level::off);
    }
    return current().exchange(std::move(l), std::memory_order_acq_rel);
}

} // namespace osr::util
