#pragma once

#include "osr/util/log.hpp"

#include <exception>
#include <string>

namespace osr::net {

// The completion of a coroutine: an exception that ended it is logged here
// instead of leaving the thread that runs the I/O context.
struct log_exception
{
    std::string what;

    void operator()(std::exception_ptr e) const
    {
        if (!e) {
            return;
        }
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            util::logger()->error("{} ended by an exception: {}", what, x.what());
        } catch (...) {
            util::logger()->error("{} ended by an unknown exception", what);
        }
    }
};

} // namespace osr::net
