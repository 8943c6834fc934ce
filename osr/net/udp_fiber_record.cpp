// The per-thread record of the running fiber, which Boost.Context's ucontext
// fibers (chosen in sanitizer trees, see udp.cmake) expect from the compiled
// library; Debian builds that library for fcontext, without it.
#if defined(BOOST_USE_UCONTEXT)

#include <boost/context/fiber.hpp>

namespace boost::context::detail {

fiber_activation_record*& fiber_activation_record::current() noexcept
{
    // Each thread starts in its own main context.
    thread_local fiber_activation_record main_context;
    thread_local fiber_activation_record* running = &main_context;
    return running;
}

} // namespace boost::context::detail

#endif
