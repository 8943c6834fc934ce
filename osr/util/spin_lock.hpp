#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace osr::util {

// A one-byte lock for critical sections of a few instructions (a pointer read
// or swap). Retries at once for the first four failed attempts, with a
// processor pause up to the sixteenth, and yields the thread after that.
class spin_lock
{
public:
    void lock() noexcept
    {
        for (unsigned k = 0; flag_.exchange(1, std::memory_order_acquire) != 0; ++k) {
            if (k < 4) {
                continue;
            }
            if (k < 16) {
                pause();
            } else {
                std::this_thread::yield();
            }
        }
    }

    bool try_lock() noexcept { return flag_.exchange(1, std::memory_order_acquire) == 0; }
    void unlock() noexcept { flag_.store(0, std::memory_order_release); }

private:
    static void pause() noexcept
    {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
    }

    std::atomic<std::uint8_t> flag_{0};
};

} // namespace osr::util
