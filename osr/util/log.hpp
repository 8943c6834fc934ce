#pragma once

#include <memory>

#include <spdlog/logger.h>

#if !defined(FMT_HEADER_ONLY) && !defined(__clang__)
// Every logging call formats through this one function, which the shared fmt
// library already holds: without the declaration each unit that logs would
// compile the whole formatter again. Clang names the declared instance apart
// from the one the library exports, so there it compiles its own.
FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                      basic_format_args<buffer_context<type_identity_t<char>>>,
                                      locale_ref);
} // namespace detail
FMT_END_NAMESPACE
#endif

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
