/*
 * Checks where a task keeps its callable, when it destroys it, and how event loops run posted
 * tasks. Callables record their own address as they run, which tells storage inside the task from
 * the heap, and shared ownership counts reveal whether a callable is still alive. The later cases
 * post through event_loop_iface, mixing tasks with std::function to check that both kinds share
 * one order.
 */
#include "osr/store/task.hpp"
#include "osr/store/asio_event_loop.hpp"
#include "osr/store/event_loop.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace st = osr::store;

namespace {

// A callable of `Size` bytes that records where it is when it runs.
template <std::size_t Size> struct sized_callable
{
    std::shared_ptr<std::vector<const void*>> seen;
    // Fills the callable up to Size bytes, so Size must not be less than the shared_ptr takes.
    std::array<unsigned char, Size - sizeof(seen)> pad{};
    void operator()() { seen->push_back(this); }
};

// Proves that the compiler added no padding, so the largest callable meant to fit really has the
// size of the room.
static_assert(sizeof(sized_callable<st::task::room>) == st::task::room);
// Only greater, not equal to room + 1: alignment rounds the size up to a multiple of the
// shared_ptr's.
static_assert(sizeof(sized_callable<st::task::room + 1>) > st::task::room);

// Compares addresses against the bytes of the task object itself, the end excluded; a callable on
// the heap lies elsewhere.
bool inside(const void* p, const st::task& t)
{
    const auto* begin = reinterpret_cast<const unsigned char*>(&t);
    const auto* q = static_cast<const unsigned char*>(p);
    return q >= begin && q < begin + sizeof t;
}

// Through a move construction and a move assignment, the callable runs once
// from where the last task keeps it, and goes with that task.
template <std::size_t Size> void expect_kept(bool in_the_task)
{
    auto seen = std::make_shared<std::vector<const void*>>();
    st::task first{sized_callable<Size>{seen}};
    st::task second{std::move(first)};
    st::task third;
    third = std::move(second);
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    ASSERT_TRUE(third);
    third();
    // One entry means the moves themselves did not call the callable.
    ASSERT_EQ(seen->size(), 1u);
    EXPECT_EQ(inside(seen->front(), third), in_the_task) << Size << " bytes";
    third.reset();
    EXPECT_FALSE(third);
    // Only the local pointer is left, so reset destroyed the callable and the moves left no copy
    // behind.
    EXPECT_EQ(seen.use_count(), 1) << Size << " bytes";
}

TEST(task, a_callable_of_its_room_stays_inside_and_one_byte_more_goes_to_the_heap)
{
    expect_kept<st::task::room>(true);
    expect_kept<st::task::room + 1>(false);
}

TEST(task, a_callable_that_may_throw_on_move_goes_to_the_heap)
{
    // Holds a single shared_ptr and would fit by size, so only its move constructor, declared as
    // one that may throw, can send it to the heap.
    struct throwing_move
    {
        std::shared_ptr<std::vector<const void*>> seen;
        throwing_move(std::shared_ptr<std::vector<const void*>> s) : seen{std::move(s)} {}
        throwing_move(throwing_move&& o) noexcept(false) : seen{std::move(o.seen)} {}
        void operator()() { seen->push_back(this); }
    };
    auto seen = std::make_shared<std::vector<const void*>>();
    st::task t{throwing_move{seen}};
    st::task moved{std::move(t)};
    moved();
    ASSERT_EQ(seen->size(), 1u);
    EXPECT_FALSE(inside(seen->front(), moved));
}

TEST(task, assigning_over_a_task_destroys_its_callable)
{
    // The closure becomes the sole owner of the int, so the weak pointer expires exactly when the
    // task's callable is destroyed.
    auto first = std::make_shared<int>(1);
    std::weak_ptr<int> gone = first;
    st::task t{[p = std::move(first)] {}};
    t = st::task{[] {}};
    EXPECT_TRUE(gone.expired());
}

// A loop of a host that takes std::function only.
class function_loop final : public st::event_loop_iface
{
public:
    using st::event_loop_iface::post;
    // Keeps the function instead of running it, so the test can count what was posted and choose
    // when it runs.
    void post(std::function<void()> fn) override { posted.push_back(std::move(fn)); }
    void async(std::function<void()> fn) override { fn(); }

    std::vector<std::function<void()>> posted;
};

TEST(task, a_loop_taking_only_std_function_runs_a_posted_task)
{
    function_loop loop;
    int ran = 0;
    // Makes the closure move-only, which std::function cannot hold directly, so the interface has
    // to wrap the task before passing it on.
    auto owned = std::make_unique<int>(7);
    static_cast<st::event_loop_iface&>(loop).post(
        st::task{[&ran, p = std::move(owned)] { ran = *p; }});
    ASSERT_EQ(loop.posted.size(), 1u);
    // The stored function still owns the unique_ptr, and reads 7 through it.
    loop.posted.front()();
    EXPECT_EQ(ran, 7);
}

TEST(task, tasks_and_functions_posted_to_a_loop_run_in_the_order_posted)
{
    boost::asio::io_context io;
    st::asio_event_loop asio_loop{io.get_executor()};
    st::manual_event_loop manual_loop;
    const std::array<st::event_loop_iface*, 2> loops{&asio_loop, &manual_loop};
    for (st::event_loop_iface* loop : loops) {
        std::vector<int> order;
        // The manual loop runs each at once: holding it in a closure keeps
        // them all queued until the outer one ends.
        loop->post(std::function<void()>{[&] {
            order.push_back(0);
            loop->post(st::task{[&] { order.push_back(1); }});
            loop->post(std::function<void()>{[&] { order.push_back(2); }});
            loop->post(st::task{[&] { order.push_back(3); }});
        }});
        // The asio loop does all its work here. The manual loop has finished by now, so for it run
        // finds nothing to do.
        io.restart();
        io.run();
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    }
}

} // namespace
