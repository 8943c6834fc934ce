#pragma once

#include "osr/persist/detail/heap.hpp"
#include "osr/persist/detail/refcount.hpp"

#include <algorithm>
#include <bit>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace osr::persist::detail {

// Header of every node of a sequence tree.
struct rrb_node : refcounted
{
    std::uint8_t height = 0;   // 0: a leaf
    std::uint8_t count = 0;    // elements of a leaf, children of an inner node
    std::uint8_t capacity = 0; // element slots of a leaf
    bool relaxed = false;      // an inner node with a table of subtree sizes
};

// A persistent sequence: a relaxed radix-balanced tree of 32-way inner nodes
// over leaves of up to 32 elements (fewer for large elements, so a leaf
// stays within a kilobyte), plus a tail leaf that holds the last elements.
//
// An inner node is regular when every child but the last is full; an index
// then picks its child by its bits alone. Concatenation and slicing leave
// nodes with children that are not full; those nodes keep a table of
// cumulative sizes, and a lookup starts at the radix guess and steps right.
// Concatenation rebalances the nodes along the seam, so that a level never
// holds more than two nodes beyond the fewest that could hold its slots.
//
// Nodes are shared between versions by reference counts. A node is changed
// in place only when it is reachable through nodes that all have a single
// reference, which is what a transient or a moved-from value holds; every
// other update copies the path to the change.
template <class T> struct rrb
{
    using node = rrb_node;

    static constexpr unsigned branch_bits = 5;
    static constexpr unsigned branches = 1u << branch_bits;
    static constexpr std::size_t leaf_budget = 1024;
    static constexpr unsigned leaf_bits = [] {
        unsigned b = branch_bits;
        while (b > 0 && (std::size_t{1} << b) * sizeof(T) > leaf_budget) {
            --b;
        }
        return b;
    }();
    static constexpr unsigned leaf_capacity = 1u << leaf_bits;

    // Index bits below the children of an inner node of height h >= 1.
    static constexpr unsigned shift(unsigned h) { return leaf_bits + branch_bits * (h - 1); }
    // Elements of a full subtree of height h.
    static constexpr std::size_t full_size(unsigned h)
    {
        const unsigned bits = leaf_bits + branch_bits * h;
        return bits >= 64 ? ~std::size_t{0} : std::size_t{1} << bits;
    }

    // --- memory ----------------------------------------------------------

    static constexpr std::size_t elements_offset = align_up(sizeof(node), alignof(T));
    static constexpr std::size_t children_offset = align_up(sizeof(node), alignof(const node*));
    static constexpr std::size_t sizes_offset =
        align_up(children_offset + branches * sizeof(const node*), alignof(std::size_t));

    static constexpr std::size_t leaf_bytes(unsigned capacity)
    {
        return elements_offset + capacity * sizeof(T);
    }
    static constexpr std::size_t inner_bytes(bool relaxed)
    {
        return relaxed ? sizes_offset + branches * sizeof(std::size_t) : sizes_offset;
    }

    static node* mut(const node* n) { return const_cast<node*>(n); }
    static T* data(const node* n)
    {
        return std::launder(
            reinterpret_cast<T*>(reinterpret_cast<char*>(mut(n)) + elements_offset));
    }
    static const node** kids(const node* n)
    {
        return reinterpret_cast<const node**>(reinterpret_cast<char*>(mut(n)) + children_offset);
    }
    static std::size_t* sizes(const node* n)
    {
        return reinterpret_cast<std::size_t*>(reinterpret_cast<char*>(mut(n)) + sizes_offset);
    }

    static node* new_leaf(unsigned capacity)
    {
        static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned elements");
        auto* n = new (heap_allocate(leaf_bytes(capacity))) node;
        n->capacity = static_cast<std::uint8_t>(capacity);
        return n;
    }
    static node* new_inner(unsigned height, bool relaxed)
    {
        auto* n = new (heap_allocate(inner_bytes(relaxed))) node;
        n->height = static_cast<std::uint8_t>(height);
        n->relaxed = relaxed;
        return n;
    }
    // Frees the node's memory; its elements or children are gone already.
    static void free_shell(const node* n) noexcept { free_shell(local_heap(), n); }
    static void free_shell(thread_heap& h, const node* n) noexcept
    {
        const std::size_t bytes =
            n->height == 0 ? leaf_bytes(n->capacity) : inner_bytes(n->relaxed);
        n->~node();
        heap_deallocate(h, mut(n), bytes);
    }

    // Reference counts of children sit in as many cold cache lines, and a
    // locked add waits for its line: ask for all of them first, so that the
    // misses overlap.
    static void prefetch_children(const node* n) noexcept
    {
        for (unsigned k = 0; k < n->count; ++k) {
            __builtin_prefetch(kids(n)[k], 1);
        }
    }

    static void retain(const node* n) noexcept
    {
        if (n) {
            n->retain();
        }
    }
    static void release(const node* n) noexcept
    {
        if (n && n->release()) {
            destroy(local_heap(), n);
        }
    }
    // Frees n, whose last reference is gone, and what only it held; one
    // lookup of the free lists serves the whole walk.
    static void destroy(thread_heap& h, const node* n) noexcept
    {
        if (n->height == 0) {
            std::destroy_n(data(n), n->count);
        } else {
            prefetch_children(n);
            for (unsigned k = 0; k < n->count; ++k) {
                const node* c = kids(n)[k];
                if (c && c->release()) {
                    destroy(h, c);
                }
            }
        }
        free_shell(h, n);
    }
    // The caller holds the only reference: no other thread can reach the
    // node, and acquire orders its writes after every earlier release.
    static bool unique(const node* n) { return n->refs.load(std::memory_order_acquire) == 1; }

    struct releaser
    {
        void operator()(const node* n) const noexcept { release(n); }
    };
    using ref = node_ptr<node, releaser>;

    // Builds one leaf; cleans up if an element throws.
    class leaf_builder
    {
    public:
        explicit leaf_builder(unsigned capacity) : n_(new_leaf(capacity)) {}
        leaf_builder(const leaf_builder&) = delete;
        leaf_builder& operator=(const leaf_builder&) = delete;
        ~leaf_builder()
        {
            if (n_) {
                std::destroy_n(data(n_), n_->count);
                free_shell(n_);
            }
        }
        template <class... A> void emplace(A&&... a)
        {
            new (data(n_) + n_->count) T(std::forward<A>(a)...);
            ++n_->count;
        }
        void copy(const T* first, const T* last)
        {
            for (; first != last; ++first) {
                emplace(*first);
            }
        }
        // Moves where moving cannot throw, so that a throw leaves the source whole.
        void take(T* first, T* last)
        {
            for (; first != last; ++first) {
                emplace(std::move_if_noexcept(*first));
            }
        }
        // Trivially copyable elements, all at once.
        void fill(const T* first, unsigned k)
        {
            std::memcpy(static_cast<void*>(data(n_) + n_->count), first, k * sizeof(T));
            n_->count = static_cast<std::uint8_t>(n_->count + k);
        }
        unsigned count() const { return n_->count; }
        const node* finish() { return std::exchange(n_, nullptr); }

    private:
        node* n_;
    };

    // --- the value -------------------------------------------------------

    struct tree
    {
        const node* root = nullptr; // null when every element sits in the tail
        const node* tail = nullptr; // null only when empty
        std::size_t size = 0;

        tree() = default;
        tree(const tree& o) noexcept : root(o.root), tail(o.tail), size(o.size)
        {
            retain(root);
            retain(tail);
        }
        tree(tree&& o) noexcept
            : root(std::exchange(o.root, nullptr)), tail(std::exchange(o.tail, nullptr)),
              size(std::exchange(o.size, 0))
        {
        }
        tree& operator=(const tree& o) noexcept
        {
            tree copy(o);
            swap(copy);
            return *this;
        }
        tree& operator=(tree&& o) noexcept
        {
            tree moved(std::move(o));
            swap(moved);
            return *this;
        }
        ~tree()
        {
            release(root);
            release(tail);
        }
        void swap(tree& o) noexcept
        {
            std::swap(root, o.root);
            std::swap(tail, o.tail);
            std::swap(size, o.size);
        }
        std::size_t tail_offset() const { return size - (tail ? tail->count : 0); }
    };

    // --- reading ---------------------------------------------------------

    // The child of inner node n (height h) holding relative index i; i
    // becomes the index within that child.
    static unsigned child_index(const node* n, unsigned h, std::size_t& i)
    {
        const unsigned s = shift(h);
        auto k = static_cast<unsigned>(i >> s);
        if (n->relaxed) {
            const std::size_t* sz = sizes(n);
            while (sz[k] <= i) {
                ++k;
            }
            if (k > 0) {
                i -= sz[k - 1];
            }
        } else {
            i -= std::size_t{k} << s;
        }
        return k;
    }

    static const T& get(const tree& t, std::size_t i)
    {
        const std::size_t off = t.tail_offset();
        if (i >= off) {
            return data(t.tail)[i - off];
        }
        const node* n = t.root;
        for (unsigned h = n->height; h > 0; --h) {
            n = kids(n)[child_index(n, h, i)];
        }
        return data(n)[i];
    }

    // The leaf holding index i: its elements, the index of its first one and
    // its element count.
    static const T* leaf_at(const node* root, const node* tail, std::size_t tail_offset,
                            std::size_t i, std::size_t& first, std::size_t& count)
    {
        if (i >= tail_offset) {
            first = tail_offset;
            count = tail->count;
            return data(tail);
        }
        const node* n = root;
        std::size_t r = i;
        for (unsigned h = n->height; h > 0; --h) {
            n = kids(n)[child_index(n, h, r)];
        }
        first = i - r;
        count = n->count;
        return data(n);
    }

    static std::size_t subtree_size(const node* n)
    {
        std::size_t total = 0;
        for (unsigned h = n->height; h > 0; --h) {
            if (n->relaxed) {
                return total + sizes(n)[n->count - 1];
            }
            total += std::size_t{n->count - 1u} << shift(h);
            n = kids(n)[n->count - 1];
        }
        return total + n->count;
    }

    // Elements in the children 0..k of inner node n (of subtree size total).
    static std::size_t child_end(const node* n, unsigned k, std::size_t total)
    {
        if (n->relaxed) {
            return sizes(n)[k];
        }
        return k + 1u == n->count ? total : std::size_t{k + 1u} << shift(n->height);
    }

    // --- owning nodes ----------------------------------------------------

    // Makes the leaf in slot ours, with room for at least `room` elements.
    static node* own_leaf(const node*& slot, unsigned room)
    {
        const node* x = slot;
        const bool mine = unique(x);
        if (mine && x->capacity >= room) {
            return mut(x);
        }
        leaf_builder b(std::max<unsigned>(room, x->count));
        if (mine) {
            b.take(data(x), data(x) + x->count);
        } else {
            b.copy(data(x), data(x) + x->count);
        }
        slot = b.finish();
        release(x);
        return mut(slot);
    }

    // Makes the inner node in slot ours.
    static node* own_inner(const node*& slot)
    {
        const node* x = slot;
        if (unique(x)) {
            return mut(x);
        }
        prefetch_children(x);
        node* c = new_inner(x->height, x->relaxed);
        c->count = x->count;
        for (unsigned k = 0; k < x->count; ++k) {
            kids(c)[k] = kids(x)[k];
            retain(kids(x)[k]);
        }
        if (x->relaxed) {
            std::copy_n(sizes(x), x->count, sizes(c));
        }
        slot = c;
        release(x);
        return c;
    }

    // Replaces the regular inner node in slot by an equal relaxed one.
    static node* make_relaxed(const node*& slot, std::size_t total)
    {
        const node* x = slot;
        node* c = new_inner(x->height, true);
        c->count = x->count;
        const bool mine = unique(x);
        for (unsigned k = 0; k < x->count; ++k) {
            kids(c)[k] = kids(x)[k];
            sizes(c)[k] = child_end(x, k, total);
            if (!mine) {
                retain(kids(x)[k]);
            }
        }
        slot = c;
        if (mine) {
            free_shell(x);
        } else {
            release(x);
        }
        return c;
    }

    // An inner node of height h over children (each a reference it takes over).
    static ref make_inner(unsigned h, ref* children, unsigned count)
    {
        std::size_t ends[branches];
        bool regular = true;
        std::size_t total = 0;
        for (unsigned k = 0; k < count; ++k) {
            const std::size_t s = subtree_size(children[k].get());
            if (k + 1 < count && s != full_size(h - 1)) {
                regular = false;
            }
            total += s;
            ends[k] = total;
        }
        node* n = new_inner(h, !regular);
        n->count = static_cast<std::uint8_t>(count);
        for (unsigned k = 0; k < count; ++k) {
            kids(n)[k] = children[k].leak();
        }
        if (!regular) {
            std::copy_n(ends, count, sizes(n));
        }
        return ref(n);
    }

    // A chain of single-child inner nodes of heights 1..h over leaf, which
    // it takes over only when it returns.
    static const node* new_path(unsigned h, const node* leaf)
    {
        const node* top = leaf;
        unsigned built = 0;
        try {
            for (unsigned lh = 1; lh <= h; ++lh) {
                node* n = new_inner(lh, false);
                kids(n)[0] = top;
                n->count = 1;
                top = n;
                ++built;
            }
        } catch (...) {
            for (; built > 0; --built) {
                const node* below = kids(top)[0];
                free_shell(top);
                top = below;
            }
            throw;
        }
        return top;
    }

    // Removes inner roots with a single child.
    static void collapse(const node*& root)
    {
        while (root && root->height > 0 && root->count == 1) {
            const node* c = kids(root)[0];
            if (unique(root)) {
                free_shell(root);
            } else {
                retain(c);
                release(root);
            }
            root = c;
        }
    }

    // --- appending -------------------------------------------------------

    // Appends a leaf to the tree at root, which holds tree_size elements.
    // The leaf's reference is taken over only when this returns.
    static void push_leaf(const node*& root, std::size_t tree_size, const node* leaf)
    {
        const std::size_t added = leaf->count;
        if (!root) {
            root = leaf;
            return;
        }
        const unsigned h = root->height;
        if (h == 0) {
            const bool relaxed = root->count != leaf_capacity;
            node* n = new_inner(1, relaxed);
            kids(n)[0] = root;
            kids(n)[1] = leaf;
            n->count = 2;
            if (relaxed) {
                sizes(n)[0] = root->count;
                sizes(n)[1] = root->count + added;
            }
            root = n;
            return;
        }
        // The lowest node of the right spine with a free slot takes the leaf
        // (under new single-child nodes down to the leaf level).
        unsigned room = 0;
        {
            const node* n = root;
            for (unsigned lh = h;; --lh) {
                if (n->count < branches) {
                    room = lh;
                }
                if (lh == 1) {
                    break;
                }
                n = kids(n)[n->count - 1];
            }
        }
        if (room == 0) {
            const node* path = new_path(h, leaf);
            node* n = nullptr;
            try {
                n = new_inner(h + 1, tree_size != full_size(h));
            } catch (...) {
                for (const node* p = path; p != leaf;) {
                    const node* below = kids(p)[0];
                    free_shell(p);
                    p = below;
                }
                throw;
            }
            kids(n)[0] = root;
            kids(n)[1] = path;
            n->count = 2;
            if (n->relaxed) {
                sizes(n)[0] = tree_size;
                sizes(n)[1] = tree_size + added;
            }
            root = n;
            return;
        }
        // First every allocation: own the spine down to the taking node and
        // make that one relaxed if its last child is not full.
        const node** slot = &root;
        std::size_t total = tree_size;
        for (unsigned lh = h;; --lh) {
            node* n = own_inner(*slot);
            const unsigned last = n->count - 1u;
            const std::size_t last_start = last == 0 ? 0 : child_end(n, last - 1, total);
            if (lh == room) {
                if (!n->relaxed && total - last_start != full_size(lh - 1)) {
                    make_relaxed(*slot, total);
                }
                break;
            }
            total -= last_start;
            slot = &kids(n)[last];
        }
        const node* path = new_path(room - 1, leaf);
        // Then link, which cannot throw.
        const node* n = root;
        for (unsigned lh = h;; --lh) {
            if (lh == room) {
                node* m = mut(n);
                kids(m)[m->count] = path;
                if (m->relaxed) {
                    sizes(m)[m->count] = sizes(m)[m->count - 1] + added;
                }
                ++m->count;
                return;
            }
            if (n->relaxed) {
                sizes(n)[n->count - 1] += added;
            }
            n = kids(n)[n->count - 1];
        }
    }

    // exact: leaves get just the room they need (updates of shared values);
    // otherwise the tail grows geometrically (transients, moved-from values).
    static void push_back(tree& t, T&& v, bool exact)
    {
        if (!t.tail) {
            leaf_builder b(1);
            b.emplace(std::move(v));
            t.tail = b.finish();
            t.size = 1;
            return;
        }
        const unsigned tc = t.tail->count;
        if (tc < leaf_capacity) {
            node* tl = own_leaf(t.tail, exact ? tc + 1 : std::bit_ceil(tc + 1));
            new (data(tl) + tc) T(std::move(v));
            ++tl->count;
            ++t.size;
            return;
        }
        leaf_builder b(exact ? 1 : leaf_capacity);
        b.emplace(std::move(v));
        push_leaf(t.root, t.tail_offset(), t.tail);
        t.tail = b.finish();
        ++t.size;
    }

    // Appends n elements from first: the tail is filled up, and then whole
    // leaves are built at once. A throw keeps the elements appended before it.
    static void append(tree& t, const T* first, std::size_t n, bool exact)
    {
        if (n == 0) {
            return;
        }
        if (t.tail && t.tail->count < leaf_capacity) {
            const unsigned tc = t.tail->count;
            const auto k = static_cast<unsigned>(std::min<std::size_t>(n, leaf_capacity - tc));
            node* tl = own_leaf(t.tail, exact ? tc + k : std::bit_ceil(tc + k));
            if constexpr (std::is_trivially_copyable_v<T>) {
                std::memcpy(static_cast<void*>(data(tl) + tc), first, k * sizeof(T));
                tl->count = static_cast<std::uint8_t>(tc + k);
                t.size += k;
            } else {
                for (unsigned j = 0; j < k; ++j) {
                    new (data(tl) + tc + j) T(first[j]);
                    ++tl->count;
                    ++t.size;
                }
            }
            first += k;
            n -= k;
        }
        while (n > 0) {
            const auto k = static_cast<unsigned>(std::min<std::size_t>(n, leaf_capacity));
            leaf_builder b(exact ? k : leaf_capacity);
            if constexpr (std::is_trivially_copyable_v<T>) {
                b.fill(first, k);
            } else {
                b.copy(first, first + k);
            }
            if (t.tail) {
                push_leaf(t.root, t.tail_offset(), t.tail);
            }
            t.tail = b.finish();
            t.size += k;
            first += k;
            n -= k;
        }
    }

    // --- updates ---------------------------------------------------------

    // Element j of the leaf in slot becomes next.
    static void replace_in_leaf(const node*& slot, std::size_t j, T&& next)
    {
        const node* x = slot;
        if constexpr (std::is_nothrow_move_constructible_v<T>) {
            if (unique(x)) {
                T* e = data(x) + j;
                std::destroy_at(e);
                new (e) T(std::move(next));
                return;
            }
        }
        const T* e = data(x);
        leaf_builder b(x->count);
        b.copy(e, e + j);
        b.emplace(std::move(next));
        b.copy(e + j + 1, e + x->count);
        slot = b.finish();
        release(x);
    }

    static void assign(tree& t, std::size_t i, T&& next)
    {
        const std::size_t off = t.tail_offset();
        if (i >= off) {
            replace_in_leaf(t.tail, i - off, std::move(next));
            return;
        }
        const node** slot = &t.root;
        while ((*slot)->height > 0) {
            node* n = own_inner(*slot);
            slot = &kids(n)[child_index(n, n->height, i)];
        }
        replace_in_leaf(*slot, i, std::move(next));
    }

    // --- slicing ---------------------------------------------------------

    // Keeps the first n (1 <= n <= size) elements of the subtree in slot.
    static void slice_right(const node*& slot, std::size_t n)
    {
        const node* x = slot;
        if (x->height == 0) {
            if (n == x->count) {
                return;
            }
            if (unique(x)) {
                std::destroy(data(x) + n, data(x) + x->count);
                mut(x)->count = static_cast<std::uint8_t>(n);
                return;
            }
            leaf_builder b(static_cast<unsigned>(n));
            b.copy(data(x), data(x) + n);
            slot = b.finish();
            release(x);
            return;
        }
        std::size_t r = n - 1;
        const unsigned k = child_index(x, x->height, r);
        node* m = own_inner(slot);
        slice_right(kids(m)[k], r + 1);
        for (unsigned j = k + 1; j < m->count; ++j) {
            release(kids(m)[j]);
        }
        m->count = static_cast<std::uint8_t>(k + 1);
        if (m->relaxed) {
            sizes(m)[k] = n;
        }
    }

    // Removes the last leaf of the subtree in slot and hands over its
    // reference; the slot becomes null when nothing is left.
    static const node* pop_last_leaf(const node*& slot)
    {
        if (slot->height == 0) {
            return std::exchange(slot, nullptr);
        }
        node* m = own_inner(slot);
        const node*& last = kids(m)[m->count - 1];
        const node* leaf = pop_last_leaf(last);
        if (!last) {
            if (--m->count == 0) {
                free_shell(m);
                slot = nullptr;
            }
        } else if (m->relaxed) {
            sizes(m)[m->count - 1] -= leaf->count;
        }
        return leaf;
    }

    // Drops the first n (0 < n < count) elements of the leaf in slot.
    static void drop_front_leaf(const node*& slot, std::size_t n)
    {
        const node* x = slot;
        const unsigned c = x->count;
        if constexpr (std::is_nothrow_move_constructible_v<T>) {
            if (unique(x)) {
                T* e = data(x);
                for (std::size_t j = 0; j + n < c; ++j) {
                    std::destroy_at(e + j);
                    new (e + j) T(std::move(e[j + n]));
                }
                std::destroy(e + (c - n), e + c);
                mut(x)->count = static_cast<std::uint8_t>(c - n);
                return;
            }
        }
        leaf_builder b(static_cast<unsigned>(c - n));
        b.copy(data(x) + n, data(x) + c);
        slot = b.finish();
        release(x);
    }

    // Drops the first n (0 <= n < size) elements of the subtree in slot.
    static void slice_left(const node*& slot, std::size_t n)
    {
        if (n == 0) {
            return;
        }
        const node* x = slot;
        if (x->height == 0) {
            drop_front_leaf(slot, n);
            return;
        }
        const unsigned h = x->height;
        std::size_t r = n;
        const unsigned k = child_index(x, h, r);
        const unsigned count = x->count - k;
        const std::size_t total = subtree_size(x);
        std::size_t ends[branches];
        for (unsigned j = 0; j < count; ++j) {
            ends[j] = child_end(x, k + j, total) - n;
        }
        const bool relaxed = x->relaxed || r != 0;
        if (unique(x) && x->relaxed == relaxed) {
            node* m = mut(x);
            slice_left(kids(m)[k], r);
            for (unsigned j = 0; j < k; ++j) {
                release(kids(m)[j]);
            }
            std::copy(kids(m) + k, kids(m) + m->count, kids(m));
            m->count = static_cast<std::uint8_t>(count);
            if (relaxed) {
                std::copy_n(ends, count, sizes(m));
            }
            return;
        }
        node* m = new_inner(h, relaxed);
        for (unsigned j = 0; j < count; ++j) {
            kids(m)[j] = kids(x)[k + j];
            retain(kids(m)[j]);
        }
        m->count = static_cast<std::uint8_t>(count);
        ref hold(m);
        slice_left(kids(m)[0], r);
        if (relaxed) {
            std::copy_n(ends, count, sizes(m));
        }
        slot = hold.leak();
        release(x);
    }

    static void take(tree& t, std::size_t n)
    {
        if (n >= t.size) {
            return;
        }
        if (n == 0) {
            t = tree{};
            return;
        }
        const std::size_t off = t.tail_offset();
        if (n > off) {
            slice_right(t.tail, n - off);
            t.size = n;
            return;
        }
        // The tail goes; the last leaf of what is kept becomes the tail.
        slice_right(t.root, n);
        const node* leaf = pop_last_leaf(t.root);
        release(t.tail);
        t.tail = leaf;
        collapse(t.root);
        t.size = n;
    }

    static void drop(tree& t, std::size_t n)
    {
        if (n == 0) {
            return;
        }
        if (n >= t.size) {
            t = tree{};
            return;
        }
        const std::size_t off = t.tail_offset();
        if (n >= off) {
            if (n > off) {
                drop_front_leaf(t.tail, n - off);
            }
            release(t.root);
            t.root = nullptr;
            t.size -= n;
            return;
        }
        slice_left(t.root, n);
        collapse(t.root);
        t.size -= n;
    }

    // --- concatenation ---------------------------------------------------

    using node_list = std::vector<ref>;

    // Redistributes the slots of nodes (all of height h) so that there are at
    // most `extra` nodes beyond the fewest that could hold them; nodes that
    // keep their slots are shared, not copied.
    static void rebalance(node_list& nodes, unsigned h, unsigned extra)
    {
        const unsigned width = h == 0 ? leaf_capacity : branches;
        std::size_t n = nodes.size();
        std::vector<unsigned> plan(n);
        std::size_t slots = 0;
        for (std::size_t i = 0; i < n; ++i) {
            plan[i] = nodes[i]->count;
            slots += plan[i];
        }
        const std::size_t fewest = (slots + width - 1) / width;
        if (n <= fewest + extra) {
            return;
        }
        // Pour the first short node into the ones after it until one node
        // is gone; repeat while there are too many.
        std::size_t i = 0;
        while (fewest + extra < n) {
            while (plan[i] >= width) {
                ++i;
            }
            unsigned remaining = plan[i];
            while (remaining > 0) {
                const unsigned size = std::min(remaining + plan[i + 1], width);
                remaining = remaining + plan[i + 1] - size;
                plan[i] = size;
                ++i;
            }
            for (std::size_t j = i; j + 1 < n; ++j) {
                plan[j] = plan[j + 1];
            }
            --n;
            --i;
        }
        node_list out;
        out.reserve(n);
        std::size_t src = 0;
        unsigned used = 0; // slots of nodes[src] already taken
        for (std::size_t p = 0; p < n; ++p) {
            const unsigned want = plan[p];
            if (used == 0 && nodes[src]->count == want) {
                out.push_back(std::move(nodes[src++]));
                continue;
            }
            if (h == 0) {
                leaf_builder b(want);
                while (b.count() < want) {
                    const node* s = nodes[src].get();
                    const unsigned take = std::min(want - b.count(), s->count - used);
                    b.copy(data(s) + used, data(s) + used + take);
                    used += take;
                    if (used == s->count) {
                        ++src;
                        used = 0;
                    }
                }
                out.push_back(ref(b.finish()));
            } else {
                ref children[branches];
                for (unsigned c = 0; c < want; ++c) {
                    const node* s = nodes[src].get();
                    children[c] = ref::share(kids(s)[used]);
                    if (++used == s->count) {
                        ++src;
                        used = 0;
                    }
                }
                out.push_back(make_inner(h, children, want));
            }
        }
        nodes = std::move(out);
    }

    // Parents of height h over nodes, 32 to a parent.
    static node_list group(node_list& nodes, unsigned h)
    {
        node_list parents;
        for (std::size_t i = 0; i < nodes.size(); i += branches) {
            const auto n = static_cast<unsigned>(std::min<std::size_t>(branches, nodes.size() - i));
            parents.push_back(make_inner(h, nodes.data() + i, n));
        }
        return parents;
    }

    // The nodes, of the greater height of l and r, that hold l then r.
    static node_list merge(const node* l, const node* r)
    {
        const unsigned hl = l->height;
        const unsigned hr = r->height;
        node_list all;
        if (hl == 0 && hr == 0) {
            all.push_back(ref::share(l));
            all.push_back(ref::share(r));
            return all;
        }
        const unsigned h = std::max(hl, hr);
        node_list centre;
        if (hl > hr) {
            centre = merge(kids(l)[l->count - 1], r);
        } else if (hl < hr) {
            centre = merge(l, kids(r)[0]);
        } else {
            centre = merge(kids(l)[l->count - 1], kids(r)[0]);
        }
        all.reserve(2 * branches + 2);
        if (hl >= hr) {
            for (unsigned k = 0; k + 1u < l->count; ++k) {
                all.push_back(ref::share(kids(l)[k]));
            }
        }
        for (auto& c : centre) {
            all.push_back(std::move(c));
        }
        if (hr >= hl) {
            for (unsigned k = 1; k < r->count; ++k) {
                all.push_back(ref::share(kids(r)[k]));
            }
        }
        rebalance(all, h - 1, 2);
        return group(all, h);
    }

    static const node* concat_trees(const node* l, const node* r)
    {
        node_list top = merge(l, r);
        const unsigned h = top.front()->height;
        rebalance(top, h, 0);
        if (top.size() == 1) {
            return top.front().leak();
        }
        return make_inner(h + 1, top.data(), static_cast<unsigned>(top.size())).leak();
    }

    static void concat(tree& a, const tree& b)
    {
        if (b.size == 0) {
            return;
        }
        if (a.size == 0) {
            a = b;
            return;
        }
        const unsigned ta = a.tail->count;
        const unsigned tb = b.tail->count;
        const T* be = data(b.tail);
        if (!b.root) {
            if (ta + tb <= leaf_capacity) {
                leaf_builder joined(ta + tb);
                joined.copy(data(a.tail), data(a.tail) + ta);
                joined.copy(be, be + tb);
                release(a.tail);
                a.tail = joined.finish();
                a.size += tb;
                return;
            }
            // Fill a's tail from b's, push it, and keep the rest as the tail.
            const unsigned fill = leaf_capacity - ta;
            leaf_builder full(leaf_capacity);
            full.copy(data(a.tail), data(a.tail) + ta);
            full.copy(be, be + fill);
            leaf_builder rest(tb - fill);
            rest.copy(be + fill, be + tb);
            ref pushed(full.finish());
            push_leaf(a.root, a.tail_offset(), pushed.get());
            pushed.leak();
            release(a.tail);
            a.tail = rest.finish();
            a.size += tb;
            return;
        }
        push_leaf(a.root, a.tail_offset(), a.tail);
        a.tail = nullptr;
        const node* joined = concat_trees(a.root, b.root);
        release(a.root);
        a.root = joined;
        collapse(a.root);
        a.tail = b.tail;
        retain(a.tail);
        a.size += b.size;
    }

    // --- edits inside one leaf ---------------------------------------------

    struct path_step
    {
        node* n;
        unsigned k; // the child on the path
    };

    // Owns the inner nodes from the root down to the leaf holding index i
    // (relative to the tree); relaxed turns every node whose child on the
    // path is not its last into a relaxed one (and the leaf's parent when
    // split is set). Returns the depth; steps[depth - 1] is the leaf's parent.
    static unsigned own_path(tree& t, std::size_t i, path_step* steps, bool relax_inner,
                             bool relax_parent)
    {
        const node** slot = &t.root;
        unsigned depth = 0;
        while ((*slot)->height > 0) {
            node* m = own_inner(*slot);
            std::size_t r = i;
            const unsigned k = child_index(m, m->height, r);
            const bool relax =
                (relax_inner && k + 1u != m->count) || (relax_parent && m->height == 1);
            if (relax && !m->relaxed) {
                m = make_relaxed(*slot, subtree_size(m));
            }
            steps[depth++] = path_step{m, k};
            i = r;
            slot = &kids(m)[k];
        }
        return depth;
    }

    static void add_to_sizes(path_step* steps, unsigned depth, std::ptrdiff_t d)
    {
        for (unsigned s = 0; s < depth; ++s) {
            node* m = steps[s].n;
            if (m->relaxed) {
                for (unsigned j = steps[s].k; j < m->count; ++j) {
                    sizes(m)[j] =
                        static_cast<std::size_t>(static_cast<std::ptrdiff_t>(sizes(m)[j]) + d);
                }
            }
        }
    }

    // Inserts v before tree index i when its leaf has room, or when the leaf
    // can split into two under a parent with a free slot; false otherwise.
    static bool insert_in_leaf(tree& t, std::size_t i, T&& v)
    {
        const node* n = t.root;
        const node* parent = nullptr;
        std::size_t r = i;
        while (n->height > 0) {
            parent = n;
            n = kids(n)[child_index(n, n->height, r)];
        }
        const bool split = n->count == leaf_capacity;
        if (split && (!parent || parent->count == branches)) {
            return false;
        }
        // A leaf with room, or a parent with a free slot, is never below a
        // full child, so regular nodes above stay regular.
        path_step steps[16];
        const unsigned depth = own_path(t, i, steps, false, split);
        const node*& slot = depth ? kids(steps[depth - 1].n)[steps[depth - 1].k] : t.root;
        const node* x = slot;
        const T* e = data(x);
        const unsigned c = x->count;
        if (!split) {
            leaf_builder b(c + 1);
            if (unique(x)) {
                b.take(data(x), data(x) + r);
                b.emplace(std::move(v));
                b.take(data(x) + r, data(x) + c);
            } else {
                b.copy(e, e + r);
                b.emplace(std::move(v));
                b.copy(e + r, e + c);
            }
            slot = b.finish();
            release(x);
            add_to_sizes(steps, depth, 1);
            ++t.size;
            return true;
        }
        const unsigned total = c + 1;
        const unsigned half = total / 2;
        leaf_builder lb(half);
        leaf_builder rb(total - half);
        for (unsigned j = 0, src = 0; j < total; ++j) {
            auto& b = j < half ? lb : rb;
            if (j == r) {
                b.emplace(std::move(v));
            } else {
                b.emplace(e[src++]);
            }
        }
        // The parent is relaxed: the two halves take the place of the leaf.
        node* p = steps[depth - 1].n;
        const unsigned k = steps[depth - 1].k;
        const std::size_t start = k > 0 ? sizes(p)[k - 1] : 0;
        std::copy_backward(kids(p) + k + 1, kids(p) + p->count, kids(p) + p->count + 1);
        std::copy_backward(sizes(p) + k + 1, sizes(p) + p->count, sizes(p) + p->count + 1);
        ++p->count;
        kids(p)[k] = lb.finish();
        kids(p)[k + 1] = rb.finish();
        sizes(p)[k] = start + half;
        sizes(p)[k + 1] = start + total;
        for (unsigned j = k + 2; j < p->count; ++j) {
            ++sizes(p)[j];
        }
        release(x);
        add_to_sizes(steps, depth - 1, 1);
        ++t.size;
        return true;
    }

    // Erases tree index i when its leaf stays at least half full.
    static bool erase_in_leaf(tree& t, std::size_t i)
    {
        const node* n = t.root;
        std::size_t r = i;
        while (n->height > 0) {
            n = kids(n)[child_index(n, n->height, r)];
        }
        if (n->count <= 1 || n->count <= leaf_capacity / 2) {
            return false;
        }
        path_step steps[16];
        const unsigned depth = own_path(t, i, steps, true, false);
        const node*& slot = depth ? kids(steps[depth - 1].n)[steps[depth - 1].k] : t.root;
        const node* x = slot;
        const unsigned c = x->count;
        leaf_builder b(c - 1);
        if (unique(x)) {
            b.take(data(x), data(x) + r);
            b.take(data(x) + r + 1, data(x) + c);
        } else {
            b.copy(data(x), data(x) + r);
            b.copy(data(x) + r + 1, data(x) + c);
        }
        slot = b.finish();
        release(x);
        add_to_sizes(steps, depth, -1);
        --t.size;
        return true;
    }

    static void insert(tree& t, std::size_t i, T&& v, bool exact)
    {
        if (i == t.size) {
            push_back(t, std::move(v), exact);
            return;
        }
        const std::size_t off = t.tail_offset();
        if (i >= off && t.tail->count < leaf_capacity) {
            const node* x = t.tail;
            const T* e = data(x);
            const std::size_t j = i - off;
            leaf_builder b(x->count + 1u);
            b.copy(e, e + j);
            b.emplace(std::move(v));
            b.copy(e + j, e + x->count);
            t.tail = b.finish();
            release(x);
            ++t.size;
            return;
        }
        if (i < off && insert_in_leaf(t, i, std::move(v))) {
            return;
        }
        tree right = t;
        drop(right, i);
        take(t, i);
        push_back(t, std::move(v), exact);
        concat(t, right);
    }

    // Erases [first, last), 0 <= first < last <= size.
    static void erase(tree& t, std::size_t first, std::size_t last)
    {
        const std::size_t off = t.tail_offset();
        if (first >= off && (first > off || last < t.size)) {
            const node* x = t.tail;
            const T* e = data(x);
            leaf_builder b(static_cast<unsigned>(x->count - (last - first)));
            b.copy(e, e + (first - off));
            b.copy(e + (last - off), e + x->count);
            t.tail = b.finish();
            release(x);
            t.size -= last - first;
            return;
        }
        if (last == t.size) {
            take(t, first);
            return;
        }
        if (last == first + 1 && last <= off && erase_in_leaf(t, first)) {
            return;
        }
        tree right = t;
        drop(right, last);
        take(t, first);
        concat(t, right);
    }

    // --- comparison ------------------------------------------------------

    // Walks the leaves of a subtree, or of a tree and then its tail, in order.
    class leaf_walker
    {
    public:
        leaf_walker(const node* root, const node* tail) : tail_(tail)
        {
            if (root) {
                descend(root);
            } else {
                leaf_ = std::exchange(tail_, nullptr);
            }
        }
        const node* leaf() const { return leaf_; }
        void next()
        {
            while (depth_ > 0) {
                frame& f = stack_[depth_ - 1];
                if (++f.next < f.n->count) {
                    descend(kids(f.n)[f.next]);
                    return;
                }
                --depth_;
            }
            leaf_ = std::exchange(tail_, nullptr);
        }

    private:
        struct frame
        {
            const node* n;
            unsigned next;
        };
        void descend(const node* n)
        {
            while (n->height > 0) {
                stack_[depth_++] = frame{n, 0};
                n = kids(n)[0];
            }
            leaf_ = n;
        }

        frame stack_[16] = {};
        unsigned depth_ = 0;
        const node* leaf_ = nullptr;
        const node* tail_;
    };

    // f(const T* first, const T* last) for each leaf, in order.
    template <class F> static void for_each_leaf(const tree& t, F&& f)
    {
        if (t.size == 0) {
            return;
        }
        for (leaf_walker w(t.root, t.tail); w.leaf(); w.next()) {
            const T* first = data(w.leaf());
            f(first, first + w.leaf()->count);
        }
    }

    // The comparisons are constrained so that an explicit instance over an
    // element without == still compiles.

    // Element-wise, leaf by leaf; leaves shared at the same place are skipped.
    static bool equal_walk(leaf_walker wa, leaf_walker wb) requires std::equality_comparable<T>
    {
        std::size_t ua = 0; // elements of the current leaf already compared
        std::size_t ub = 0;
        while (wa.leaf() && wb.leaf()) {
            const node* la = wa.leaf();
            const node* lb = wb.leaf();
            std::size_t m = 0;
            if (ua == 0 && ub == 0 && la == lb) {
                m = la->count;
            } else {
                m = std::min<std::size_t>(la->count - ua, lb->count - ub);
                if (!std::equal(data(la) + ua, data(la) + ua + m, data(lb) + ub)) {
                    return false;
                }
            }
            ua += m;
            ub += m;
            if (ua == la->count) {
                wa.next();
                ua = 0;
            }
            if (ub == lb->count) {
                wb.next();
                ub = 0;
            }
        }
        return true;
    }

    // Two subtrees of the same size; the same node in the same place of both
    // is not visited.
    static bool equal_nodes(const node* a, const node* b) requires std::equality_comparable<T>
    {
        if (a == b) {
            return true;
        }
        if (a->height == b->height && a->height > 0 && a->count == b->count) {
            const std::size_t ta = subtree_size(a);
            const std::size_t tb = subtree_size(b);
            bool aligned = ta == tb;
            for (unsigned k = 0; aligned && k < a->count; ++k) {
                aligned = child_end(a, k, ta) == child_end(b, k, tb);
            }
            if (aligned) {
                for (unsigned k = 0; k < a->count; ++k) {
                    if (!equal_nodes(kids(a)[k], kids(b)[k])) {
                        return false;
                    }
                }
                return true;
            }
        }
        return equal_walk(leaf_walker(a, nullptr), leaf_walker(b, nullptr));
    }

    static bool equal(const tree& a, const tree& b) requires std::equality_comparable<T>
    {
        if (a.size != b.size) {
            return false;
        }
        if (a.size == 0 || (a.root == b.root && a.tail == b.tail)) {
            return true;
        }
        if (a.tail_offset() == b.tail_offset()) {
            if (a.root && !equal_nodes(a.root, b.root)) {
                return false;
            }
            return a.tail == b.tail ||
                   std::equal(data(a.tail), data(a.tail) + a.tail->count, data(b.tail));
        }
        return equal_walk(leaf_walker(a.root, a.tail), leaf_walker(b.root, b.tail));
    }

    // --- iteration -------------------------------------------------------

    // Random-access iterator by index; it keeps the leaf it last read, so a
    // walk in order costs one descent per leaf.
    class iterator
    {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using iterator_concept = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        iterator() = default;
        iterator(const tree& t, std::size_t index)
            : root_(t.root), tail_(t.tail), tail_offset_(t.tail_offset()), index_(index)
        {
        }

        reference operator*() const { return *locate(); }
        pointer operator->() const { return locate(); }
        reference operator[](difference_type d) const { return *(*this + d); }

        iterator& operator++()
        {
            ++index_;
            return *this;
        }
        iterator operator++(int)
        {
            auto old = *this;
            ++index_;
            return old;
        }
        iterator& operator--()
        {
            --index_;
            return *this;
        }
        iterator operator--(int)
        {
            auto old = *this;
            --index_;
            return old;
        }
        iterator& operator+=(difference_type d)
        {
            index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + d);
            return *this;
        }
        iterator& operator-=(difference_type d) { return *this += -d; }
        friend iterator operator+(iterator it, difference_type d) { return it += d; }
        friend iterator operator+(difference_type d, iterator it) { return it += d; }
        friend iterator operator-(iterator it, difference_type d) { return it -= d; }
        friend difference_type operator-(const iterator& a, const iterator& b)
        {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(const iterator& a, const iterator& b)
        {
            return a.index_ == b.index_;
        }
        friend std::strong_ordering operator<=>(const iterator& a, const iterator& b)
        {
            return a.index_ <=> b.index_;
        }

        std::size_t index() const { return index_; }

    private:
        const T* locate() const
        {
            if (index_ - first_ >= count_) {
                base_ = leaf_at(root_, tail_, tail_offset_, index_, first_, count_);
            }
            return base_ + (index_ - first_);
        }

        const node* root_ = nullptr;
        const node* tail_ = nullptr;
        std::size_t tail_offset_ = 0;
        std::size_t index_ = 0;
        mutable const T* base_ = nullptr;
        mutable std::size_t first_ = 0;
        mutable std::size_t count_ = 0;
    };
};

} // namespace osr::persist::detail
