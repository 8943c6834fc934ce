// The service destroyed while the player plays in real time, commands arrive
// and the status timer ticks on the I/O threads.
#include "tests/osc_api/fixture.hpp"

#include <atomic>
#include <thread>

namespace osr::osc_api {
namespace {

using namespace testing;

TEST(osc_service_concurrency, destroyed_while_it_plays_and_receives)
{
    for (int round = 0; round < 3; ++round) {
        osc_rig rig(make_app(), {}, true);
        rig.start_service();
        const auto port = rig.settings().recv_port;
        rig.with_player([](auto& p) {
            p.play();
            return 0;
        });
        std::atomic<bool> done{false};
        // The host's commits: the status changes at each.
        std::thread commits([&] {
            while (!done) {
                rig.commit();
                std::this_thread::sleep_for(1ms);
            }
        });
        std::thread flood([&] {
            test::udp_peer sender;
            const auto track = util::uuid_to_string(tid(1));
            for (int i = 0; !done; ++i) {
                auto b = (i % 2 == 0 ? net::osc::message_builder("/osr/v1/track/gain")
                                           .push_string(track)
                                           .push_float(static_cast<float>(i % 100) / 100.0f)
                                     : net::osc::message_builder("/osr/v1/jump").push_double(0.5))
                             .bytes();
                sender.send_to(port, std::string(b.begin(), b.end()));
                std::this_thread::sleep_for(200us);
            }
        });
        std::this_thread::sleep_for(60ms);
        // No stop first: the destructor stops before its members go.
        rig.destroy_service();
        std::this_thread::sleep_for(20ms);
        done = true;
        commits.join();
        flood.join();
        EXPECT_TRUE(rig.with_player([](auto& p) { return p.playing.get(); }));
    }
}

} // namespace
} // namespace osr::osc_api
