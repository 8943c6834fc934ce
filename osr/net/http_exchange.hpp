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

// The TLS stream copies each write's buffers into one 8 KiB block before
// encrypting them, and Beast's serializer hands it buffer sequences of a
// dozen types, each instantiating the stream's whole write machinery. This
// writer makes the same copy, with the same function, before the stream
// sees it, so the stream writes one buffer type and the records on the wire
// stay the same. One write at a time, as Beast writes.
class linear_writer
{
public:
    using executor_type = ssl_stream::executor_type;

    explicit linear_writer(ssl_stream& stream) : stream_{stream} {}
    linear_writer(const linear_writer&) = delete;
    linear_writer& operator=(const linear_writer&) = delete;

    executor_type get_executor() noexcept { return stream_.get_executor(); }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token)
    {
        using adapter = boost::asio::detail::buffer_sequence_adapter<boost::asio::const_buffer,
                                                                     ConstBufferSequence>;
        static_assert(adapter::linearisation_storage_size <= storage_size);
        return stream_.async_write_some(
            adapter::linearise(
                buffers, boost::asio::buffer(storage_.data(), adapter::linearisation_storage_size)),
            std::forward<Token>(token));
    }

private:
    static constexpr std::size_t storage_size = 8192;

    ssl_stream& stream_;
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
string_response read_response(ssl_stream& stream, connection_deadline& deadline,
                              const boost::asio::yield_context& yield);

} // namespace osr::net
