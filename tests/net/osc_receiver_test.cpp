// Reading command records and the receiver table, without a socket.
#include "osr/net/osc_receiver.hpp"
#include "osr/osc_api/records.hpp"
#include "osr/store/event_loop.hpp"
#include "tests/support/log_capture.hpp"

#include <boost/asio/streambuf.hpp>
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace osc = osr::net::osc;
namespace v1 = osc_api_spec::osr::v1;

osc::message parse(const osc::message_builder& b)
{
    // Goes through the encoded bytes, so the tests read what a datagram would hold and not the
    // builder's own state.
    return osc::message(b.bytes());
}

void feed(const std::function<void(boost::asio::basic_streambuf<>&)>& callback,
          const osc::message_builder& b)
{
    // A fresh buffer for each call stands for one datagram and is gone when feed returns.
    boost::asio::streambuf buf;
    osc::write_packet(b, buf);
    callback(buf);
}

// Lower case with the usual hyphens, so that parsing it and printing it again gives the same text.
const std::string id_text = "0123abcd-4567-89ef-0123-456789abcdef";

TEST(osc_read_action, fields_take_their_tags_in_order)
{
    const auto gain = osc::detail::read_action<v1::track::gain>(
        parse(osc::message_builder("/osr/v1/track/gain").push_string(id_text).push_float(0.5f)));
    EXPECT_EQ(osr::util::uuid_to_string(gain.id), id_text);
    EXPECT_EQ(gain.value, 0.5f);
    const auto jump = osc::detail::read_action<v1::jump>(
        parse(osc::message_builder("/osr/v1/jump").push_double(12.5)));
    EXPECT_EQ(jump.position, 12.5);
    // The int32 becomes a bool, and -7 counts as true: the test is not for the value 1.
    EXPECT_TRUE(osc::detail::read_action<v1::repeat>(
                    parse(osc::message_builder("/osr/v1/repeat").push_int32(-7)))
                    .enabled);

    struct row
    {
        osc::message_builder message;
        std::string error;
    };
    // In order: a missing argument, a float where a double is needed (it is not widened), a double
    // that is not finite, and an id that is not a string. The last is reported as an invalid uuid,
    // not as "not ok".
    const std::vector<row> rows{
        {osc::message_builder("/osr/v1/jump"), "read_action, not ok /osr/v1/jump"},
        {osc::message_builder("/osr/v1/jump").push_float(1), "read_action, not ok /osr/v1/jump"},
        {osc::message_builder("/osr/v1/jump").push_double(std::numeric_limits<double>::infinity()),
         "read_action, not finite /osr/v1/jump"},
        {osc::message_builder("/osr/v1/track/gain").push_int32(1), "invalid uuid"},
    };
    for (const auto& r : rows) {
        const auto m = parse(r.message);
        try {
            // The record type is a template argument, so the address has to pick the call.
            if (m.address() == "/osr/v1/jump")
                osc::detail::read_action<v1::jump>(m);
            else
                osc::detail::read_action<v1::track::gain>(m);
            // Reached only if nothing was thrown. It records a failure without throwing, so the
            // handler below does not hide it.
            ADD_FAILURE() << r.error;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), r.error);
        }
    }
}

// One callback gets four datagrams: the first handler call returns normally and the next three
// throw. The count of 4 shows that an exception neither leaves the callback nor stops later
// datagrams.
TEST(osc_receiver, the_guard_takes_every_standard_exception_and_the_next_datagram_runs)
{
    osr::test::log_capture log;
    int plays = 0;
    int stage = 0;
    // The lambda reads stage by reference, so the loop below picks what each call throws.
    auto callback = osc::receiver(osc::detail::make_handler_impl<v1::play>([&](const v1::play&) {
                                      ++plays;
                                      switch (stage) {
                                      case 1:
                                          throw std::logic_error("logic");
                                      case 2:
                                          throw std::bad_alloc();
                                      case 3:
                                          throw std::out_of_range("out of range");
                                      default:
                                          break;
                                      }
                                  }),
                                  osc::detail::make_handler_impl<v1::stop>([](const v1::stop&) {}));
    for (stage = 0; stage <= 3; ++stage) {
        EXPECT_NO_THROW(feed(callback, osc::message_builder("/osr/v1/play")));
    }
    EXPECT_EQ(plays, 4);
    // The three types have no common base below std::exception: out_of_range is a logic_error, but
    // bad_alloc is not. Each warning must carry the address and the exception's own text.
    EXPECT_TRUE(log.contains("warning error while parsing message: /osr/v1/play: logic"));
    EXPECT_TRUE(log.contains("warning error while parsing message: /osr/v1/play: std::bad_alloc"));
    EXPECT_TRUE(log.contains("warning error while parsing message: /osr/v1/play: out of range"));
}

TEST(osc_receiver, posting_handlers_run_on_the_loop_with_a_copy_of_the_record)
{
    // Holds posted functions until the test runs them, which makes the moment of the handler's
    // call visible. Work given to async would run at once.
    struct queue_loop final : osr::store::event_loop_iface
    {
        std::vector<std::function<void()>> posted;
        void post(std::function<void()> fn) override { posted.push_back(std::move(fn)); }
        void async(std::function<void()> fn) override { fn(); }
    } loop;
    std::vector<double> jumps;
    auto callback = osc::receiver(osc::detail::make_handler_impl<v1::jump>(
        osc::handler(loop, [&](const v1::jump& j) { jumps.push_back(j.position); })));
    feed(callback, osc::message_builder("/osr/v1/jump").push_double(1.5));
    feed(callback, osc::message_builder("/osr/v1/jump").push_double(2.5));
    // Nothing has run yet, although both feeds have returned and their buffers are gone. The
    // posted functions therefore need their own copy of the record.
    EXPECT_TRUE(jumps.empty());
    ASSERT_EQ(loop.posted.size(), 2u);
    for (auto& f : loop.posted)
        f();
    // Two different values show that each function kept its own record, and that they were posted
    // in the order of arrival.
    EXPECT_EQ(jumps, (std::vector<double>{1.5, 2.5}));
}

} // namespace
