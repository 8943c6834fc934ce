#pragma once

// Failures of the C library's memory calls, for code that allocates with
// malloc (the codecs behind libsndfile) or grows its mappings with mremap
// (large decoded storage). A program that uses them links
// tests/support/failing_libc.cpp itself (see tests/audio/tests.cmake): it
// replaces malloc, calloc, realloc, posix_memalign (libavutil's) and mremap
// for the whole program, passing every call on to the sanitizer's or the C
// library's own.

#include <cstddef>

namespace osr::test {

// Makes a malloc, calloc, realloc or posix_memalign of the current thread
// that is called from the library whose file name contains `library` (such
// as "libFLAC") fail, as a C allocator does (null or ENOMEM): the one after
// `skip` more. Other callers are not counted. Throws std::runtime_error when
// no such library is loaded.
class failing_malloc_scope
{
public:
    failing_malloc_scope(const char* library, std::size_t skip);
    ~failing_malloc_scope();
    failing_malloc_scope(const failing_malloc_scope&) = delete;
    failing_malloc_scope& operator=(const failing_malloc_scope&) = delete;

    // Allocations made to fail so far in this scope.
    std::size_t failures() const;
};

// Makes every mremap of the current thread to `bytes` or more fail with
// ENOMEM while the scope is alive, as on a host short of memory: storage
// that grows in place cannot grow.
class failing_remap_scope
{
public:
    explicit failing_remap_scope(std::size_t bytes = 0);
    ~failing_remap_scope();
    failing_remap_scope(const failing_remap_scope&) = delete;
    failing_remap_scope& operator=(const failing_remap_scope&) = delete;

    std::size_t failures() const;
};

} // namespace osr::test
