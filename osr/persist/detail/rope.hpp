/*
 * Implements an immutable random-access sequence as a height-balanced tree, through static
 * functions that borrow raw node pointers and return owning refs; a null pointer is the empty
 * sequence. Building cuts the input into leaves and pairs them up, while inserting, erasing,
 * taking and dropping descend by left_size, write a new leaf and rejoin the untouched siblings on
 * the way back up. Reused subtrees gain a reference, and releasing a root frees just the nodes
 * that nothing else holds. Indices are not checked, and a caller must keep the root referenced
 * while it uses borrowed pointers, element references or iterators.
 */
#pragma once

#include "osr/persist/detail/heap.hpp"
#include "osr/persist/detail/refcount.hpp"

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace osr::persist::detail {

// Header of every node of a sequence tree; height 0 is a leaf.
struct rope_node : refcounted
{
    // Also tells the two node layouts apart, as there is no virtual dispatch: as_leaf fits height
    // 0 and as_inner everything above. An inner node is one higher than its higher child.
    std::uint32_t height = 0;
};

// A persistent sequence: an AVL tree whose leaves hold short runs of
// elements and whose inner nodes know the size of their subtree. Nodes are
// never changed after construction; an update copies the path to the element
// and shares everything else. Insertion, erasure, splitting and
// concatenation are all built on the join of two trees, which costs the
// difference of their heights.
template <class T> struct rope
{
    struct leaf : rope_node
    {
        // Rises while leaf_builder fills the leaf and is fixed afterwards; release works out the
        // size of the memory block from it.
        std::uint32_t count = 0;
    };

    // Owns one reference to each child, and neither child is null. In a finished tree the heights
    // of the two children differ by at most one.
    struct inner : rope_node
    {
        std::size_t size = 0;
        std::size_t left_size = 0; // so a descent reads one node per level
        const rope_node* left = nullptr;
        const rope_node* right = nullptr;
    };

    // Leaves hold about half a kilobyte: short enough that copying one per
    // update stays cheap, long enough that iteration walks few nodes.
    static constexpr std::uint32_t leaf_capacity()
    {
        // Elements of 32 bytes give 512 / 32 = 16 per leaf. Elements of 4 bytes would give 128 and
        // are held to 64; elements of 200 bytes would give 2 and are raised to 4, so such a leaf
        // exceeds half a kilobyte.
        return static_cast<std::uint32_t>(std::clamp<std::size_t>(512 / sizeof(T), 4, 64));
    }

    // The elements share one block with the header and start at the first offset that suits T: a
    // 12-byte header and 8-byte alignment give (12 + 7) / 8 * 8 = 16.
    static constexpr std::size_t elements_offset() { return align_up(sizeof(leaf), alignof(T)); }

    static constexpr std::size_t leaf_bytes(std::size_t n)
    {
        return elements_offset() + n * sizeof(T);
    }

    static const leaf* as_leaf(const rope_node* n) { return static_cast<const leaf*>(n); }
    static const inner* as_inner(const rope_node* n) { return static_cast<const inner*>(n); }

    static const T* elements(const rope_node* n)
    {
        return std::launder(
            reinterpret_cast<const T*>(reinterpret_cast<const char*>(n) + elements_offset()));
    }

    static std::size_t size(const rope_node* n)
    {
        if (!n) {
            return 0;
        }
        return n->height == 0 ? as_leaf(n)->count : as_inner(n)->size;
    }

    // Drops one reference and frees the node if it was the last. A child that another tree still
    // holds merely loses one count, so the recursion stops there; its depth is bounded by the
    // height of the tree.
    static void release(const rope_node* n) noexcept
    {
        if (!n || !n->release()) {
            return;
        }
        if (n->height == 0) {
            const auto* l = as_leaf(n);
            // Read before the header is destroyed, because the size of the block is still needed
            // after that.
            const std::uint32_t count = l->count;
            std::destroy_n(elements(n), count);
            l->~leaf();
            heap_deallocate(const_cast<leaf*>(l), leaf_bytes(count));
        } else {
            const auto* in = as_inner(n);
            release(in->left);
            release(in->right);
            in->~inner();
            heap_deallocate(const_cast<inner*>(in), sizeof(inner));
        }
    }

    struct releaser
    {
        void operator()(const rope_node* n) const noexcept { release(n); }
    };
    using ref = node_ptr<rope_node, releaser>;

    // Builds one leaf of exactly n elements; cleans up if an element throws.
    class leaf_builder
    {
    public:
        explicit leaf_builder(std::uint32_t n) : capacity_(n)
        {
            // heap_allocate is told a size but no alignment, so a type that needs more than the
            // ordinary maximum is rejected here.
            static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned elements");
            leaf_ = new (heap_allocate(leaf_bytes(n))) leaf;
        }
        leaf_builder(const leaf_builder&) = delete;
        leaf_builder& operator=(const leaf_builder&) = delete;
        ~leaf_builder()
        {
            if (leaf_) {
                // Reached with a leaf still held only when finish was not called, as when a copy
                // threw. Just the elements counted so far exist, but the block was allocated for
                // capacity_ of them and is returned with that size.
                std::destroy_n(slots(), leaf_->count);
                leaf_->~leaf();
                heap_deallocate(leaf_, leaf_bytes(capacity_));
            }
        }

        template <class... A> void emplace(A&&... a)
        {
            new (slots() + leaf_->count) T(std::forward<A>(a)...);
            // Counted only after the constructor has returned, so an element whose constructor
            // throws is never destroyed.
            ++leaf_->count;
        }
        void copy(const T* first, const T* last)
        {
            for (; first != last; ++first) {
                emplace(*first);
            }
        }
        // Passes on the reference the node was created with and leaves the destructor nothing to
        // do. Exactly n elements must have been added by then: release frees leaf_bytes(count),
        // which has to equal the leaf_bytes(n) that was allocated.
        ref finish() { return ref(std::exchange(leaf_, nullptr)); }

    private:
        T* slots()
        {
            return reinterpret_cast<T*>(reinterpret_cast<char*>(leaf_) + elements_offset());
        }

        leaf* leaf_;
        std::uint32_t capacity_;
    };

    static ref single(T&& v)
    {
        leaf_builder b(1);
        b.emplace(std::move(v));
        return b.finish();
    }

    // Joins two non-null trees under a new node without looking at their balance; callers either
    // know that the heights fit or rotate the result afterwards.
    static ref make_inner(ref l, ref r)
    {
        auto* n = new (heap_allocate(sizeof(inner))) inner;
        n->height = std::max(l->height, r->height) + 1;
        n->left_size = size(l.get());
        n->size = n->left_size + size(r.get());
        // The children are given up only after the allocation has succeeded; had it thrown, l and
        // r would still own them and release them.
        n->left = l.leak();
        n->right = r.leak();
        return ref(n);
    }

    // --- reading ---------------------------------------------------------

    static const T& get(const rope_node* n, std::size_t i)
    {
        // Needs a non-null n and i below its size. Going right makes i relative to that subtree:
        // with left_size 44, index 50 becomes index 6 on the right.
        while (n->height != 0) {
            const auto* in = as_inner(n);
            const std::size_t ls = in->left_size;
            if (i < ls) {
                n = in->left;
            } else {
                i -= ls;
                n = in->right;
            }
        }
        return elements(n)[i];
    }

    // The leaf holding index i: its elements and the index of its first one.
    static const T* leaf_at(const rope_node* n, std::size_t i, std::size_t& first,
                            std::size_t& count)
    {
        // Here i stays an index into the whole sequence and base sums the left subtrees passed by,
        // so the caller can compare the reported first index with its own.
        std::size_t base = 0;
        while (n->height != 0) {
            const auto* in = as_inner(n);
            const std::size_t ls = in->left_size;
            if (i < base + ls) {
                n = in->left;
            } else {
                base += ls;
                n = in->right;
            }
        }
        first = base;
        count = as_leaf(n)->count;
        return elements(n);
    }

    // --- balancing -------------------------------------------------------

    // (a, (b, c)) -> ((a, b), c)
    static ref rotate_left(const rope_node* t)
    {
        // The right child must be an inner node. t itself is only read: the new nodes take their
        // own references to a, b and c, and the caller's handle releases t.
        const auto* in = as_inner(t);
        const auto* r = as_inner(in->right);
        return make_inner(make_inner(ref::share(in->left), ref::share(r->left)),
                          ref::share(r->right));
    }

    // ((a, b), c) -> (a, (b, c))
    static ref rotate_right(const rope_node* t)
    {
        const auto* in = as_inner(t);
        const auto* l = as_inner(in->left);
        return make_inner(ref::share(l->left),
                          make_inner(ref::share(l->right), ref::share(in->right)));
    }

    // tl is higher than tr by two or more.
    static ref join_right(const rope_node* tl, ref tr)
    {
        // A height of at least two more than tr makes tl an inner node. The walk goes down its
        // right edge to the first subtree at most one higher than tr, pairs the two there, and
        // repairs the balance on the way back.
        const auto* n = as_inner(tl);
        const rope_node* l = n->left;
        const rope_node* c = n->right;
        if (c->height <= tr->height + 1) {
            ref t1 = make_inner(ref::share(c), std::move(tr));
            if (t1->height <= l->height + 1) {
                return make_inner(ref::share(l), std::move(t1));
            }
            // t1 is two higher than l, and its own left part c is the high one, so a single
            // rotation would not balance it. With heights l = 1, c = 2 and tr = 1, t1 has 3;
            // turning it right and then the whole left splits c and gives ((l, c1), (c2, tr)) of
            // height 3.
            ref t2 = make_inner(ref::share(l), rotate_right(t1.get()));
            return rotate_left(t2.get());
        }
        // c is still two or more higher than tr, which is what the recursive call requires. Its
        // result is at most one higher than c was, so one left rotation is enough below.
        ref t1 = join_right(c, std::move(tr));
        if (t1->height <= l->height + 1) {
            return make_inner(ref::share(l), std::move(t1));
        }
        ref t2 = make_inner(ref::share(l), std::move(t1));
        return rotate_left(t2.get());
    }

    // tr is higher than tl by two or more.
    static ref join_left(ref tl, const rope_node* tr)
    {
        // Mirror image of join_right, going down the left edge of tr; order is kept because tl
        // always ends up to the left of c.
        const auto* n = as_inner(tr);
        const rope_node* c = n->left;
        const rope_node* r = n->right;
        if (c->height <= tl->height + 1) {
            ref t1 = make_inner(std::move(tl), ref::share(c));
            if (t1->height <= r->height + 1) {
                return make_inner(std::move(t1), ref::share(r));
            }
            // The high part c is the right child of t1 here, so t1 is turned left first and the
            // whole then right.
            ref t2 = make_inner(rotate_left(t1.get()), ref::share(r));
            return rotate_right(t2.get());
        }
        ref t1 = join_left(std::move(tl), c);
        if (t1->height <= r->height + 1) {
            return make_inner(std::move(t1), ref::share(r));
        }
        ref t2 = make_inner(std::move(t1), ref::share(r));
        return rotate_right(t2.get());
    }

    // The concatenation of two balanced trees, balanced.
    static ref join(ref l, ref r)
    {
        // An empty side lets erase hand back null for a vanished subtree: the parent is then
        // replaced by the remaining sibling.
        if (!l) {
            return r;
        }
        if (!r) {
            return l;
        }
        // Two lone leaves are merged when they fit, which keeps erasing from leaving ever smaller
        // leaves side by side. With a capacity of 64, 20 and 30 elements become one leaf of 50,
        // while 40 and 30 stay two leaves under an inner node.
        if (l->height == 0 && r->height == 0 && size(l.get()) + size(r.get()) <= leaf_capacity()) {
            leaf_builder b(static_cast<std::uint32_t>(size(l.get()) + size(r.get())));
            b.copy(elements(l.get()), elements(l.get()) + size(l.get()));
            b.copy(elements(r.get()), elements(r.get()) + size(r.get()));
            return b.finish();
        }
        // Heights that differ by at most one need no descent and are paired directly at the end; a
        // larger gap is closed inside the higher tree.
        if (l->height > r->height + 1) {
            return join_right(l.get(), std::move(r));
        }
        if (r->height > l->height + 1) {
            return join_left(std::move(l), r.get());
        }
        return make_inner(std::move(l), std::move(r));
    }

    // --- updates ---------------------------------------------------------

    // The tree with element i replaced by make(old element).
    template <class F> static ref modify(const rope_node* n, std::size_t i, F&& make)
    {
        if (n->height == 0) {
            const std::uint32_t count = as_leaf(n)->count;
            const T* e = elements(n);
            leaf_builder b(count);
            b.copy(e, e + i);
            // make sees the old element by const reference, since other trees may share this leaf.
            // If it throws, the builder cleans up and the old tree is unchanged.
            b.emplace(make(e[i]));
            b.copy(e + i + 1, e + count);
            return b.finish();
        }
        const auto* in = as_inner(n);
        const std::size_t ls = in->left_size;
        if (i < ls) {
            ref l = modify(in->left, i, make);
            // No join is needed: replacing an element alters no size or height, so the copied path
            // keeps the old balance.
            return make_inner(std::move(l), ref::share(in->right));
        }
        ref r = modify(in->right, i - ls, make);
        return make_inner(ref::share(in->left), std::move(r));
    }

    // Puts v before element i; i may equal the size, which appends.
    static ref insert(const rope_node* n, std::size_t i, T&& v)
    {
        if (!n) {
            return single(std::move(v));
        }
        if (n->height == 0) {
            const std::uint32_t count = as_leaf(n)->count;
            const T* e = elements(n);
            if (count < leaf_capacity()) {
                leaf_builder b(count + 1);
                b.copy(e, e + i);
                b.emplace(std::move(v));
                b.copy(e + i, e + count);
                return b.finish();
            }
            // A full leaf at either end gets a new neighbour, so that
            // growing at an end leaves full leaves behind.
            if (i == count) {
                ref s = single(std::move(v));
                return make_inner(ref::share(n), std::move(s));
            }
            if (i == 0) {
                ref s = single(std::move(v));
                return make_inner(std::move(s), ref::share(n));
            }
            // Both halves are filled in one pass, with v taking position i among the total. A full
            // leaf of 64 gives total 65 and half 32, so the leaves get 32 and 33 elements; src
            // advances only for old elements and so lags k by one once v is placed.
            const std::uint32_t total = count + 1;
            const std::uint32_t half = total / 2;
            leaf_builder lb(half);
            leaf_builder rb(total - half);
            for (std::uint32_t k = 0, src = 0; k < total; ++k) {
                auto& b = k < half ? lb : rb;
                if (k == i) {
                    b.emplace(std::move(v));
                } else {
                    b.emplace(e[src++]);
                }
            }
            ref l = lb.finish();
            return make_inner(std::move(l), rb.finish());
        }
        const auto* in = as_inner(n);
        const std::size_t ls = in->left_size;
        if (i < ls) {
            ref l = insert(in->left, i, std::move(v));
            // The new subtree can be one higher than before and thus two higher than its sibling,
            // so it goes through join rather than make_inner.
            return join(std::move(l), ref::share(in->right));
        }
        ref r = insert(in->right, i - ls, std::move(v));
        return join(ref::share(in->left), std::move(r));
    }

    // Needs a non-null n and i below its size.
    static ref erase(const rope_node* n, std::size_t i)
    {
        if (n->height == 0) {
            const std::uint32_t count = as_leaf(n)->count;
            if (count == 1) {
                // Leaves are never empty, so the last element takes its leaf with it and the join
                // one level up drops the parent.
                return {};
            }
            const T* e = elements(n);
            leaf_builder b(count - 1);
            b.copy(e, e + i);
            b.copy(e + i + 1, e + count);
            return b.finish();
        }
        const auto* in = as_inner(n);
        const std::size_t ls = in->left_size;
        if (i < ls) {
            ref l = erase(in->left, i);
            // The subtree may have become lower or null, and join deals with both; two small
            // leaves left as siblings are merged there too.
            return join(std::move(l), ref::share(in->right));
        }
        ref r = erase(in->right, i - ls);
        return join(ref::share(in->left), std::move(r));
    }

    // The first k elements.
    static ref take(const rope_node* n, std::size_t k)
    {
        if (k == 0) {
            return {};
        }
        // A k beyond the end yields the whole sequence, shared rather than copied. A null n also
        // ends here, as its size is 0.
        if (k >= size(n)) {
            return ref::share(n);
        }
        if (n->height == 0) {
            leaf_builder b(static_cast<std::uint32_t>(k));
            b.copy(elements(n), elements(n) + k);
            return b.finish();
        }
        const auto* in = as_inner(n);
        const std::size_t ls = in->left_size;
        // With k equal to ls the left subtree is the answer and is shared whole; going right is
        // left to larger k, so the recursion there never asks for zero elements.
        if (k <= ls) {
            return take(in->left, k);
        }
        ref r = take(in->right, k - ls);
        return join(ref::share(in->left), std::move(r));
    }

    // All but the first k elements.
    static ref drop(const rope_node* n, std::size_t k)
    {
        if (k == 0) {
            return ref::share(n);
        }
        // Dropping everything or more gives the empty sequence; a null n returns here or above,
        // before its height is read.
        if (k >= size(n)) {
            return {};
        }
        if (n->height == 0) {
            const std::uint32_t count = as_leaf(n)->count;
            leaf_builder b(static_cast<std::uint32_t>(count - k));
            b.copy(elements(n) + k, elements(n) + count);
            return b.finish();
        }
        const auto* in = as_inner(n);
        const std::size_t ls = in->left_size;
        // With k equal to ls the recursive call drops nothing and shares the right subtree whole.
        if (k >= ls) {
            return drop(in->right, k - ls);
        }
        ref l = drop(in->left, k);
        return join(std::move(l), ref::share(in->right));
    }

    // --- construction ----------------------------------------------------

    static ref balanced(std::vector<ref>& leaves, std::size_t lo, std::size_t hi)
    {
        // Needs a non-empty range and moves the leaves out of the vector, leaving null handles
        // behind.
        if (hi - lo == 1) {
            return std::move(leaves[lo]);
        }
        // The halves differ by at most one leaf, as 5 leaves split into 2 and 3, so their heights
        // differ by at most one and no rotation is needed.
        const std::size_t mid = lo + (hi - lo) / 2;
        ref l = balanced(leaves, lo, mid);
        return make_inner(std::move(l), balanced(leaves, mid, hi));
    }

    template <class It> static ref build(It first, It last)
    {
        using category = typename std::iterator_traits<It>::iterator_category;
        if constexpr (!std::is_base_of_v<std::forward_iterator_tag, category>) {
            // A single-pass input cannot be measured and then read again, so it is stored first
            // and its elements are moved into the leaves.
            std::vector<T> all(first, last);
            return build(std::make_move_iterator(all.begin()), std::make_move_iterator(all.end()));
        } else {
            const auto n = static_cast<std::size_t>(std::distance(first, last));
            if (n == 0) {
                return {};
            }
            const std::size_t cap = leaf_capacity();
            // Rounded up to the fewest leaves that can hold n elements.
            const std::size_t leaf_count = (n + cap - 1) / cap;
            std::vector<ref> leaves;
            leaves.reserve(leaf_count);
            for (std::size_t k = 0; k < leaf_count; ++k) {
                // Spreads the elements evenly, the first n % leaf_count leaves taking one more.
                // With a capacity of 64, 130 elements need 3 leaves of 44, 43 and 43, rather than
                // two full ones and a leaf of 2.
                const auto len =
                    static_cast<std::uint32_t>(n / leaf_count + (k < n % leaf_count ? 1 : 0));
                leaf_builder b(len);
                for (std::uint32_t j = 0; j < len; ++j, ++first) {
                    b.emplace(*first);
                }
                leaves.push_back(b.finish());
            }
            return balanced(leaves, 0, leaves.size());
        }
    }

    // --- comparison ------------------------------------------------------

    // Element-wise equality of two trees of the same size; subtrees that sit
    // at the same place in both and are the same node are not visited.
    static bool equal(const rope_node* a, const rope_node* b)
    {
        // Also answers for two empty sequences, whose roots are both null; as the sizes match, no
        // later step meets a null.
        if (a == b) {
            return true;
        }
        if (a->height != 0 && b->height != 0) {
            const auto* ia = as_inner(a);
            const auto* ib = as_inner(b);
            // Equal left sizes mean that the right sizes match as well, so both recursive calls
            // keep the precondition of equal size.
            if (ia->left_size == ib->left_size) {
                return equal(ia->left, ib->left) && equal(ia->right, ib->right);
            }
        }
        // The trees are cut differently here, so they are compared run by run, each run ending
        // where the nearer of the two leaves ends. Leaves of 44 against leaves of 64 give the runs
        // 0 to 43, then 44 to 63, and so on.
        const std::size_t n = size(a);
        std::size_t i = 0;
        while (i < n) {
            std::size_t fa = 0, ca = 0, fb = 0, cb = 0;
            const T* ea = leaf_at(a, i, fa, ca);
            const T* eb = leaf_at(b, i, fb, cb);
            const std::size_t end = std::min(fa + ca, fb + cb);
            if (!std::equal(ea + (i - fa), ea + (end - fa), eb + (i - fb))) {
                return false;
            }
            i = end;
        }
        return true;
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
        iterator(const rope_node* root, std::size_t index) : root_(root), index_(index) {}

        reference operator*() const { return *locate(); }
        pointer operator->() const { return locate(); }
        // The temporary iterator dies at once, but the reference points into the leaf and stays
        // valid as long as the tree does.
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
            // Computed as signed so that a negative d moves backwards.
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
        // Compares positions only, so it has a meaning just for iterators over the same sequence;
        // the cached leaf plays no part.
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
            // One unsigned comparison covers both sides of the cached leaf: with first_ 64 and
            // index_ 63 the difference wraps to a huge value and forces a new descent. The initial
            // count_ of 0 makes the first read descend as well.
            if (index_ - first_ >= count_) {
                base_ = leaf_at(root_, index_, first_, count_);
            }
            return base_ + (index_ - first_);
        }

        // Borrowed without taking a reference, so the iterator must not outlive the tree.
        const rope_node* root_ = nullptr;
        std::size_t index_ = 0;
        // The cached leaf is written by const reads, so one iterator object must not be
        // dereferenced by two threads at once; each can use its own copy.
        mutable const T* base_ = nullptr;
        mutable std::size_t first_ = 0;
        mutable std::size_t count_ = 0;
    };
};

} // namespace osr::persist::detail
