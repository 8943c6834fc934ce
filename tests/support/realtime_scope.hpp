#pragma once

// Marks the current thread as real-time while the scope lives: code that runs
// on the audio thread must neither allocate, free, lock nor make system calls.
//
// In a tree built without other sanitizers, a test folder may link the
// RealtimeSanitizer runtime and define OSR_TEST_RTSAN (see
// tests/audio/tests.cmake): the runtime then catches every such call and ends
// the test process with a report. RealtimeSanitizer cannot share a process
// with AddressSanitizer or ThreadSanitizer, so elsewhere the scope falls back
// to no_alloc_scope, which fails the test on allocations and frees only.

#include "tests/support/alloc_scope.hpp"

#if defined(OSR_TEST_RTSAN)
extern "C" void __rtsan_init();
extern "C" void __rtsan_realtime_enter();
extern "C" void __rtsan_realtime_exit();
#endif

namespace osr::test {

class realtime_scope
{
public:
#if defined(OSR_TEST_RTSAN)
    static constexpr bool checks_locks_and_calls = true;

    realtime_scope()
    {
        __rtsan_init();
        __rtsan_realtime_enter();
    }
    ~realtime_scope()
    {
        __rtsan_realtime_exit();
    }
#else
    static constexpr bool checks_locks_and_calls = false;

    realtime_scope() = default;
#endif
    realtime_scope(const realtime_scope&) = delete;
    realtime_scope& operator=(const realtime_scope&) = delete;

private:
#if !defined(OSR_TEST_RTSAN)
    no_alloc_scope scope_;
#endif
};

} // namespace osr::test
