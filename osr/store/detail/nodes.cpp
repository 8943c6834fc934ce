#include "osr/store/detail/nodes.hpp"

#include <algorithm>

namespace osr::store::detail {

namespace {

// Keeps the child and slot lists from being compacted while they are walked:
// watchers may add or drop watches and readers of the node they are called for.
class iteration_guard
{
public:
    explicit iteration_guard(int& depth) noexcept : depth_{depth} { ++depth_; }
    ~iteration_guard() { --depth_; }
    iteration_guard(const iteration_guard&) = delete;
    iteration_guard& operator=(const iteration_guard&) = delete;

private:
    int& depth_;
};

} // namespace

node_base::~node_base() = default;

void node_base::add_child(const std::shared_ptr<node_base>& child)
{
    children_.push_back(child);
    compact();
}

void node_base::connect(std::shared_ptr<slot_base> slot)
{
    slots_.push_back(std::move(slot));
}

void node_base::disconnect(const slot_base*) noexcept
{
    dirty_lists_ = true;
    compact();
}

void node_base::compact() noexcept
{
    if (iterating_ > 0)
        return;
    std::erase_if(children_, [](const auto& c) { return c.expired(); });
    if (dirty_lists_) {
        std::erase_if(slots_, [](const auto& s) { return !s->connected; });
        dirty_lists_ = false;
    }
}

void node_base::notify()
{
    if (!needs_notify_)
        return;
    needs_notify_ = false;
    auto keep_alive = shared_from_this();
    {
        iteration_guard guard{iterating_};
        // Watchers added while notifying are first called at the next change.
        const auto count = slots_.size();
        for (std::size_t i = 0; i < count; ++i) {
            auto s = slots_[i];
            if (s->connected)
                s->call(value_address());
        }
        for (std::size_t i = 0; i < children_.size(); ++i)
            if (auto child = children_[i].lock())
                child->notify();
    }
    compact();
}

namespace {

struct entry
{
    std::size_t rank;
    std::size_t seq;
    std::shared_ptr<node_base> node;
};

// The storage of the last propagation on this thread, lent to the next one
// so that a store's every action does not allocate it anew; a propagation
// started inside another one finds it lent out and makes its own.
thread_local std::vector<entry> spare_heap;

class lent_heap
{
public:
    lent_heap() : spare_{spare_heap} { heap.swap(spare_); }
    ~lent_heap()
    {
        heap.clear();
        if (heap.capacity() > spare_.capacity())
            heap.swap(spare_);
    }
    lent_heap(const lent_heap&) = delete;
    lent_heap& operator=(const lent_heap&) = delete;

    std::vector<entry> heap;

private:
    std::vector<entry>& spare_;
};

} // namespace

void propagate(std::span<node_base* const> roots)
{
    // A lone root that nothing derives from (a store no reader watches)
    // needs no ordering.
    if (roots.size() == 1 && roots[0]->children_.empty() && !roots[0]->scheduled_) {
        if (roots[0]->send_down())
            roots[0]->needs_notify_ = true;
        return;
    }
    // A min-heap on (rank, order of scheduling): every parent is settled
    // before any of its children is recomputed, whatever the shape of the graph.
    const auto later = [](const entry& a, const entry& b) {
        return a.rank != b.rank ? a.rank > b.rank : a.seq > b.seq;
    };
    lent_heap lent;
    auto& heap = lent.heap;
    std::size_t seq = 0;
    const auto schedule = [&](std::shared_ptr<node_base> n) {
        if (n->scheduled_)
            return;
        n->scheduled_ = true;
        const auto rank = n->rank_;
        heap.push_back({rank, seq++, std::move(n)});
        std::push_heap(heap.begin(), heap.end(), later);
    };

    for (auto* r : roots)
        schedule(r->shared_from_this());
    try {
        while (!heap.empty()) {
            std::pop_heap(heap.begin(), heap.end(), later);
            auto n = std::move(heap.back().node);
            heap.pop_back();
            n->scheduled_ = false;
            if (!n->send_down())
                continue;
            n->needs_notify_ = true;
            iteration_guard guard{n->iterating_};
            for (std::size_t i = 0; i < n->children_.size(); ++i)
                if (auto child = n->children_[i].lock())
                    schedule(std::move(child));
        }
    } catch (...) {
        for (auto& e : heap)
            e.node->scheduled_ = false;
        throw;
    }
}

void notify(std::span<node_base* const> roots)
{
    for (auto* r : roots)
        r->notify();
}

void propagate_and_notify(std::span<node_base* const> roots)
{
    propagate(roots);
    notify(roots);
}

} // namespace osr::store::detail
