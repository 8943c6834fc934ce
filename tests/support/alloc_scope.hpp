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

} // namespace osr::test
