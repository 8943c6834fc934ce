#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace osr::store::detail {

// What one processor core moves to another at a time; fields written by
// different threads sit this far apart.
inline constexpr std::size_t cache_line = 64;

#if defined(__x86_64__)
// Whether the processor takes a line for writing ahead of time (PREFETCHW);
// without it a line asked for is shared, and the write must still take it
// from the other core.
inline bool has_write_prefetch() noexcept
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(0x80000001u, &a, &b, &c, &d) != 0 && (c & (1u << 8)) != 0;
}
inline const bool write_prefetch = has_write_prefetch();
#endif

// Asks for the lines of [p, p + n) ahead of a write: a line that another
// core wrote last then travels while this thread does other work, instead
// of stalling the write that needs it. A hint only: any address will do.
inline void prefetch_for_write(const void* p, std::size_t n) noexcept
{
    const auto first = reinterpret_cast<std::uintptr_t>(p) & ~(cache_line - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(p) + n;
    for (auto a = first; a < end; a += cache_line) {
        const auto* line = reinterpret_cast<const char*>(a);
#if defined(__x86_64__)
        if (write_prefetch) {
            asm volatile("prefetchw %0" : : "m"(*line));
            continue;
        }
#endif
        __builtin_prefetch(line, 1, 3);
    }
}

} // namespace osr::store::detail
