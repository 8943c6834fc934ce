// The TLS test server's reading of a request.
#include "tests/support/tls/test_http_fields.hpp"

#include "tests/support/tls/tls_exchange.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <openssl/evp.h>

namespace osr::test::detail {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// Counts and hashes a request body instead of keeping it, so that a body of
// any size passes through with constant memory.
struct counting_body
{
    // What the parsed message holds as its body: a byte count and a running hash. The hash flag
    // must be set before the body begins, because the reader looks at it once, in init.
    struct value_type
    {
        std::uint64_t count = 0;
        bool hash = true;
        std::shared_ptr<EVP_MD_CTX> sha;

        void start()
        {
            sha.reset(EVP_MD_CTX_new(), EVP_MD_CTX_free);
            if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
                throw std::runtime_error{"EVP_DigestInit_ex failed"};
        }

        // Empty when hashing is off.
        std::string hex_digest()
        {
            if (!hash)
                return {};
            // There is no context yet when init did not run, as for a request without a body;
            // starting one here gives the SHA-256 of zero bytes.
            if (!sha)
                start();
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned len = 0;
            EVP_DigestFinal_ex(sha.get(), md, &len);
            static constexpr char digits[] = "0123456789abcdef";
            std::string out;
            for (unsigned i = 0; i < len; ++i) {
                // High half of the byte first: 0xaf becomes "af", and the 32 bytes of a SHA-256
                // become 64 characters.
                out += digits[md[i] >> 4];
                out += digits[md[i] & 15];
            }
            return out;
        }
    };

    class reader
    {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& value) : value_{value}
        {
        }
        // Beast calls this once, before the first body bytes. The announced length is ignored,
        // since nothing is stored that would need reserving.
        void init(const boost::optional<std::uint64_t>&, error_code& ec)
        {
            if (value_.hash)
                value_.start();
            ec = {};
        }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec)
        {
            std::size_t n = 0;
            for (auto b : boost::beast::buffers_range_ref(buffers)) {
                // Null when hashing is off; the bytes are then only counted.
                if (value_.sha)
                    EVP_DigestUpdate(value_.sha.get(), b.data(), b.size());
                n += b.size();
            }
            value_.count += n;
            ec = {};
            // Reports the whole input as consumed, so the parser does not offer these bytes again.
            return n;
        }
        void finish(error_code& ec) { ec = {}; }

    private:
        value_type& value_;
    };
};

} // namespace

std::optional<received_request> read_request(net::ssl_stream& s,
                                             const boost::asio::yield_context& yield,
                                             const request_reader& reader)
{
    http::request_parser<counting_body> parser;
    // Beast's default limit for request bodies would reject large uploads with an error.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.get().body().hash = reader.hash_body;
    // Lets one put go on from the header into the body; otherwise the parser stops after the
    // header.
    parser.eager(true);
    boost::beast::flat_buffer pending;
    bool continue_sent = false;
    while (!parser.is_done()) {
        error_code ec;
        std::size_t n = net::read_some(s, pending.prepare(64 * 1024), yield, ec);
        if (ec) {
            // A clean TLS shutdown arrives as eof, while a connection cut without one gives
            // another error and is not reported. Both callbacks of the reader are called without a
            // test, so both must be set.
            if (ec == asio::error::eof)
                reader.close_notify();
            return std::nullopt;
        }
        pending.commit(n);
        // Unparsed bytes of earlier reads come first in pending, so the new ones are its last n:
        // with 100 left over and 500 read, the pointer starts at offset 100 of 600.
        reader.received(static_cast<const char*>(pending.cdata().data()) + pending.size() - n, n);
        // One put may use only part of the buffer, so it is repeated until the data runs out or
        // the request is complete.
        while (pending.size() != 0 && !parser.is_done()) {
            error_code pec;
            std::size_t used = parser.put(pending.cdata(), pec);
            pending.consume(used);
            // What was not consumed, such as half a header, stays in pending and is parsed again
            // together with the next read.
            if (pec == http::error::need_more)
                break;
            if (pec)
                return std::nullopt;
        }
        // A client that sent this field may hold its body back until it gets the interim response,
        // so the reply must go out before the next read. The flag limits it to one per request.
        if (parser.is_header_done() && !continue_sent &&
            boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            continue_sent = true;
            static constexpr char interim[] = "HTTP/1.1 100 Continue\r\n\r\n";
            net::coroutine_stream io{s, yield};
            // The size less one leaves out the string's terminating zero.
            asio::write(io, asio::buffer(interim, sizeof interim - 1), ec);
            if (ec)
                return std::nullopt;
        }
    }
    // The target is copied because the parser's view of it ends with the parser.
    received_request request{std::string{parser.get().target()}, {}};
    request.body_sha256 = parser.get().body().hex_digest();
    return request;
}

} // namespace osr::test::detail
