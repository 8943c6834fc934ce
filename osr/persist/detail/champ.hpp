#pragma once

#include "osr/persist/detail/heap.hpp"
#include "osr/persist/detail/refcount.hpp"

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace osr::persist::detail {

struct champ_node : refcounted
{
    // Slots holding an entry / a sub-node; for a collision node, datamap is
    // the number of entries and nodemap the number of sub-nodes.
    std::uint32_t datamap = 0;
    std::uint32_t nodemap = 0;
    bool collision = false;
    // The entry and sub-node counts (at most 32 each), kept in what would be
    // padding so that walks and frees do not count bits.
    std::uint8_t value_total = 0;
    std::uint8_t child_total = 0;
};
static_assert(sizeof(champ_node) == 16, "the counts fit in the node's padding");

// std::popcount is a library call when the target has no popcnt instruction
// (the default x86-64 baseline), and the trie counts bits at every step.
constexpr unsigned count_bits(std::uint32_t x) noexcept
{
#if defined(__POPCNT__) || !(defined(__x86_64__) || defined(__i386__))
    return static_cast<unsigned>(std::popcount(x));
#else
    x = x - ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    x = (x + (x >> 4)) & 0x0f0f0f0fu;
    return (x * 0x01010101u) >> 24;
#endif
}

template <class K>
concept ordered_key = requires(const K& a, const K& b)
{
    {
        a < b
        } -> std::convertible_to<bool>;
};

// Compressed hash-array mapped prefix trie. Each level takes the next 5 bits
// of the hash from the least significant end (13 levels cover 64 bits, and
// entries whose hashes are equal share a collision node below that). A node
// stores its own entries and then its sub-nodes, each in ascending slot order.
// A sub-node always holds at least two entries: an erase that would leave one
// pulls it back into the parent. The shape of the trie therefore depends on
// its content alone, and so does the iteration order (a node's entries, then
// its sub-nodes in order).
//
// Collision entries are kept sorted when the key has an order. Keys are
// untrusted (a document chooses its identifiers, and identifiers hash by
// their first word), so many entries may share one hash: the collision node
// is then the root of a B+-tree of collision nodes, leaves holding up to
// collision_leaf sorted entries and branches up to collision_fanout
// sub-trees in key order, every node but the root at least half full. Its
// shape depends on the order of the changes, but a branch has no entries of
// its own, so its iteration order (and the trie's) is still the sorted
// order of its content, and every operation on it is logarithmic.
//
// KeyOf gives the key of an entry, ValueEqual compares whole entries.
template <class Value, class KeyOf, class Hash, class Equal, class ValueEqual> struct champ
{
    using node = champ_node;
    using value_type = Value;
    using key_type = std::decay_t<decltype(KeyOf{}(std::declval<const Value&>()))>;

    static constexpr unsigned bits = 5;
    static constexpr unsigned max_depth = 13;
    static constexpr unsigned collision_leaf = 32;
    static constexpr unsigned collision_fanout = 32;
    // Levels of a collision B+-tree: a tree this tall would hold more than
    // 16^13 entries.
    static constexpr unsigned max_collision_height = 14;
    static constexpr bool sorted_collisions = ordered_key<key_type>;

    static std::size_t hash_of(const key_type& k) { return static_cast<std::size_t>(Hash{}(k)); }
    // By reference when KeyOf gives one, by value when it builds the key.
    static decltype(auto) key(const Value& v) { return KeyOf{}(v); }
    static bool key_equal(const key_type& a, const key_type& b) { return Equal{}(a, b); }
    static std::uint32_t bit_at(std::size_t hash, unsigned depth)
    {
        return 1u << ((hash >> (bits * depth)) & 31u);
    }
    static unsigned index_below(std::uint32_t map, std::uint32_t bit)
    {
        return count_bits(map & (bit - 1));
    }

    // --- layout ----------------------------------------------------------

    static constexpr std::size_t values_offset() { return align_up(sizeof(node), alignof(Value)); }
    static constexpr std::size_t children_offset(std::size_t nv)
    {
        return align_up(values_offset() + nv * sizeof(Value), alignof(const node*));
    }
    static constexpr std::size_t node_bytes(std::size_t nv, std::size_t nc)
    {
        return children_offset(nv) + nc * sizeof(const node*);
    }
    static unsigned value_count(const node* n) { return n->value_total; }
    static unsigned child_count(const node* n) { return n->child_total; }
    static const Value* values(const node* n)
    {
        return std::launder(
            reinterpret_cast<const Value*>(reinterpret_cast<const char*>(n) + values_offset()));
    }
    static const node* const* children(const node* n)
    {
        return reinterpret_cast<const node* const*>(reinterpret_cast<const char*>(n) +
                                                    children_offset(value_count(n)));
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
        const unsigned nv = value_count(n);
        const unsigned nc = child_count(n);
        std::destroy_n(values(n), nv);
        const node* const* kids = children(n);
        for (unsigned i = 0; i < nc; ++i) {
            if (kids[i]->release()) {
                destroy(h, kids[i]);
            }
        }
        n->~node();
        heap_deallocate(h, const_cast<node*>(n), node_bytes(nv, nc));
    }

    struct releaser
    {
        void operator()(const node* n) const noexcept { release(n); }
    };
    using ref = node_ptr<node, releaser>;

    // Builds one node; cleans up what was built if an entry throws.
    class builder
    {
    public:
        builder(std::uint32_t datamap, std::uint32_t nodemap, bool collision = false)
            : builder(local_heap(), datamap, nodemap, collision ? datamap : count_bits(datamap),
                      collision ? nodemap : count_bits(nodemap), collision)
        {
        }
        // A node of a trie, its counts known: the entries and sub-nodes of
        // its maps.
        builder(thread_heap& h, std::uint32_t datamap, std::uint32_t nodemap, unsigned nv,
                unsigned nc, bool collision = false)
            : h_(h)
        {
            static_assert(alignof(Value) <= alignof(std::max_align_t), "over-aligned entries");
            n_ = new (heap_allocate(h, node_bytes(nv, nc))) node;
            n_->datamap = datamap;
            n_->nodemap = nodemap;
            n_->collision = collision;
            n_->value_total = static_cast<std::uint8_t>(nv);
            n_->child_total = static_cast<std::uint8_t>(nc);
            nv_ = nv;
            nc_ = nc;
        }
        builder(const builder&) = delete;
        builder& operator=(const builder&) = delete;
        ~builder()
        {
            if (!n_) {
                return;
            }
            std::destroy_n(value_slots(), built_values_);
            for (unsigned i = 0; i < built_children_; ++i) {
                release(child_slots()[i]);
            }
            n_->~node();
            heap_deallocate(h_, n_, node_bytes(nv_, nc_));
        }

        template <class A> void value(A&& a)
        {
            new (value_slots() + built_values_) Value(std::forward<A>(a));
            ++built_values_;
        }
        void copy_values(const Value* first, const Value* last)
        {
            for (; first != last; ++first) {
                value(*first);
            }
        }
        // Moves where moving cannot throw, so that a throw leaves the source whole.
        void take_values(Value* first, Value* last)
        {
            for (; first != last; ++first) {
                value(std::move_if_noexcept(*first));
            }
        }
        void child(ref c) { child_slots()[built_children_++] = c.leak(); }
        // Takes over a reference the caller gives up; nothing may throw after.
        void adopt_children(const node* const* first, const node* const* last)
        {
            for (; first != last; ++first) {
                child_slots()[built_children_++] = *first;
            }
        }
        void share_child(const node* c)
        {
            c->retain();
            child_slots()[built_children_++] = c;
        }
        void share_children(const node* const* first, const node* const* last)
        {
            for (; first != last; ++first) {
                share_child(*first);
            }
        }
        ref finish() { return ref(std::exchange(n_, nullptr)); }

    private:
        Value* value_slots()
        {
            return reinterpret_cast<Value*>(reinterpret_cast<char*>(n_) + values_offset());
        }
        const node** child_slots()
        {
            return reinterpret_cast<const node**>(reinterpret_cast<char*>(n_) +
                                                  children_offset(nv_));
        }

        thread_heap& h_;
        node* n_ = nullptr;
        unsigned nv_ = 0;
        unsigned nc_ = 0;
        unsigned built_values_ = 0;
        unsigned built_children_ = 0;
    };

    // --- lookup ----------------------------------------------------------

    // The entry with key k in the sub-trie n at depth, whose hash is hash.
    static const Value* find(const node* n, unsigned depth, const key_type& k, std::size_t hash)
    {
        for (; n; ++depth) {
            if (n->collision) {
                return collision_find(n, k);
            }
            const std::uint32_t bit = bit_at(hash, depth);
            if (n->datamap & bit) {
                const Value& v = values(n)[index_below(n->datamap, bit)];
                return key_equal(key(v), k) ? &v : nullptr;
            }
            if (!(n->nodemap & bit)) {
                return nullptr;
            }
            n = children(n)[index_below(n->nodemap, bit)];
        }
        return nullptr;
    }

    // The entry of n's sub-trie with the key of v.
    static const Value* find_below(const node* n, unsigned depth, const Value& v)
    {
        decltype(auto) k = key(v);
        return find(n, depth, k, hash_of(k));
    }

    // --- collision trees -------------------------------------------------

    struct erased
    {
        enum kind_t { missing, replaced, single } kind = missing;
        ref node;                    // replaced: the new sub-trie (null: now empty)
        const Value* last = nullptr; // single: the one entry left, still owned by the old trie
    };

    // A collision node is a leaf when it has no sub-trees.
    static bool is_leaf(const node* n) { return n->nodemap == 0; }
    // Entries of a leaf, sub-trees of a branch.
    static unsigned fill(const node* n) { return is_leaf(n) ? n->datamap : n->nodemap; }
    static unsigned capacity(const node* n)
    {
        return is_leaf(n) ? collision_leaf : collision_fanout;
    }

    static const Value& first_entry(const node* n)
    {
        while (!is_leaf(n)) {
            n = children(n)[0];
        }
        return values(n)[0];
    }
    // In a leaf: the first position whose key is not below k.
    static unsigned lower_bound_in(const node* leaf, const key_type& k)
    {
        const Value* v = values(leaf);
        unsigned lo = 0;
        unsigned hi = leaf->datamap;
        while (lo < hi) {
            const unsigned mid = lo + (hi - lo) / 2;
            if (key(v[mid]) < k) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo;
    }
    // In a branch: the sub-tree that holds k or would take it, the last one
    // whose first key is not above k (the first one when k is below all).
    static unsigned route(const node* branch, const key_type& k)
    {
        const node* const* kids = children(branch);
        unsigned lo = 1;
        unsigned hi = branch->nodemap;
        while (lo < hi) {
            const unsigned mid = lo + (hi - lo) / 2;
            if (k < key(first_entry(kids[mid]))) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        return lo - 1;
    }

    static const Value* collision_find(const node* n, const key_type& k)
    {
        if constexpr (sorted_collisions) {
            while (!is_leaf(n)) {
                n = children(n)[route(n, k)];
            }
            const unsigned i = lower_bound_in(n, k);
            const Value* v = values(n);
            return i < n->datamap && key_equal(key(v[i]), k) ? v + i : nullptr;
        } else {
            const Value* v = values(n);
            for (unsigned i = 0; i < n->datamap; ++i) {
                if (key_equal(key(v[i]), k)) {
                    return v + i;
                }
            }
            return nullptr;
        }
    }

    // A changed collision tree: one node, or two halves of one that overflowed.
    struct grown
    {
        ref left;
        ref right;
    };

    // The collision tree n with v added or replacing the entry of its key.
    template <class A> static ref collision_set(const node* n, A&& v, bool& added)
    {
        if constexpr (sorted_collisions) {
            grown g = tree_set(n, std::forward<A>(v), added);
            if (!g.right) {
                return std::move(g.left);
            }
            builder nb(0, 2, true);
            nb.child(std::move(g.left));
            nb.child(std::move(g.right));
            return nb.finish();
        } else {
            // Keys without an order: one flat node, new entries last.
            const Value* vals = values(n);
            const unsigned count = n->datamap;
            unsigned i = 0;
            while (i < count && !key_equal(key(vals[i]), key(v))) {
                ++i;
            }
            added = i == count;
            builder nb(added ? count + 1 : count, 0, true);
            nb.copy_values(vals, vals + i);
            nb.value(std::forward<A>(v));
            if (!added) {
                nb.copy_values(vals + i + 1, vals + count);
            }
            return nb.finish();
        }
    }

    template <class A> static grown tree_set(const node* n, A&& v, bool& added)
    {
        if (is_leaf(n)) {
            const unsigned count = n->datamap;
            const Value* vals = values(n);
            const unsigned pos = lower_bound_in(n, key(v));
            added = !(pos < count && key_equal(key(vals[pos]), key(v)));
            const unsigned total = added ? count + 1 : count;
            const unsigned rest = added ? pos : pos + 1;
            if (total <= collision_leaf) {
                builder nb(total, 0, true);
                nb.copy_values(vals, vals + pos);
                nb.value(std::forward<A>(v));
                nb.copy_values(vals + rest, vals + count);
                return {nb.finish(), {}};
            }
            // A full leaf takes a new entry by splitting in two halves.
            const unsigned half = total / 2;
            builder l(half, 0, true);
            builder r(total - half, 0, true);
            if (pos < half) {
                l.copy_values(vals, vals + pos);
                l.value(std::forward<A>(v));
                l.copy_values(vals + pos, vals + half - 1);
                r.copy_values(vals + half - 1, vals + count);
            } else {
                l.copy_values(vals, vals + half);
                r.copy_values(vals + half, vals + pos);
                r.value(std::forward<A>(v));
                r.copy_values(vals + pos, vals + count);
            }
            return {l.finish(), r.finish()};
        }
        const unsigned nc = n->nodemap;
        const node* const* kids = children(n);
        const unsigned i = route(n, key(v));
        grown sub = tree_set(kids[i], std::forward<A>(v), added);
        const unsigned total = sub.right ? nc + 1 : nc;
        if (total <= collision_fanout) {
            builder nb(0, total, true);
            nb.share_children(kids, kids + i);
            nb.child(std::move(sub.left));
            if (sub.right) {
                nb.child(std::move(sub.right));
            }
            nb.share_children(kids + i + 1, kids + nc);
            return {nb.finish(), {}};
        }
        // The sub-trees kids[0, i), left, right, kids[i + 1, nc) in two halves.
        const unsigned half = total / 2;
        builder l(0, half, true);
        builder r(0, total - half, true);
        for (unsigned j = 0; j < total; ++j) {
            builder& to = j < half ? l : r;
            if (j < i) {
                to.share_child(kids[j]);
            } else if (j == i) {
                to.child(std::move(sub.left));
            } else if (j == i + 1) {
                to.child(std::move(sub.right));
            } else {
                to.share_child(kids[j - 1]);
            }
        }
        return {l.finish(), r.finish()};
    }

    // The trie's erase on a collision tree, which holds at least two entries.
    static erased collision_erase(const node* n, const key_type& k)
    {
        erased r;
        if constexpr (sorted_collisions) {
            shrunk sub = tree_erase(n, k);
            if (!sub.found) {
                return r;
            }
            ref t = std::move(sub.node);
            // A root left with one sub-tree gives way to it.
            while (!is_leaf(t.get()) && t->nodemap == 1) {
                t = ref::share(children(t.get())[0]);
            }
            if (t->datamap == 1 && is_leaf(t.get())) {
                r.kind = erased::single;
                r.last = collision_find(n, key(values(t.get())[0]));
                return r;
            }
            r.kind = erased::replaced;
            r.node = std::move(t);
            return r;
        } else {
            const Value* vals = values(n);
            const unsigned count = n->datamap;
            unsigned i = 0;
            while (i < count && !key_equal(key(vals[i]), k)) {
                ++i;
            }
            if (i == count) {
                return r;
            }
            if (count == 2) {
                r.kind = erased::single;
                r.last = vals + (1 - i);
                return r;
            }
            builder nb(count - 1, 0, true);
            nb.copy_values(vals, vals + i);
            nb.copy_values(vals + i + 1, vals + count);
            r.kind = erased::replaced;
            r.node = nb.finish();
            return r;
        }
    }

    struct shrunk
    {
        bool found = false;
        ref node; // null: nothing left
    };

    static shrunk tree_erase(const node* n, const key_type& k)
    {
        shrunk r;
        if (is_leaf(n)) {
            const unsigned count = n->datamap;
            const Value* vals = values(n);
            const unsigned pos = lower_bound_in(n, k);
            if (pos == count || !key_equal(key(vals[pos]), k)) {
                return r;
            }
            r.found = true;
            if (count > 1) {
                builder nb(count - 1, 0, true);
                nb.copy_values(vals, vals + pos);
                nb.copy_values(vals + pos + 1, vals + count);
                r.node = nb.finish();
            }
            return r;
        }
        const unsigned nc = n->nodemap;
        const node* const* kids = children(n);
        const unsigned i = route(n, k);
        shrunk sub = tree_erase(kids[i], k);
        if (!sub.found) {
            return r;
        }
        r.found = true;
        if (!sub.node) {
            if (nc > 1) {
                builder nb(0, nc - 1, true);
                nb.share_children(kids, kids + i);
                nb.share_children(kids + i + 1, kids + nc);
                r.node = nb.finish();
            }
            return r;
        }
        if (nc == 1 || 2 * fill(sub.node.get()) >= capacity(sub.node.get())) {
            builder nb(0, nc, true);
            nb.share_children(kids, kids + i);
            nb.child(std::move(sub.node));
            nb.share_children(kids + i + 1, kids + nc);
            r.node = nb.finish();
            return r;
        }
        // Less than half full: joined with a neighbour, or shared out with it.
        const unsigned lo = i + 1 < nc ? i : i - 1;
        const node* a = lo == i ? sub.node.get() : kids[lo];
        const node* b = lo == i ? kids[lo + 1] : sub.node.get();
        grown joined = join(a, b);
        builder nb(0, joined.right ? nc : nc - 1, true);
        nb.share_children(kids, kids + lo);
        nb.child(std::move(joined.left));
        if (joined.right) {
            nb.child(std::move(joined.right));
        }
        nb.share_children(kids + lo + 2, kids + nc);
        r.node = nb.finish();
        return r;
    }

    // Neighbours a and b (both leaves or both branches) as one node, or as
    // two of equal fill when they do not fit in one.
    static grown join(const node* a, const node* b)
    {
        const unsigned na = fill(a);
        const unsigned total = na + fill(b);
        const unsigned half = total <= capacity(a) ? total : total / 2;
        const auto part = [&](unsigned from, unsigned to) {
            if (is_leaf(a)) {
                builder nb(to - from, 0, true);
                for (unsigned j = from; j < to; ++j) {
                    nb.value(j < na ? values(a)[j] : values(b)[j - na]);
                }
                return nb.finish();
            }
            builder nb(0, to - from, true);
            for (unsigned j = from; j < to; ++j) {
                nb.share_child(j < na ? children(a)[j] : children(b)[j - na]);
            }
            return nb.finish();
        };
        grown g;
        g.left = part(0, half);
        if (half < total) {
            g.right = part(half, total);
        }
        return g;
    }

    // Sorted collision trees hold the same entries when they list the same.
    static bool collision_equal(const node* a, const node* b)
    {
        iterator x(a);
        iterator y(b);
        const iterator end;
        for (; x != end && y != end; ++x, ++y) {
            if (!key_equal(key(*x), key(*y)) || !ValueEqual{}(*x, *y)) {
                return false;
            }
        }
        return x == end && y == end;
    }

    // --- insertion -------------------------------------------------------

    // The sub-trie at depth holding the two entries a and b (distinct keys).
    template <class B>
    static ref pair_node(unsigned depth, const Value& a, std::size_t ha, B&& b, std::size_t hb)
    {
        if (depth >= max_depth) {
            builder nb(2, 0, true);
            bool b_first = false;
            if constexpr (ordered_key<key_type>) {
                b_first = key(b) < key(a);
            }
            if (b_first) {
                nb.value(std::forward<B>(b));
                nb.value(a);
            } else {
                nb.value(a);
                nb.value(std::forward<B>(b));
            }
            return nb.finish();
        }
        const std::uint32_t ba = bit_at(ha, depth);
        const std::uint32_t bb = bit_at(hb, depth);
        if (ba != bb) {
            builder nb(ba | bb, 0);
            if (ba < bb) {
                nb.value(a);
                nb.value(std::forward<B>(b));
            } else {
                nb.value(std::forward<B>(b));
                nb.value(a);
            }
            return nb.finish();
        }
        builder nb(0, ba);
        nb.child(pair_node(depth + 1, a, ha, std::forward<B>(b), hb));
        return nb.finish();
    }

    // The trie with v added, or replacing the entry with the same key.
    template <class A>
    static ref set(const node* n, unsigned depth, std::size_t hash, A&& v, bool& added)
    {
        if (!n) {
            builder nb(bit_at(hash, depth), 0);
            nb.value(std::forward<A>(v));
            added = true;
            return nb.finish();
        }
        if (n->collision) {
            return collision_set(n, std::forward<A>(v), added);
        }
        const Value* vals = values(n);
        const std::uint32_t bit = bit_at(hash, depth);
        const unsigned nv = value_count(n);
        const unsigned nc = child_count(n);
        const node* const* kids = children(n);
        if (n->datamap & bit) {
            const unsigned idx = index_below(n->datamap, bit);
            const Value& old = vals[idx];
            if (key_equal(key(old), key(v))) {
                builder nb(n->datamap, n->nodemap);
                nb.copy_values(vals, vals + idx);
                nb.value(std::forward<A>(v));
                nb.copy_values(vals + idx + 1, vals + nv);
                nb.share_children(kids, kids + nc);
                added = false;
                return nb.finish();
            }
            ref sub = pair_node(depth + 1, old, hash_of(key(old)), std::forward<A>(v), hash);
            const unsigned cidx = index_below(n->nodemap, bit);
            builder nb(n->datamap & ~bit, n->nodemap | bit);
            nb.copy_values(vals, vals + idx);
            nb.copy_values(vals + idx + 1, vals + nv);
            nb.share_children(kids, kids + cidx);
            nb.child(std::move(sub));
            nb.share_children(kids + cidx, kids + nc);
            added = true;
            return nb.finish();
        }
        if (n->nodemap & bit) {
            const unsigned cidx = index_below(n->nodemap, bit);
            ref sub = set(kids[cidx], depth + 1, hash, std::forward<A>(v), added);
            builder nb(n->datamap, n->nodemap);
            nb.copy_values(vals, vals + nv);
            nb.share_children(kids, kids + cidx);
            nb.child(std::move(sub));
            nb.share_children(kids + cidx + 1, kids + nc);
            return nb.finish();
        }
        const unsigned idx = index_below(n->datamap, bit);
        builder nb(n->datamap | bit, n->nodemap);
        nb.copy_values(vals, vals + idx);
        nb.value(std::forward<A>(v));
        nb.copy_values(vals + idx, vals + nv);
        nb.share_children(kids, kids + nc);
        added = true;
        return nb.finish();
    }

    // --- building from many entries --------------------------------------

    // An entry to place: the hash of its key and its index in the values.
    struct unit
    {
        std::size_t hash;
        std::size_t at;
    };

    static unsigned slot_at(std::size_t hash, unsigned depth)
    {
        return static_cast<unsigned>((hash >> (bits * depth)) & 31u);
    }

    // The trie that inserting `values` one by one, in order, into an empty
    // trie makes; the values are moved from. `count` gets its entry count.
    static ref build(std::vector<Value>& values, std::size_t& count)
    {
        return build_from(values, values.size(), count);
    }
    // The same from n values that stay where they are: the entries are
    // copies.
    static ref build(const Value* values, std::size_t n, std::size_t& count)
    {
        return build_from(values, n, count);
    }

    // Values: a std::vector<Value> whose entries are moved into the trie,
    // or a const Value* whose entries are copied (std::move of a const
    // entry copies it).
    template <class Values>
    static ref build_from(Values& values, std::size_t n, std::size_t& count)
    {
        count = 0;
        if (n == 0) {
            return ref();
        }
        // The units, then as many spare places, in one allocation, left
        // uninitialised: each place is written before it is read.
        const std::unique_ptr<unit[]> units(new unit[2 * n]);
        for (std::size_t i = 0; i < n; ++i) {
            units[i] = {hash_of(key(values[i])), i};
        }
        return build_level(local_heap(), values, units.get(), units.get() + n, units.get() + n, 0,
                           count);
    }

    // Units of a node few enough to be checked for a slot each by one pass
    // over them. Deep in a large trie most nodes hold two or three.
    static constexpr std::size_t few_units = 8;

    // The node at depth of [first, last): units that share the slots above,
    // in insertion order. Each level distributes them by its slot, keeping
    // that order (a radix sort from the root down, which stops where a slot
    // holds one unit), into `spare`, as long as [first, last) and laid out
    // alike; a slot's units then go one level down with the two swapped.
    template <class Values>
    static ref build_level(thread_heap& h, Values& values, unit* first, unit* last,
                           unit* spare, unsigned depth, std::size_t& count)
    {
        if (static_cast<std::size_t>(last - first) <= few_units) {
            if (ref r = build_entries(h, values, first, last, depth, count)) {
                return r;
            }
        }
        std::size_t sizes[32] = {};
        for (const unit* u = first; u != last; ++u) {
            ++sizes[slot_at(u->hash, depth)];
        }
        std::uint32_t occupied = 0;
        for (unsigned s = 0; s < 32; ++s) {
            occupied |= sizes[s] != 0 ? 1u << s : 0u;
        }
        std::size_t ends[32]; // where each occupied slot starts, until filled
        std::size_t at = 0;
        unsigned slots = 0;
        for (std::uint32_t rest = occupied; rest != 0; rest &= rest - 1) {
            const unsigned s = static_cast<unsigned>(std::countr_zero(rest));
            ends[s] = at;
            at += sizes[s];
            ++slots;
        }
        for (const unit* u = first; u != last; ++u) {
            spare[ends[slot_at(u->hash, depth)]++] = *u;
        }
        // A slot with one unit, or with units of one hash and one key (the
        // last inserted stays), holds an entry; any other a sub-node.
        std::uint32_t datamap = 0;
        std::uint32_t collisions = 0;
        unsigned entries = 0;
        for (std::uint32_t rest = occupied; rest != 0; rest &= rest - 1) {
            const unsigned s = static_cast<unsigned>(std::countr_zero(rest));
            const unit* g = spare + (ends[s] - sizes[s]);
            const unit* end = spare + ends[s];
            bool one_hash = true;
            for (const unit* u = g + 1; u != end && one_hash; ++u) {
                one_hash = u->hash == g->hash;
            }
            if (!one_hash) {
                continue;
            }
            bool one_key = true;
            for (const unit* u = g + 1; u != end && one_key; ++u) {
                one_key = key_equal(key(values[u->at]), key(values[g->at]));
            }
            if (one_key) {
                datamap |= 1u << s;
                ++entries;
            } else {
                collisions |= 1u << s;
            }
        }
        builder nb(h, datamap, occupied & ~datamap, entries, slots - entries);
        for (std::uint32_t rest = datamap; rest != 0; rest &= rest - 1) {
            const unsigned s = static_cast<unsigned>(std::countr_zero(rest));
            nb.value(std::move(values[spare[ends[s] - 1].at]));
            ++count;
        }
        for (std::uint32_t rest = occupied & ~datamap; rest != 0; rest &= rest - 1) {
            const unsigned s = static_cast<unsigned>(std::countr_zero(rest));
            const std::size_t begin = ends[s] - sizes[s];
            if (collisions & (1u << s)) {
                nb.child(collision_chain(
                    collision_tree(values, spare + begin, spare + ends[s], count),
                    spare[begin].hash, depth + 1));
            } else {
                nb.child(build_level(h, values, spare + begin, spare + ends[s], first + begin,
                                     depth + 1, count));
            }
        }
        return nb.finish();
    }

    // The node at depth of [first, last) when each unit has a slot of its
    // own, and so is an entry there (most of the nodes deep in a large
    // trie); null when two share one.
    template <class Values>
    static ref build_entries(thread_heap& h, Values& values, const unit* first,
                             const unit* last, unsigned depth, std::size_t& count)
    {
        std::uint32_t occupied = 0;
        unsigned unit_at[32]; // read only where occupied
        for (const unit* u = first; u != last; ++u) {
            const unsigned s = slot_at(u->hash, depth);
            if (occupied & (1u << s)) {
                return ref();
            }
            occupied |= 1u << s;
            unit_at[s] = static_cast<unsigned>(u - first);
        }
        builder nb(h, occupied, 0, static_cast<unsigned>(last - first), 0);
        for (std::uint32_t rest = occupied; rest != 0; rest &= rest - 1) {
            const unsigned s = static_cast<unsigned>(std::countr_zero(rest));
            nb.value(std::move(values[first[unit_at[s]].at]));
            ++count;
        }
        return nb.finish();
    }

    // The collision tree of [first, last), units of one hash in insertion
    // order, grown as the inserts would grow it (rare).
    template <class Values>
    static ref collision_tree(Values& values, const unit* first, const unit* last,
                              std::size_t& count)
    {
        builder one(1, 0, true);
        one.value(std::move(values[first->at]));
        ref tree = one.finish();
        ++count;
        for (const unit* u = first + 1; u != last; ++u) {
            bool added = false;
            tree = collision_set(tree.get(), std::move(values[u->at]), added);
            count += added ? 1 : 0;
        }
        return tree;
    }

    // A collision tree below depth: one single-child node per level left,
    // as pair_node makes them.
    static ref collision_chain(ref tree, std::size_t hash, unsigned depth)
    {
        if (depth >= max_depth) {
            return tree;
        }
        ref below = collision_chain(std::move(tree), hash, depth + 1);
        builder nb(0, bit_at(hash, depth));
        nb.child(std::move(below));
        return nb.finish();
    }

    // --- entries changed in place of the old -----------------------------

    // A copy of the sub-trie n with every entry passed through f, which must
    // keep each entry's key: the copy has n's nodes, maps and order.
    template <class F> static ref map_values(const node* n, F& f)
    {
        if (!n) {
            return ref();
        }
        builder nb(n->datamap, n->nodemap, n->collision);
        const Value* vals = values(n);
        for (unsigned i = 0, nv = value_count(n); i < nv; ++i) {
            Value v = f(vals[i]);
            if (!key_equal(key(v), key(vals[i]))) {
                throw std::invalid_argument("an entry changed its key");
            }
            nb.value(std::move(v));
        }
        const node* const* kids = children(n);
        for (unsigned i = 0, nc = child_count(n); i < nc; ++i) {
            nb.child(map_values(kids[i], f));
        }
        return nb.finish();
    }

    // --- insertion in place ---------------------------------------------

    static bool unique(const node* n) { return n->refs.load(std::memory_order_acquire) == 1; }
    static Value* values_mut(const node* n) { return const_cast<Value*>(values(n)); }
    static const node** children_mut(const node* n)
    {
        return const_cast<const node**>(children(n));
    }

    // Frees a node whose entries were moved out and whose children now
    // belong to another node.
    static void discard(const node* n, unsigned nv, unsigned nc) noexcept
    {
        std::destroy_n(values_mut(n), nv);
        n->~node();
        heap_deallocate(const_cast<node*>(n), node_bytes(nv, nc));
    }

    // The same change as set, made to the nodes that the caller alone holds
    // (the trie's shape and order are those set gives). A node that is
    // shared is replaced by set's copy; one that grows is rebuilt from its
    // own entries and children. If an entry throws, slot keeps an equal trie.
    template <class A>
    static void set_in_place(const node*& slot, unsigned depth, std::size_t hash, A&& v,
                             bool& added)
    {
        if (!slot || !unique(slot) || !std::is_assignable_v<Value&, A&&>) {
            ref r = set(slot, depth, hash, std::forward<A>(v), added);
            release(slot);
            slot = r.leak();
            return;
        }
        const node* n = slot;
        Value* vals = values_mut(n);
        const unsigned nv = value_count(n);
        const unsigned nc = child_count(n);
        const node** kids = children_mut(n);
        if (n->collision) {
            // Copied along the path, as set does: the tree's nodes are small.
            ref r = collision_set(n, std::forward<A>(v), added);
            release(slot);
            slot = r.leak();
            return;
        }
        const std::uint32_t bit = bit_at(hash, depth);
        if (n->datamap & bit) {
            const unsigned idx = index_below(n->datamap, bit);
            const Value& old = vals[idx];
            if (key_equal(key(old), key(v))) {
                assign(vals[idx], std::forward<A>(v));
                added = false;
                return;
            }
            ref sub = pair_node(depth + 1, old, hash_of(key(old)), std::forward<A>(v), hash);
            const unsigned cidx = index_below(n->nodemap, bit);
            builder nb(n->datamap & ~bit, n->nodemap | bit);
            nb.take_values(vals, vals + idx);
            nb.take_values(vals + idx + 1, vals + nv);
            nb.adopt_children(kids, kids + cidx);
            nb.child(std::move(sub));
            nb.adopt_children(kids + cidx, kids + nc);
            slot = nb.finish().leak();
            discard(n, nv, nc);
            added = true;
            return;
        }
        if (n->nodemap & bit) {
            set_in_place(kids[index_below(n->nodemap, bit)], depth + 1, hash, std::forward<A>(v),
                         added);
            return;
        }
        const unsigned idx = index_below(n->datamap, bit);
        builder nb(n->datamap | bit, n->nodemap);
        nb.take_values(vals, vals + idx);
        nb.value(std::forward<A>(v));
        nb.take_values(vals + idx, vals + nv);
        nb.adopt_children(kids, kids + nc);
        slot = nb.finish().leak();
        discard(n, nv, nc);
        added = true;
    }

    template <class A> static void assign(Value& target, A&& v)
    {
        if constexpr (std::is_assignable_v<Value&, A&&>) {
            target = std::forward<A>(v);
        }
    }

    // --- erasure ---------------------------------------------------------

    static erased erase(const node* n, unsigned depth, std::size_t hash, const key_type& k)
    {
        if (n->collision) {
            return collision_erase(n, k);
        }
        erased r;
        const Value* vals = values(n);
        const std::uint32_t bit = bit_at(hash, depth);
        const unsigned nv = value_count(n);
        const unsigned nc = child_count(n);
        const node* const* kids = children(n);
        if (n->datamap & bit) {
            const unsigned idx = index_below(n->datamap, bit);
            if (!key_equal(key(vals[idx]), k)) {
                return r;
            }
            if (nv == 1 && nc == 0) {
                r.kind = erased::replaced; // only the root gets here
                return r;
            }
            if (depth > 0 && nv == 2 && nc == 0) {
                r.kind = erased::single;
                r.last = vals + (1 - idx);
                return r;
            }
            builder nb(n->datamap & ~bit, n->nodemap);
            nb.copy_values(vals, vals + idx);
            nb.copy_values(vals + idx + 1, vals + nv);
            nb.share_children(kids, kids + nc);
            r.kind = erased::replaced;
            r.node = nb.finish();
            return r;
        }
        if (!(n->nodemap & bit)) {
            return r;
        }
        const unsigned cidx = index_below(n->nodemap, bit);
        erased sub = erase(kids[cidx], depth + 1, hash, k);
        if (sub.kind == erased::missing) {
            return r;
        }
        if (sub.kind == erased::single) {
            if (depth > 0 && nv == 0 && nc == 1) {
                return sub; // this node too would hold one entry: keep pulling up
            }
            const unsigned idx = index_below(n->datamap, bit);
            builder nb(n->datamap | bit, n->nodemap & ~bit);
            nb.copy_values(vals, vals + idx);
            nb.value(*sub.last);
            nb.copy_values(vals + idx, vals + nv);
            nb.share_children(kids, kids + cidx);
            nb.share_children(kids + cidx + 1, kids + nc);
            r.kind = erased::replaced;
            r.node = nb.finish();
            return r;
        }
        builder nb(n->datamap, n->nodemap);
        nb.copy_values(vals, vals + nv);
        nb.share_children(kids, kids + cidx);
        nb.child(std::move(sub.node));
        nb.share_children(kids + cidx + 1, kids + nc);
        r.kind = erased::replaced;
        r.node = nb.finish();
        return r;
    }

    // --- comparison ------------------------------------------------------

    static bool equal(const node* a, const node* b)
    {
        if (a == b) {
            return true;
        }
        if constexpr (sorted_collisions) {
            // Collision trees of one content may differ in shape.
            if (a && b && a->collision && b->collision) {
                return collision_equal(a, b);
            }
        }
        if (!a || !b || a->collision != b->collision || a->datamap != b->datamap ||
            a->nodemap != b->nodemap) {
            return false;
        }
        const Value* va = values(a);
        const Value* vb = values(b);
        if (a->collision) {
            for (unsigned i = 0; i < a->datamap; ++i) {
                const Value* match = nullptr;
                for (unsigned j = 0; j < b->datamap && !match; ++j) {
                    if (key_equal(key(va[i]), key(vb[j]))) {
                        match = vb + j;
                    }
                }
                if (!match || !ValueEqual{}(va[i], *match)) {
                    return false;
                }
            }
            return true;
        }
        const unsigned nv = value_count(a);
        for (unsigned i = 0; i < nv; ++i) {
            if (!key_equal(key(va[i]), key(vb[i])) || !ValueEqual{}(va[i], vb[i])) {
                return false;
            }
        }
        const unsigned nc = child_count(a);
        for (unsigned i = 0; i < nc; ++i) {
            if (!equal(children(a)[i], children(b)[i])) {
                return false;
            }
        }
        return true;
    }

    // --- traversal -------------------------------------------------------

    template <class F> static void for_each(const node* n, F&& f)
    {
        if (!n) {
            return;
        }
        const Value* v = values(n);
        for (unsigned i = 0, nv = value_count(n); i < nv; ++i) {
            f(v[i]);
        }
        for (unsigned i = 0, nc = child_count(n); i < nc; ++i) {
            for_each(children(n)[i], f);
        }
    }

    // Reports the entries only in a (removed), only in b (added) and those
    // under the same key whose values differ (changed), in trie order.
    // Sub-tries shared by a and b are skipped.
    template <class Added, class Removed, class Changed>
    static void diff(const node* a, const node* b, unsigned depth, Added& added, Removed& removed,
                     Changed& changed)
    {
        if (a == b) {
            return;
        }
        if (!a) {
            for_each(b, added);
            return;
        }
        if (!b) {
            for_each(a, removed);
            return;
        }
        if (a->collision || b->collision) {
            diff_flat(a, b, depth, added, removed, changed);
            return;
        }
        const Value* va = values(a);
        const Value* vb = values(b);
        const std::uint32_t all = a->datamap | a->nodemap | b->datamap | b->nodemap;
        for (std::uint32_t rest = all; rest; rest &= rest - 1) {
            const std::uint32_t bit = rest & (~rest + 1);
            const bool a_value = a->datamap & bit;
            const bool b_value = b->datamap & bit;
            const node* a_child =
                (a->nodemap & bit) ? children(a)[index_below(a->nodemap, bit)] : nullptr;
            const node* b_child =
                (b->nodemap & bit) ? children(b)[index_below(b->nodemap, bit)] : nullptr;
            if (a_value && b_value) {
                const Value& x = va[index_below(a->datamap, bit)];
                const Value& y = vb[index_below(b->datamap, bit)];
                if (key_equal(key(x), key(y))) {
                    if (!ValueEqual{}(x, y)) {
                        changed(x, y);
                    }
                } else {
                    removed(x);
                    added(y);
                }
            } else if (a_value && b_child) {
                const Value& x = va[index_below(a->datamap, bit)];
                const Value* match = find_below(b_child, depth + 1, x);
                if (!match) {
                    removed(x);
                }
                for_each(b_child, [&](const Value& y) {
                    if (&y != match) {
                        added(y);
                    } else if (!ValueEqual{}(x, y)) {
                        changed(x, y);
                    }
                });
            } else if (a_child && b_value) {
                const Value& y = vb[index_below(b->datamap, bit)];
                const Value* match = find_below(a_child, depth + 1, y);
                for_each(a_child, [&](const Value& x) {
                    if (&x != match) {
                        removed(x);
                    } else if (!ValueEqual{}(x, y)) {
                        changed(x, y);
                    }
                });
                if (!match) {
                    added(y);
                }
            } else if (a_child || b_child) {
                diff(a_child, b_child, depth + 1, added, removed, changed);
            } else if (a_value) {
                removed(va[index_below(a->datamap, bit)]);
            } else {
                added(vb[index_below(b->datamap, bit)]);
            }
        }
    }

    // Collision nodes are short: compare them entry by entry.
    template <class Added, class Removed, class Changed>
    static void diff_flat(const node* a, const node* b, unsigned depth, Added& added,
                          Removed& removed, Changed& changed)
    {
        for_each(a, [&](const Value& x) {
            const Value* y = find_below(b, depth, x);
            if (!y) {
                removed(x);
            } else if (!ValueEqual{}(x, *y)) {
                changed(x, *y);
            }
        });
        for_each(b, [&](const Value& y) {
            if (!find_below(a, depth, y)) {
                added(y);
            }
        });
    }

    // --- iteration -------------------------------------------------------

    class iterator
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Value;
        using difference_type = std::ptrdiff_t;
        using pointer = const Value*;
        using reference = const Value&;

        iterator() = default;
        explicit iterator(const node* root)
        {
            if (root) {
                push(root);
                settle();
            }
        }

        reference operator*() const { return *cur_; }
        pointer operator->() const { return cur_; }
        iterator& operator++()
        {
            ++cur_;
            settle();
            return *this;
        }
        iterator operator++(int)
        {
            auto old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.cur_ == b.cur_; }

    private:
        struct frame
        {
            const node* n;
            unsigned next_child;
        };

        void push(const node* n)
        {
            stack_[++top_] = frame{n, 0};
            cur_ = values(n);
            end_ = cur_ + value_count(n);
        }
        // Moves to the next entry in trie order when the current node is used up.
        void settle()
        {
            while (cur_ == end_) {
                if (top_ < 0) {
                    cur_ = end_ = nullptr;
                    return;
                }
                frame& f = stack_[top_];
                if (f.next_child < child_count(f.n)) {
                    const node* c = children(f.n)[f.next_child++];
                    push(c);
                } else {
                    --top_;
                }
            }
        }

        frame stack_[max_depth + 1 + max_collision_height] = {};
        int top_ = -1;
        const Value* cur_ = nullptr;
        const Value* end_ = nullptr;
    };
};

} // namespace osr::persist::detail
