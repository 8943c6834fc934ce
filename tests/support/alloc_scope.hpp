#pragma once

#include <cstddef>

namespace osr::test {

// Fails the current test when the current thread allocates or frees memory
// through global operator new/delete while the scope is alive. For code that
// runs on the audio thread, which must never allocate.
class no_alloc_scope
{
public:
    no_alloc_scope();
    ~no_alloc_scope();
    no_alloc_scope(const no_alloc_scope&) = delete;
    no_alloc_scope& operator=(const no_alloc_scope&) = delete;

    // Allocations and frees seen so far in this scope.
    std::size_t allocations() const;
    std::size_t frees() const;
};

// Counts the allocations of the current thread without failing; for tests
// that check the scope itself.
class alloc_counter
{
public:
    alloc_counter();
    ~alloc_counter();
    alloc_counter(const alloc_counter&) = delete;
    alloc_counter& operator=(const alloc_counter&) = delete;

    std::size_t allocations() const;
    std::size_t frees() const;
};

// Makes an allocation of the current thread through global operator new fail
// with std::bad_alloc (or nullptr, for the nothrow forms) while the scope is
// alive: the one after `skip` more, and with `every_one_after`, each one after
// it too. For tests of what a failed allocation leaves behind; the scope
// allocates nothing itself.
class failing_alloc_scope
{
public:
    explicit failing_alloc_scope(std::size_t skip, bool every_one_after = false);
    ~failing_alloc_scope();
    failing_alloc_scope(const failing_alloc_scope&) = delete;
    failing_alloc_scope& operator=(const failing_alloc_scope&) = delete;

    // Allocations made to fail so far in this scope.
    std::size_t failures() const;
};

// Makes every allocation of `bytes` or more through global operator new
// fail, on every thread, while the scope is alive: a process short of
// memory, where small allocations still succeed. One scope at a time.
class failing_large_alloc_scope
{
public:
    explicit failing_large_alloc_scope(std::size_t bytes);
    ~failing_large_alloc_scope();
    failing_large_alloc_scope(const failing_large_alloc_scope&) = delete;
    failing_large_alloc_scope& operator=(const failing_large_alloc_scope&) = delete;

    // Allocations made to fail so far in this scope, on all threads.
    std::size_t failures() const;
};

} // namespace osr::test
