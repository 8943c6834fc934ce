#include "osr/store/asio_event_loop.hpp"

#include <boost/asio/post.hpp>

namespace osr::store {

asio_event_loop::asio_event_loop(boost::asio::any_io_executor executor)
    : asio_event_loop{executor, executor}
{
}

asio_event_loop::asio_event_loop(boost::asio::any_io_executor executor,
                                 boost::asio::any_io_executor async_executor)
    : strand_{boost::asio::make_strand(std::move(executor))}, async_{std::move(async_executor)}
{
}

void asio_event_loop::post(std::function<void()> fn)
{
    boost::asio::post(strand_, std::move(fn));
}

void asio_event_loop::async(std::function<void()> fn)
{
    boost::asio::post(async_, std::move(fn));
}

std::shared_ptr<event_loop_iface> with_boost_asio_event_loop::make_loop() const
{
    if (async_executor)
        return std::make_shared<asio_event_loop>(executor, async_executor);
    return std::make_shared<asio_event_loop>(executor);
}

} // namespace osr::store
