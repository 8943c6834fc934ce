/*
 * Makes chosen memory calls of the current thread fail, by standing in for the C library's malloc
 * family and mremap. A scope's constructor arms thread-local state, the replaced functions consult
 * it on their way in, and calls that are not to fail go on to the real allocator or the kernel.
 * Malloc failures are picked by the caller's address, remap failures by the new size. Each kind
 * has one set of state per thread, so scopes of one kind do not nest: the end of an inner one
 * disarms the outer.
 */
#include "tests/support/failing_libc.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <link.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

// The allocators these calls pass on to: a sanitizer's, when one is linked
// (its interceptors are what malloc would have been), else the C library's.
// Declared noexcept, as they are, so that a call can pass on by a jump
// (tests/support/failing_libc.cmake).
extern "C" {
// A weak symbol that nothing defines has a null address, which is what the replaced functions test
// before they choose where to pass a call on.
void* __interceptor_malloc(std::size_t) noexcept __attribute__((weak));
void* __interceptor_calloc(std::size_t, std::size_t) noexcept __attribute__((weak));
void* __interceptor_realloc(void*, std::size_t) noexcept __attribute__((weak));
int __interceptor_posix_memalign(void**, std::size_t, std::size_t) noexcept __attribute__((weak));
void* __libc_malloc(std::size_t) noexcept;
void* __libc_calloc(std::size_t, std::size_t) noexcept;
void* __libc_realloc(void*, std::size_t) noexcept;
void* __libc_memalign(std::size_t, std::size_t) noexcept;
}

namespace {

// Plain thread-locals with constant initialisation: reading them never
// allocates.
thread_local std::uintptr_t t_library_begin = 0;
// One past the last address of the library: the range is half-open.
thread_local std::uintptr_t t_library_end = 0;
// Calls still to pass before one fails; negative when none is to fail.
thread_local long t_malloc_fail_in = -1;
thread_local std::size_t t_malloc_failures = 0;
thread_local bool t_remap_failing = false;
// Smallest new size, in bytes, at which a growing mremap fails.
thread_local std::size_t t_remap_from = 0;
thread_local std::size_t t_remap_failures = 0;

// Decides whether this call fails, and counts it. With a skip of 2 the countdown goes 2, 1, 0 over
// two calls that pass; the third finds 0, leaves -1 and fails. At -1 the countdown is disarmed, so
// a scope causes one failure at most.
bool malloc_fails(const void* caller) noexcept
{
    const auto at = reinterpret_cast<std::uintptr_t>(caller);
    // Tested before the countdown is touched, so calls from outside the library do not use up the
    // skip.
    if (t_malloc_fail_in < 0 || at < t_library_begin || at >= t_library_end)
        return false;
    if (t_malloc_fail_in-- > 0)
        return false;
    ++t_malloc_failures;
    errno = ENOMEM;
    return true;
}

struct library_span
{
    const char* name;
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};

// A callback for dl_iterate_phdr. Returning 0 goes on to the next loaded object and 1 stops the
// walk, so the first name that matches wins.
int find_library(dl_phdr_info* info, std::size_t, void* data)
{
    auto* span = static_cast<library_span*>(data);
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, span->name) == nullptr)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD)
            continue;
        // Segment addresses are relative to where the object was loaded. The span runs from the
        // lowest segment's start to the highest one's end, gaps included.
        const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        const std::uintptr_t end = begin + segment.p_memsz;
        if (span->begin == 0 || begin < span->begin)
            span->begin = begin;
        span->end = std::max(span->end, end);
    }
    return 1;
}

} // namespace

// The return address has to be taken here, in the replaced function itself: inside malloc_fails it
// would point back into this code and match no library.
extern "C" void* malloc(std::size_t n) noexcept
{
    if (malloc_fails(__builtin_return_address(0)))
        return nullptr;
    return __interceptor_malloc ? __interceptor_malloc(n) : __libc_malloc(n);
}

extern "C" void* calloc(std::size_t count, std::size_t n) noexcept
{
    if (malloc_fails(__builtin_return_address(0)))
        return nullptr;
    return __interceptor_calloc ? __interceptor_calloc(count, n) : __libc_calloc(count, n);
}

extern "C" void* realloc(void* p, std::size_t n) noexcept
{
    // Failing before the call is passed on leaves the old block allocated and unchanged, as C
    // requires of a failed realloc.
    if (malloc_fails(__builtin_return_address(0)))
        return nullptr;
    return __interceptor_realloc ? __interceptor_realloc(p, n) : __libc_realloc(p, n);
}

// What libavutil allocates with.
extern "C" int posix_memalign(void** out, std::size_t alignment, std::size_t n) noexcept
{
    if (malloc_fails(__builtin_return_address(0)))
        return ENOMEM;
    if (__interceptor_posix_memalign)
        return __interceptor_posix_memalign(out, alignment, n);
    // memalign does not report a bad alignment as posix_memalign must, so it is checked here. With
    // 8-byte pointers 16 passes, 24 fails as no power of two (24 & 23 is 16), and 4 fails as no
    // multiple of 8.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment % sizeof(void*) != 0)
        return EINVAL;
    void* p = __libc_memalign(alignment, n);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

extern "C" void* mremap(void* old_address, std::size_t old_size, std::size_t new_size, int flags,
                        ...) noexcept
{
    void* new_address = nullptr;
    // The fifth argument is there only with MREMAP_FIXED; reading it without the flag would be
    // undefined.
    if ((flags & MREMAP_FIXED) != 0) {
        va_list rest;
        va_start(rest, flags);
        new_address = va_arg(rest, void*);
        va_end(rest);
    }
    // Shrinking or keeping the size still works. With a threshold of 0, each growth fails.
    if (t_remap_failing && new_size >= t_remap_from && new_size > old_size) {
        ++t_remap_failures;
        errno = ENOMEM;
        return MAP_FAILED;
    }
    // The system call is made directly because this function has taken the wrapper's name. On an
    // error syscall gives -1, which is MAP_FAILED, and sets errno.
    return reinterpret_cast<void*>(
        ::syscall(SYS_mremap, old_address, old_size, new_size, flags, new_address));
}

namespace osr::test {

failing_malloc_scope::failing_malloc_scope(const char* library, std::size_t skip)
{
    library_span span{library};
    ::dl_iterate_phdr(find_library, &span);
    // Throws before any thread state is changed, since the destructor does not run for a
    // constructor that throws.
    if (span.begin == 0)
        throw std::runtime_error(std::string{"no library "} + library + " is loaded");
    t_library_begin = span.begin;
    t_library_end = span.end;
    t_malloc_failures = 0;
    // Set last: until then the countdown is negative and no call can be counted against a half-set
    // range.
    t_malloc_fail_in = static_cast<long>(skip);
}

failing_malloc_scope::~failing_malloc_scope()
{
    // A negative countdown is enough to disarm; the stale range is not looked at again until the
    // next scope sets it.
    t_malloc_fail_in = -1;
}

std::size_t failing_malloc_scope::failures() const
{
    // The count is thread-local, so it has to be read on the thread that made the scope.
    return t_malloc_failures;
}

failing_remap_scope::failing_remap_scope(std::size_t bytes)
{
    t_remap_failures = 0;
    t_remap_from = bytes;
    t_remap_failing = true;
}

failing_remap_scope::~failing_remap_scope()
{
    t_remap_failing = false;
}

std::size_t failing_remap_scope::failures() const
{
    return t_remap_failures;
}

} // namespace osr::test
