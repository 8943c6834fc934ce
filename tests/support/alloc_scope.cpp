/*
 * Replaces the global operator new and delete of the program it is linked into, so that scopes can
 * count allocations or make them fail. Each allocation is first counted for its thread, then
 * checked against the two failure switches, and only then passed to malloc or aligned_alloc.
 * Counting and the countdown are per thread, while the size limit holds for every thread. The
 * scope classes at the end only set and clear this state, and they nest through t_armed, which
 * counts the open scopes.
 */
#include "tests/support/alloc_scope.hpp"

#include "tests/support/failure_countdown.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

namespace {

// Plain thread-locals with constant initialisation: reading them never
// allocates, so the hooks below can use them.
thread_local int t_armed = 0;
// Grows only while t_armed is above zero, and starts again from zero when the outermost scope
// opens.
thread_local std::size_t t_allocs = 0;
thread_local std::size_t t_frees = 0;
// Allocations still to pass before one fails.
thread_local osr::test::failure_countdown t_failing;

// Allocations of this many bytes or more fail on every thread; 0 for none.
std::atomic<std::size_t> g_large_from{0};
std::atomic<std::size_t> g_large_failures{0};

// Tells whether a request of n bytes has to fail, and counts it if so. The limit is read once, so
// another thread clearing it between the two comparisons cannot mix old and new values.
bool large_fails(std::size_t n) noexcept
{
    const auto from = g_large_from.load(std::memory_order_relaxed);
    if (from == 0 || n < from)
        return false;
    g_large_failures.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Whether the allocation under way is one a failing_alloc_scope fails.
bool injected_failure() noexcept { return t_failing.fails(); }

void note_alloc() noexcept
{
    if (t_armed > 0)
        ++t_allocs;
}

// Deleting a null pointer releases nothing, so it is not counted.
void note_free(void* p) noexcept
{
    if (t_armed > 0 && p)
        ++t_frees;
}

void* checked_alloc(std::size_t n)
{
    // Counted before the failure checks, so an allocation that is made to fail still shows in the
    // count.
    note_alloc();
    if (injected_failure() || large_fails(n))
        throw std::bad_alloc{};
    // malloc may answer a request for zero bytes with null, which would be taken for exhaustion
    // here; asking for one byte avoids that.
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc{};
}

void* checked_aligned_alloc(std::size_t n, std::align_val_t al)
{
    note_alloc();
    if (injected_failure() || large_fails(n))
        throw std::bad_alloc{};
    auto a = static_cast<std::size_t>(al);
    // Rounds up to a multiple of the alignment, as aligned_alloc is specified to want: 100 bytes
    // at 64 become 163 / 64 * 64 = 128. Zero stays zero, and the call below then asks for one full
    // alignment instead.
    auto size = (n + a - 1) / a * a;
    if (void* p = std::aligned_alloc(a, size ? size : a))
        return p;
    throw std::bad_alloc{};
}

} // namespace

void* operator new(std::size_t n) { return checked_alloc(n); }
void* operator new[](std::size_t n) { return checked_alloc(n); }
// Must not throw, so an injected failure is reported as null, just as a real one from malloc would
// be.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    note_alloc();
    return injected_failure() || large_fails(n) ? nullptr : std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    note_alloc();
    return injected_failure() || large_fails(n) ? nullptr : std::malloc(n ? n : 1);
}
void* operator new(std::size_t n, std::align_val_t al) { return checked_aligned_alloc(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return checked_aligned_alloc(n, al); }

void operator delete(void* p) noexcept { note_free(p); std::free(p); }
void operator delete[](void* p) noexcept { note_free(p); std::free(p); }
void operator delete(void* p, std::size_t) noexcept { note_free(p); std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { note_free(p); std::free(p); }
// Memory from aligned_alloc is released with free like the rest, so the alignment is not needed
// here.
void operator delete(void* p, std::align_val_t) noexcept { note_free(p); std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { note_free(p); std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { note_free(p); std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { note_free(p); std::free(p); }

namespace osr::test {

namespace {
thread_local std::size_t scope_alloc_base = 0;
thread_local std::size_t scope_free_base = 0;
} // namespace

// Only the outermost scope clears the counts; an inner one leaves what the outer has gathered so
// far.
no_alloc_scope::no_alloc_scope()
{
    if (t_armed++ == 0) {
        t_allocs = 0;
        t_frees = 0;
    }
}

no_alloc_scope::~no_alloc_scope()
{
    auto a = t_allocs;
    auto f = t_frees;
    // An inner scope stays silent, and its allocations are reported by the outermost one when that
    // ends.
    if (--t_armed == 0 && (a || f)) {
        // Disarmed before reporting: gtest allocates.
        ADD_FAILURE() << "real-time scope allocated " << a << " and freed " << f << " time(s)";
    }
}

std::size_t no_alloc_scope::allocations() const { return t_allocs; }
std::size_t no_alloc_scope::frees() const { return t_frees; }

alloc_counter::alloc_counter()
{
    if (t_armed++ == 0) {
        t_allocs = 0;
        t_frees = 0;
    }
    // Inside another scope the counts may already stand above zero. With 3 allocations made
    // before, the base is 3 and this counter begins at 0.
    scope_alloc_base = t_allocs;
    scope_free_base = t_frees;
}

alloc_counter::~alloc_counter() { --t_armed; }

std::size_t alloc_counter::allocations() const { return t_allocs - scope_alloc_base; }
std::size_t alloc_counter::frees() const { return t_frees - scope_free_base; }

failing_alloc_scope::failing_alloc_scope(std::size_t skip, bool every_one_after)
{
    t_failing.arm(skip, every_one_after);
}

failing_alloc_scope::~failing_alloc_scope() { t_failing.disarm(); }

failing_large_alloc_scope::failing_large_alloc_scope(std::size_t bytes)
{
    g_large_failures.store(0, std::memory_order_relaxed);
    // Zero means that the limit is off, so a request to fail from 0 bytes is stored as 1, which
    // fails every allocation that is not empty.
    g_large_from.store(bytes == 0 ? 1 : bytes, std::memory_order_relaxed);
}

failing_large_alloc_scope::~failing_large_alloc_scope()
{
    // Allocations succeed again on all threads; the number of failures is kept until the next such
    // scope resets it.
    g_large_from.store(0, std::memory_order_relaxed);
}

std::size_t failing_large_alloc_scope::failures() const
{
    return g_large_failures.load(std::memory_order_relaxed);
}

std::size_t failing_alloc_scope::failures() const { return t_failing.failures; }

} // namespace osr::test
