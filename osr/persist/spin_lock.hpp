#pragma once

#include <atomic>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace osr::persist {

// A one-byte lock for critical sections of a pointer read or swap. A waiter
// retries the exchange at once for its first four tries, pauses the processor
// before each try up to the sixteenth, and then yields its time slice.
class spin_lock
{
public:
    void lock() noexcept
    {
        for (unsigned failed = 0; locked_.exchange(true, std::memory_order_acquire); ++failed) {
            if (failed < 3) {
                continue;
            }
            if (failed < 15) {
                pause();
            } else {
                std::this_thread::yield();
            }
        }
    }
    bool try_lock() noexcept { return !locked_.exchange(true, std::memory_order_acquire); }
    void unlock() noexcept { locked_.store(false, std::memory_order_release); }

private:
    static void pause() noexcept
    {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    std::atomic<bool> locked_{false};
};

} // namespace osr::persist
