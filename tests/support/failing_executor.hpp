#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <new>
#include <utility>

namespace osr::test {

namespace detail {
// Whether the post under way on this thread is one a failing_posts scope
// fails (counting it).
bool post_fails() noexcept;
} // namespace detail

// An io_context's executor whose posts (never-blocking executes) fail with
// std::bad_alloc while a failing_posts scope of the posting thread says so,
// as Asio's do when they cannot allocate the handler's memory (which Asio
// takes from aligned_alloc, out of operator new's reach). Asio's own
// completions (possibly-blocking executes) pass.
class failing_executor
{
public:
    explicit failing_executor(boost::asio::io_context& io)
        : inner_{boost::asio::require(io.get_executor(), boost::asio::execution::blocking.never)}
    {
    }

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept
    {
        return inner_.context();
    }
    boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept
    {
        if (possibly_)
            return boost::asio::execution::blocking.possibly;
        return boost::asio::execution::blocking.never;
    }
    failing_executor require(boost::asio::execution::blocking_t::never_t) const noexcept
    {
        auto e = *this;
        e.possibly_ = false;
        return e;
    }
    failing_executor prefer(boost::asio::execution::blocking_t::possibly_t) const noexcept
    {
        auto e = *this;
        e.possibly_ = true;
        return e;
    }

    template <class F> void execute(F&& f) const
    {
        if (!possibly_ && detail::post_fails())
            throw std::bad_alloc{};
        inner_.execute(std::forward<F>(f));
    }

    bool operator==(const failing_executor& o) const noexcept
    {
        return inner_ == o.inner_ && possibly_ == o.possibly_;
    }
    bool operator!=(const failing_executor& o) const noexcept { return !(*this == o); }

private:
    decltype(boost::asio::require(std::declval<boost::asio::io_context&>().get_executor(),
                                  boost::asio::execution::blocking.never)) inner_;
    bool possibly_ = false;
};

// Makes a post of the current thread through failing_executor fail while
// the scope is alive: the one after `skip` more, and with `every_one_after`,
// each one after it too. Like failing_alloc_scope, for the handler memory
// that one cannot reach.
class failing_posts
{
public:
    explicit failing_posts(std::size_t skip, bool every_one_after = false);
    ~failing_posts();
    failing_posts(const failing_posts&) = delete;
    failing_posts& operator=(const failing_posts&) = delete;

    // Posts made to fail so far in this scope.
    std::size_t failures() const;
};

} // namespace osr::test
