// The parts of one request that the HTTPS client's units share: writing to
// the TLS stream, reading the response, closing the connection. Internal to
// the HTTPS client, like ssl_stream.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>

#include "osr/net/http_client.hpp"
#include "osr/net/ssl_stream.hpp"

namespace osr::net {

// One read or write of the TLS stream from the calling coroutine, each
// compiled once (ssl_stream_io.cpp) for every caller.
std::size_t read_some(ssl_stream& stream, boost::asio::mutable_buffer buffer,
                      const boost::asio::yield_context& yield, boost::system::error_code& ec);
std::size_t write_some(ssl_stream& stream, boost::asio::const_buffer buffer,
                       const boost::asio::yield_context& yield, boost::system::error_code& ec);

// The TLS stream as Beast's synchronous algorithms see it, suspending the
// calling coroutine in each read and write. Beast's composed operations
// would instantiate the stream's whole machinery again for each of their
// handler types; its synchronous ones only call the two functions above.
//
// The stream copies each write's buffers into one 8 KiB block before
// encrypting them, and Beast's serializer hands out buffer sequences of a
// dozen types. This makes the same copy, with the same function, so the
// stream writes one buffer type and the records on the wire stay the same;
// a read goes to the first buffer that is not empty, as the stream's own
// does. One operation at a time, as Beast does them.
class coroutine_stream
{
public:
    coroutine_stream(ssl_stream& stream, const boost::asio::yield_context& yield)
        : stream_{stream}, yield_{yield}
    {
    }
    coroutine_stream(const coroutine_stream&) = delete;
    coroutine_stream& operator=(const coroutine_stream&) = delete;

    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec)
    {
        using adapter = boost::asio::detail::buffer_sequence_adapter<boost::asio::const_buffer,
                                                                     ConstBufferSequence>;
        static_assert(adapter::linearisation_storage_size <= storage_size);
        return net::write_some(
            stream_,
            adapter::linearise(
                buffers, boost::asio::buffer(storage_.data(), adapter::linearisation_storage_size)),
            yield_, ec);
    }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec)
    {
        using adapter = boost::asio::detail::buffer_sequence_adapter<boost::asio::mutable_buffer,
                                                                     MutableBufferSequence>;
        return net::read_some(stream_, adapter::first(buffers), yield_, ec);
    }

    // The throwing forms that Beast's stream concepts ask for.
    template <class ConstBufferSequence> std::size_t write_some(const ConstBufferSequence& buffers)
    {
        boost::system::error_code ec;
        auto n = write_some(buffers, ec);
        if (ec)
            throw boost::system::system_error{ec};
        return n;
    }
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers)
    {
        boost::system::error_code ec;
        auto n = read_some(buffers, ec);
        if (ec)
            throw boost::system::system_error{ec};
        return n;
    }

private:
    static constexpr std::size_t storage_size = 8192;

    ssl_stream& stream_;
    const boost::asio::yield_context& yield_;
    std::array<unsigned char, storage_size> storage_;
};

// Closes the connection however the request is left.
class connection_closer
{
public:
    connection_closer(std::shared_ptr<ssl_stream> stream, step_duration timeout)
        : stream_{std::move(stream)}, timeout_{timeout}
    {
    }
    ~connection_closer() { close_ssl_stream(std::move(stream_), timeout_); }
    connection_closer(const connection_closer&) = delete;
    connection_closer& operator=(const connection_closer&) = delete;

private:
    std::shared_ptr<ssl_stream> stream_;
    step_duration timeout_;
};

// Beast's default response limits apply: 8 KiB of header, 8 MiB of body.
string_response read_response(coroutine_stream& stream, connection_deadline& deadline);

} // namespace osr::net
