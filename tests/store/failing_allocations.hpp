// What the store's allocation-failure tests share: the two kinds of
// allocation made to fail, a loop on which another dispatch arrives while a
// post is under way, and the walk over each allocation of a step.
#pragma once

#include "osr/store/asio_event_loop.hpp"
#include "osr/store/event_loop.hpp"

#include "tests/support/alloc_scope.hpp"
#include "tests/support/failing_executor.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace osr::test::store_failures {

// Operator new (the inbox's slots, futures' states, the loops' queues,
// timers), or the handler memory Asio takes for a post, from aligned_alloc,
// which an executor standing in for the io_context's fails instead.
enum class source { operator_new, asio_post };

// Fails the k-th allocation of one kind on this thread while alive.
class failing
{
public:
    failing(source s, std::size_t k, bool every_one_after)
    {
        if (s == source::operator_new)
            alloc_.emplace(k, every_one_after);
        else
            posts_.emplace(k, every_one_after);
    }
    failing(const failing&) = delete;
    failing& operator=(const failing&) = delete;

    std::size_t failures() const { return alloc_ ? alloc_->failures() : posts_->failures(); }

private:
    std::optional<failing_alloc_scope> alloc_;
    std::optional<failing_posts> posts_;
};

inline boost::asio::any_io_executor executor_for(boost::asio::io_context& io, source s)
{
    if (s == source::asio_post)
        return failing_executor{io};
    return io.get_executor();
}

// Steps make fewer allocations than this.
inline constexpr std::size_t most_allocations = 400;

// Calls step(k) for k = 0, 1, ... until it reports no failure; step returns
// the number of allocations it saw fail.
template <class Step> void for_each_allocation(Step step)
{
    std::size_t k = 0;
    for (; k < most_allocations; ++k) {
        SCOPED_TRACE(testing::Message() << "failing allocation " << k);
        if (step(k) == 0)
            break;
        if (testing::Test::HasFailure())
            return;
    }
    EXPECT_LT(k, most_allocations) << "the step allocates more than expected";
    EXPECT_GT(k, 0u) << "the step allocates nothing";
}

// A loop over the asio loop that calls `during_post` once, from within the
// next post it is given and before making it, as another thread's dispatch
// arrives while the first one's post is under way. What it owes goes to the
// asio loop.
class joining_loop final : public store::event_loop_iface
{
public:
    explicit joining_loop(boost::asio::any_io_executor executor) : inner_{std::move(executor)} {}

    void join_next_post(std::function<void()> fn)
    {
        std::lock_guard lock{mutex_};
        during_post_ = std::move(fn);
    }

    using store::event_loop_iface::post;
    void post(std::function<void()> fn) override { post(store::task{std::move(fn)}); }
    void post(store::task fn) override
    {
        std::function<void()> join;
        {
            std::lock_guard lock{mutex_};
            join.swap(during_post_);
        }
        if (join)
            join();
        inner_.post(std::move(fn));
    }
    void async(std::function<void()> fn) override { inner_.async(std::move(fn)); }
    void owe(store::detail::owed_post* p) noexcept override { inner_.owe(p); }

private:
    std::mutex mutex_;
    std::function<void()> during_post_;
    store::asio_event_loop inner_;
};

} // namespace osr::test::store_failures
