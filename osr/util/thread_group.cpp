#include "osr/util/thread_group.hpp"
#include "osr/util/log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/thread/thread.hpp>

#include <exception>

namespace osr::util {

namespace {

void run_context(boost::asio::io_context& context)
{
    // An exception leaving run() on a thread of the group would end the
    // process; log it and resume with the next handler.
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception& e) {
            util::logger()->error("uncaught exception in i/o thread: {}", e.what());
        } catch (...) {
            util::logger()->error("uncaught exception in i/o thread");
        }
    }
}

} // namespace

void run_in_thread_group(boost::asio::io_context& context, unsigned count)
{
    boost::thread_group group;
    for (unsigned i = 0; i < count; ++i) {
        group.create_thread([&context] { run_context(context); });
    }
    group.join_all();
}

} // namespace osr::util
