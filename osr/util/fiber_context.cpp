// Sanitizer trees build stackful coroutines on Boost.Context's ucontext
// back-end (see cmake/sanitizers.cmake), whose per-thread record of the
// running fiber lives in the compiled library; the distribution builds that
// library for the assembly back-end only, so the record is defined here.
#if defined(BOOST_USE_UCONTEXT)

#include <cstddef>

#include <boost/context/fiber.hpp>

namespace boost::context::detail {
namespace {

thread_local fiber_activation_record* running_record = nullptr;
thread_local std::size_t record_users = 0;

} // namespace

fiber_activation_record_initializer::fiber_activation_record_initializer() noexcept
{
    if (record_users++ == 0)
        running_record = new fiber_activation_record();
}

fiber_activation_record_initializer::~fiber_activation_record_initializer()
{
    if (--record_users == 0) {
        delete running_record;
        running_record = nullptr;
    }
}

fiber_activation_record*& fiber_activation_record::current() noexcept
{
    thread_local fiber_activation_record_initializer initializer;
    return running_record;
}

} // namespace boost::context::detail

#endif
