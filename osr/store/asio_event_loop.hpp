// An event loop over a Boost.Asio executor, for hosts that run one.
//
//   boost::asio::io_context io;
//   osr::store::store<action, model, deps> s{
//       model{}, update, osr::store::with_boost_asio_event_loop{io.get_executor()},
//       make_deps(...)};
//   io.run();   // actions, watchers, effects and continuations run here
//
// Actions run one at a time in order of arrival, so dispatch is safe from
// any thread, also over a multi-threaded pool. Posts gather in a queue of the
// loop's own: only a post to an empty queue hands work to the executor (and
// wakes its thread), and that one handler runs everything queued by the time
// it starts; what arrives while it runs follows in a handler of its own, so
// other work on the executor keeps its turn. A handler that ran closures and
// emptied the queue stays scheduled for 500 us more, waiting on a timer (the
// executor's thread is free meanwhile), and then runs whatever came: a stream
// of posts from another thread costs a wake-up per 500 us, not per post, and
// a post during that while waits for the timer (a thirtieth of a frame at 60
// frames a second).
// async() posts to the second executor (the first one when none is given).
// An exception from a reducer, watcher or effect leaves the executor's run();
// the closures after it stay queued for the next run(). A post that throws
// (an allocation failed) queued nothing. When a handler cannot hand over to
// the next one or arm its timer (an allocation failed), it runs what is
// queued itself, then the failure leaves run() and the loop works on. What
// the loop owes (futures' completions and store turns whose posts failed
// for want of memory) each handler queues first, and while it owes, the
// loop lingers rather than go idle (or, when its timer cannot be armed,
// posts a handler for the next run()), so that all of it runs once memory
// returns. A loop that begins to owe while idle, or that owes and could not
// hand over, wakes with a runner made in room set aside for it: posted to
// the io_context when the executor is the io_context's own, which allocates
// nothing; over another executor (a strand, say) waiting on a timer that
// has expired already, whose wait allocates only when the context's heap of
// timers must grow and whose completion allocates that executor's hand-off.
// No other post is needed, and an idle loop that owes nothing is never
// woken.
//
// The loop, and the store contexts that hold it, may outlive the execution
// contexts of both executors (a host destroys its io_context before the
// worker jobs that hold contexts): once an execution context begins to be
// destroyed, the loop lets go of what it held of it, and the closures posted
// to it from then on (dispatches included) are dropped unrun, as those
// queued when it went are.
#pragma once

#include "osr/store/event_loop.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace osr::store {

class asio_event_loop final : public event_loop_iface
{
public:
    explicit asio_event_loop(boost::asio::any_io_executor executor);
    asio_event_loop(boost::asio::any_io_executor executor,
                    boost::asio::any_io_executor async_executor);

    void post(std::function<void()> fn) override;
    void post(task fn) override;
    void async(std::function<void()> fn) override;
    // Kept with the queue: each drain posts what is owed first, and the
    // loop lingers while it owes; an idle loop wakes for it.
    void owe(detail::owed_post* p) noexcept override;

private:
    struct pending;

    std::shared_ptr<pending> pending_;
};

struct with_boost_asio_event_loop
{
    boost::asio::any_io_executor executor;
    boost::asio::any_io_executor async_executor{};

    std::shared_ptr<event_loop_iface> make_loop() const;
};

} // namespace osr::store
