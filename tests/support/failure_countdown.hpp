#pragma once

// A thread's countdown to an injected failure: the call after `skip` more
// fails, and with `every_one_after` each one after it too. Plain data with
// constant initialisation, so that a thread_local one is read without
// allocating (operator new's hooks use one).

#include <cstddef>

namespace osr::test {

struct failure_countdown
{
    long fail_in = -1; // calls still to pass; negative when none is to fail
    bool every_one_after = false;
    std::size_t failures = 0;

    void arm(std::size_t skip, bool every) noexcept
    {
        failures = 0;
        every_one_after = every;
        fail_in = static_cast<long>(skip);
    }

    void disarm() noexcept
    {
        fail_in = -1;
        every_one_after = false;
    }

    // Whether the call under way is the one to fail.
    bool fails() noexcept
    {
        if (fail_in < 0)
            return false;
        if (fail_in > 0) {
            --fail_in;
            return false;
        }
        if (!every_one_after)
            fail_in = -1;
        ++failures;
        return true;
    }
};

} // namespace osr::test
