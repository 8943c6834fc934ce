#include "tests/support/failing_executor.hpp"

#include "tests/support/failure_countdown.hpp"

namespace osr::test {

namespace {
// Posts still to pass before one fails.
thread_local failure_countdown t_failing;
} // namespace

bool detail::post_fails() noexcept { return t_failing.fails(); }

failing_posts::failing_posts(std::size_t skip, bool every_one_after)
{
    t_failing.arm(skip, every_one_after);
}

failing_posts::~failing_posts() { t_failing.disarm(); }

std::size_t failing_posts::failures() const { return t_failing.failures; }

} // namespace osr::test
