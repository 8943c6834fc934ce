/*
 * Keeps small freed blocks in per-thread lists, one for each rounded size, so that a later request
 * of that size can skip operator new. Larger requests, and frees that would overfill the cache, go
 * straight to operator new and delete. Caching a thread's first block installs a guard that
 * empties the lists at thread exit. Separately, whole pages are mapped, resized and unmapped
 * through the kernel.
 */
#include "osr/persist/detail/heap.hpp"

#include <atomic>
#include <cstdint>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define OSR_PERSIST_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define OSR_PERSIST_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define OSR_PERSIST_POISON(p, n) ((void)(p), (void)(n))
#define OSR_PERSIST_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace osr::persist::detail {
namespace {

constexpr std::size_t class_count = heap_max_cached_size / heap_granularity;

struct block
{
    // The link is stored in the freed block itself, so the smallest rounded size must have room
    // for a pointer.
    block* next;
};

struct free_list
{
    block* head;
    std::size_t count;
};

} // namespace

// Trivially destructible, so it stays usable while other thread-local
// objects are destroyed; the guard below drains it at thread exit. One
// object, so that a call reaches it with one thread-local lookup.
struct thread_heap
{
    free_list lists[class_count];
    std::size_t bytes; // held by all lists
    bool guard_installed;
    bool exiting;
};

namespace {

thread_local thread_heap heap;

std::atomic<std::size_t> released_at_exit{0};

std::size_t drain() noexcept
{
    std::size_t released = 0;
    for (auto& list : heap.lists) {
        while (list.head) {
            block* b = list.head;
            // The link lies in poisoned memory, so it must be unpoisoned before it is read.
            OSR_PERSIST_UNPOISON(b, sizeof(block));
            list.head = b->next;
            ::operator delete(b);
            ++released;
        }
        list.count = 0;
    }
    heap.bytes = 0;
    return released;
}

struct exit_guard
{
    ~exit_guard()
    {
        // Set before draining: thread-local objects destroyed later may still free blocks, and
        // nothing would empty the lists again.
        heap.exiting = true;
        released_at_exit.fetch_add(drain(), std::memory_order_relaxed);
    }
};

void install_guard() noexcept
{
    static thread_local exit_guard guard;
    (void)guard;
    heap.guard_installed = true;
}

constexpr std::size_t rounded(std::size_t bytes)
{
    // Rounds up to a multiple: with a granularity of 16, 17 bytes become 32, which belongs in list
    // 32 / 16 - 1 = 1.
    return (bytes + heap_granularity - 1) / heap_granularity * heap_granularity;
}

void* allocate_from(thread_heap& h, std::size_t bytes)
{
    const std::size_t size = rounded(bytes == 0 ? 1 : bytes);
    if (size > heap_max_cached_size || h.exiting) {
        // Asks for the rounded size, so the block can later serve any request of its class.
        return ::operator new(size);
    }
    auto& list = h.lists[size / heap_granularity - 1];
    if (block* b = list.head) {
        OSR_PERSIST_UNPOISON(b, size);
        list.head = b->next;
        --list.count;
        h.bytes -= size;
        return b;
    }
    return ::operator new(size);
}

// The byte count must round to the same size as at allocation, since it alone picks the list. A
// block from another thread simply joins this thread's lists.
void deallocate_to(thread_heap& h, void* p, std::size_t bytes) noexcept
{
    if (!p) {
        return;
    }
    const std::size_t size = rounded(bytes == 0 ? 1 : bytes);
    if (size > heap_max_cached_size || h.exiting) {
        ::operator delete(p);
        return;
    }
    // The limit covers all lists together, not each one.
    if (h.bytes + size > heap_cache_bytes) {
        ::operator delete(p);
        return;
    }
    auto& list = h.lists[size / heap_granularity - 1];
    if (!h.guard_installed) {
        install_guard();
    }
    auto* b = static_cast<block*>(p);
    b->next = list.head;
    list.head = b;
    ++list.count;
    h.bytes += size;
    // A cached block is dead memory: keep use-after-free visible to ASan.
    OSR_PERSIST_POISON(b, size);
}

} // namespace

namespace {

std::size_t whole_pages(std::size_t bytes)
{
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (bytes > SIZE_MAX - page)
        throw std::bad_alloc{};
    return (bytes == 0 ? 1 : bytes + page - 1) / page * page;
}

} // namespace

void* map_storage(std::size_t bytes)
{
    void* p =
        ::mmap(nullptr, whole_pages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc{};
    return p;
}

void* remap_storage(void* p, std::size_t old_bytes, std::size_t new_bytes)
{
    const std::size_t from = whole_pages(old_bytes);
    const std::size_t to = whole_pages(new_bytes);
    if (from == to)
        return p;
    // The mapping may move, so the old pointer is dead after success; on failure the old mapping
    // stays and the caller still owns it.
    void* q = ::mremap(p, from, to, MREMAP_MAYMOVE);
    if (q == MAP_FAILED)
        throw std::bad_alloc{};
    return q;
}

void unmap_storage(void* p, std::size_t bytes) noexcept
{
    if (p)
        ::munmap(p, whole_pages(bytes));
}

thread_heap& local_heap() noexcept
{
    return heap;
}

void* heap_allocate(std::size_t bytes)
{
    return allocate_from(heap, bytes);
}

void heap_deallocate(void* p, std::size_t bytes) noexcept
{
    deallocate_to(heap, p, bytes);
}

// The heap passed must be the calling thread's own: its lists have no lock, and the guard drains
// only that thread's heap.
void* heap_allocate(thread_heap& h, std::size_t bytes)
{
    return allocate_from(h, bytes);
}

void heap_deallocate(thread_heap& h, void* p, std::size_t bytes) noexcept
{
    deallocate_to(h, p, bytes);
}

std::size_t heap_cached_blocks() noexcept
{
    std::size_t n = 0;
    for (const auto& list : heap.lists) {
        n += list.count;
    }
    return n;
}

std::size_t heap_cached_bytes() noexcept
{
    return heap.bytes;
}

std::size_t heap_blocks_released_at_thread_exit() noexcept
{
    return released_at_exit.load(std::memory_order_relaxed);
}

} // namespace osr::persist::detail
