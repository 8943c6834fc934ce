#pragma once

#include <cstddef>

namespace osr::persist::detail {

// Node memory of the persistent containers. Blocks up to heap_max_cached_size
// bytes are rounded up to heap_granularity and kept, once freed, on a free list
// of the freeing thread per size (at most heap_cache_bytes on all of a thread's
// lists, whatever the sizes), so the short-lived nodes of an update rarely
// reach the global allocator, and a container freed and built again takes back
// that much of its nodes. A larger bound kept more of the nodes but left the
// global allocator to return and fault in again the pages of the large
// temporary buffers a bulk edit frees. A block may be freed on another thread
// than the one that allocated it; a thread's lists are released when the
// thread exits.
inline constexpr std::size_t heap_granularity = 16;
inline constexpr std::size_t heap_max_cached_size = 1024;
inline constexpr std::size_t heap_cache_bytes = std::size_t{1} << 20;

void* heap_allocate(std::size_t bytes);
void heap_deallocate(void* p, std::size_t bytes) noexcept;

// The calling thread's free lists. Finding them is a thread-local lookup,
// which in a shared library is a call of its own: a walk that builds or frees
// many nodes looks them up once and passes them along. Valid on the calling
// thread only, until it exits.
struct thread_heap;
thread_heap& local_heap() noexcept;
void* heap_allocate(thread_heap& h, std::size_t bytes);
void heap_deallocate(thread_heap& h, void* p, std::size_t bytes) noexcept;

// Storage mapped from the system on its own, for buffers that grow while they
// are written: growing moves its pages instead of copying them, so old and
// new storage are never held at once. Sizes are rounded up to whole pages;
// map and remap throw std::bad_alloc, and remap keeps the first
// min(old_bytes, new_bytes) bytes, moving them when it must.
void* map_storage(std::size_t bytes);
void* remap_storage(void* p, std::size_t old_bytes, std::size_t new_bytes);
void unmap_storage(void* p, std::size_t bytes) noexcept;

// Blocks and bytes held by the current thread's free lists.
std::size_t heap_cached_blocks() noexcept;
std::size_t heap_cached_bytes() noexcept;
// Blocks handed back to the global allocator by exiting threads, since start.
std::size_t heap_blocks_released_at_thread_exit() noexcept;

} // namespace osr::persist::detail
