// An event loop over a Boost.Asio executor, for hosts that run one.
//
//   boost::asio::io_context io;
//   osr::store::store<action, model, deps> s{
//       model{}, update, osr::store::with_boost_asio_event_loop{io.get_executor()},
//       make_deps(...)};
//   io.run();   // actions, watchers, effects and continuations run here
//
// Actions run on a strand of the executor, one at a time in order of arrival,
// so dispatch is safe from any thread, also over a multi-threaded pool.
// async() posts to the second executor (the first one when none is given).
// An exception from a reducer, watcher or effect leaves the executor's run().
#pragma once

#include "osr/store/event_loop.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace osr::store {

class asio_event_loop final : public event_loop_iface
{
public:
    explicit asio_event_loop(boost::asio::any_io_executor executor);
    asio_event_loop(boost::asio::any_io_executor executor,
                    boost::asio::any_io_executor async_executor);

    void post(std::function<void()> fn) override;
    void async(std::function<void()> fn) override;

private:
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    boost::asio::any_io_executor async_;
};

struct with_boost_asio_event_loop
{
    boost::asio::any_io_executor executor;
    boost::asio::any_io_executor async_executor{};

    std::shared_ptr<event_loop_iface> make_loop() const;
};

} // namespace osr::store
