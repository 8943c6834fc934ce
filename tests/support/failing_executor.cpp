#include "tests/support/failing_executor.hpp"

namespace osr::test {

namespace {
// Posts left to pass before one fails; negative when none is to fail.
thread_local long t_fail_in = -1;
thread_local bool t_fail_on = false;
thread_local std::size_t t_failures = 0;
} // namespace

bool detail::post_fails() noexcept
{
    if (t_fail_in < 0)
        return false;
    if (t_fail_in > 0) {
        --t_fail_in;
        return false;
    }
    if (!t_fail_on)
        t_fail_in = -1;
    ++t_failures;
    return true;
}

failing_posts::failing_posts(std::size_t skip, bool every_one_after)
{
    t_failures = 0;
    t_fail_on = every_one_after;
    t_fail_in = static_cast<long>(skip);
}

failing_posts::~failing_posts()
{
    t_fail_in = -1;
    t_fail_on = false;
}

std::size_t failing_posts::failures() const { return t_failures; }

} // namespace osr::test
