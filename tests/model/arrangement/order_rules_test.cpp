/*
 * Tests the order check itself, on arrangements that keep the rule and on ones that break it. The
 * good ones come from the library, the builder and a chain of updates. The broken ones are made by
 * assigning members directly, which bypasses update.
 */
#include "builders.hpp"
#include "order_rules.hpp"

#include "osr/model/arrangement/initial.hpp"

#include <gtest/gtest.h>

namespace osr::model {
namespace {

using testing::make_arrangement;
using testing::orders_list_every_key_once;

TEST(order_rules, arrangements_the_library_builds_list_every_key_once)
{
    auto edited = make_arrangement(3, 4);
    edited = update(edited, add_audio_action{"a.wav"});
    edited = update(edited, add_recorded_audio_action{{77, 8}, "rec.wav"});
    // The same id arrives again with another path, which must not list it a second time.
    edited = update(edited, add_recorded_audio_action{{77, 8}, "rec2.wav"});
    edited = update(edited, remove_audio_action{edited.audio_file_order[0]});
    for (const auto& a :
         {initial_arrangement(util::random_engine{3}), make_arrangement(2, 2), edited})
        EXPECT_TRUE(orders_list_every_key_once(a));
}

// Audio files filled in without their order, as a host building the map
// directly may do: the check names the order that misses its keys.
TEST(order_rules, a_table_without_its_order_is_caught)
{
    auto a = make_arrangement(1, 1);
    a.audio_files = a.audio_files.set({1, 2}, "a.wav").set({3, 4}, "b.wav");
    const auto missing = orders_list_every_key_once(a);
    EXPECT_FALSE(missing);
    EXPECT_NE(std::string(missing.message()).find("audio file order has 0 entries for 2 keys"),
              std::string::npos)
        << missing.message();

    // Two entries for two keys: comparing sizes alone would accept this, although {3, 4} is not
    // listed.
    a.audio_file_order = a.audio_file_order.push_back({1, 2}).push_back({1, 2});
    EXPECT_FALSE(orders_list_every_key_once(a));
    a.audio_file_order = a.audio_file_order.take(1).push_back({3, 4});
    EXPECT_TRUE(orders_list_every_key_once(a));
    // Here the listed ids still equal the table's keys, so only the check for repeats can fail.
    a.track_order = a.track_order.push_back(a.track_order[0]);
    EXPECT_FALSE(orders_list_every_key_once(a));
}

} // namespace
} // namespace osr::model
