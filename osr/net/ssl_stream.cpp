/*
 * Implements the step deadline as shared state, which a pending timer handler keeps alive after
 * the owner is gone. begin() stamps a step's start and end() closes it, while a single wait serves
 * many steps. When a step overruns, check() marks it expired and cancels the socket's operations,
 * and end() reports the resulting error as timed_out.
 */
#include "osr/net/ssl_stream.hpp"

#include <boost/asio/steady_timer.hpp>

namespace osr::net {

using clock = std::chrono::steady_clock;

struct connection_deadline::state : std::enable_shared_from_this<state>
{
    state(const boost::asio::any_io_executor& ex, step_duration t) : timer{ex}, timeout{t} {}

    void begin()
    {
        started = clock::now();
        in_step = true;
        expired = false;
        // A pending wait fires no later than this step's limit. With a 10 s timeout armed at 0 and
        // a step begun at 7, check() wakes at 10 and re-arms for 17.
        if (!armed)
            arm(started + timeout);
    }

    void arm(clock::time_point at)
    {
        armed = true;
        timer.expires_at(at);
        timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            self->armed = false;
            // A handler already queued with success is not undone by cancel, hence the separate
            // stopped flag.
            if (!ec && !self->stopped)
                self->check();
        });
    }

    void check()
    {
        if (!in_step)
            return;
        auto now = clock::now();
        if (now < started + timeout) {
            arm(started + timeout);
            return;
        }
        expired = true;
        if (stream) {
            boost::system::error_code ignored;
            stream->lowest_layer().cancel(ignored);
        }
    }

    void stop() noexcept
    {
        stopped = true;
        stream.reset();
        boost::system::error_code ignored;
        timer.cancel(ignored);
    }

    boost::asio::steady_timer timer;
    step_duration timeout;
    std::shared_ptr<ssl_stream> stream;
    clock::time_point started{};
    bool in_step = false;
    bool expired = false;
    bool armed = false;
    bool stopped = false;
};

connection_deadline::connection_deadline(const boost::asio::yield_context& yield,
                                         step_duration timeout)
    : state_{std::make_shared<state>(yield.get_executor(), timeout)}
{
}

connection_deadline::~connection_deadline()
{
    state_->stop();
}

step_duration connection_deadline::timeout() const noexcept
{
    return state_->timeout;
}

void connection_deadline::watch(std::shared_ptr<ssl_stream> stream)
{
    state_->stream = std::move(stream);
}

bool connection_deadline::expired() const noexcept
{
    return state_->expired;
}

void connection_deadline::begin()
{
    state_->begin();
}

void connection_deadline::end(boost::system::error_code ec)
{
    state_->in_step = false;
    // Only a failure is renamed: a step that succeeded just as time ran out keeps its result.
    if (ec && state_->expired)
        ec = boost::asio::error::timed_out;
    if (ec)
        throw boost::system::system_error{ec};
}

} // namespace osr::net
