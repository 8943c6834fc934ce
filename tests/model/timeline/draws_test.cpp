/*
 * Pins down how random draws choose the regions that sound, the start section and the next
 * section. Most tests run a seeded engine through the code and then check two things: the outcome,
 * and how far the engine has moved. The expected values come from a reference that takes one
 * output at a time, from a second engine driven by hand, or from the plain draw when a memo is
 * under test. Engine position matters as much as the result, because one output too many or too
 * few shifts every later draw from the same engine.
 */
#include "osr/model/timeline/draws.hpp"
#include "osr/model/timeline/sounding_bits.hpp"

#include "builders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <random>
#include <numeric>
#include <vector>

namespace osr::model {
namespace {

using namespace testing;

// Puts a lane under track 1 of an otherwise empty map. The lane is taken by value, so it can be
// moved into the map.
lane_map one_lane(lane l)
{
    return lane_map{}.set(tid(1), std::move(l));
}

TEST(timeline_draws, unit_draw_takes_one_output_and_matches_the_reference)
{
    // The default engine and the default reference start from the same state, so draw i of one
    // must equal draw i of the other exactly, not approximately.
    util::random_engine engine;
    reference_draws ref;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(detail::uniform_draw(engine, 100.0f), ref.uniform(100.0f));
    }
    // A fresh default engine stands for the starting state, so the distance to the used engine is
    // the number of outputs consumed.
    EXPECT_EQ(outputs_between(util::random_engine{}, engine), 1000);
}

TEST(timeline_draws, shuffle_follows_the_paired_swaps)
{
    // Seven entries: three paired draws, each one output in practice.
    util::random_engine engine{42u};
    std::vector<int> v(7);
    std::iota(v.begin(), v.end(), 0);
    // The shuffle only hands out index pairs and the callback does the swapping, so the same
    // routine can reorder any container.
    detail::shuffle_positions(engine, v.size(),
                              [&](std::size_t i, std::size_t j) { std::swap(v[i], v[j]); });
    util::random_engine check{42u};
    std::vector<int> w(7);
    std::iota(w.begin(), w.end(), 0);
    // One draw serves two entries. For i = 1, r is 2 and x lies in [0, 5]: x / 3 gives 0 or 1 as
    // the partner of entry 1, and x % 3 gives 0 to 2 as the partner of entry 2. With x = 4, both
    // entries swap with position 1.
    for (std::size_t i = 1; i < 7; i += 2) {
        const std::uint64_t r = i + 1;
        const auto x = util::uniform_int(check, 0, r * (r + 1) - 1);
        std::swap(w[i], w[x / (r + 1)]);
        std::swap(w[i + 1], w[x % (r + 1)]);
    }
    EXPECT_EQ(v, w);
    // Equal engines show that the shuffle took the same outputs as the hand-written loop, which an
    // equal order alone would not prove.
    EXPECT_EQ(engine, check);
    // Sorting a copy back to 0 to 6 shows that nothing was lost or doubled, independently of the
    // loop above.
    auto sorted = v;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));

    // An even count swaps entry 1 first with a draw in [0, 1].
    util::random_engine even{7u};
    util::random_engine even_check{7u};
    std::vector<int> e{0, 1};
    detail::shuffle_positions(even, 2,
                              [&](std::size_t i, std::size_t j) { std::swap(e[i], e[j]); });
    const auto k = util::uniform_int(even_check, 0, 1);
    // A draw of 0 swaps entry 1 with entry 0, so 1 comes first; a draw of 1 swaps entry 1 with
    // itself and leaves the order alone.
    EXPECT_EQ(e[0], k == 0 ? 1 : 0);
    EXPECT_EQ(even, even_check);
}

// A region sounds when its probability is strictly greater than a draw in [0, 100). At 100 it
// therefore sounds on every draw and at 0 on none, yet both still consume their output, so editing
// a probability does not shift the draws of the regions after it.
TEST(timeline_draws, certain_and_impossible_regions_take_one_output_each)
{
    const auto lanes =
        one_lane(make_lane({make_region(1, 0, 1, 100.0f), make_region(2, 4, 1, 0.0f)}));
    for (std::uint32_t seed = 0; seed < 200; ++seed) {
        util::random_engine engine{seed};
        const auto chosen = choose_regions(engine, lanes, {}, {});
        ASSERT_EQ(chosen.count(rid(1)), 1u);
        ASSERT_EQ(chosen.count(rid(2)), 0u);
        ASSERT_EQ(outputs_between(util::random_engine{seed}, engine), 2);
    }
    // The largest unit draw times 100 stays below 100 in float.
    EXPECT_LT(0.99999994f * 100.0f + 0.0f, 100.0f);
}

// The optional last argument is a set from earlier. When the draw comes out equal to it, the
// result can be that very set instead of a new one, which callers can detect by identity. The
// argument must not change the outcome or the outputs taken.
TEST(timeline_draws, a_draw_equal_to_the_set_given_shares_it_and_draws_the_same)
{
    using ids = persist::set<uuid_for<region>>;
    const auto certain =
        one_lane(make_lane({make_region(1, 0, 1, 100.0f), make_region(2, 2, 1, 100.0f)}));
    // Region 2 has probability 0 and sounds only through its link to region 1, so the outcome is
    // again regions 1 and 2.
    const auto linked = lane_map{}
                            .set(tid(1), make_lane({make_region(1, 0, 1, 100.0f)}))
                            .set(tid(2), make_lane({linked_to(make_region(2, 0, 1, 0.0f), 1)}));
    // One id in two lanes: drawn twice, a set of one.
    const auto twice = lane_map{}
                           .set(tid(1), make_lane({make_region(1, 0, 1, 100.0f)}))
                           .set(tid(2), make_lane({make_region(1, 0, 1, 100.0f)}));
    const ids one_two = ids{}.insert(rid(1)).insert(rid(2));
    const ids one_three = ids{}.insert(rid(1)).insert(rid(3));
    // One row of the table: the lanes to draw from, the earlier set to offer, and whether the
    // result must have the identity of that set.
    struct shared_case
    {
        const char* name;
        lane_map lanes;
        ids same_as;
        bool shared;
    };
    // The "linked_regions" row expects no sharing although the outcome equals the set offered:
    // equality is necessary for sharing but not sufficient. In "an_id_drawn_twice" two draws sound
    // but the outcome holds one id, so matching the number of draws against the size of the set, 2
    // and 2, would wrongly share it.
    const shared_case cases[] = {
        {"equal", certain, one_two, true},
        {"other_ids", certain, one_three, false},
        {"fewer_ids", certain, ids{}.insert(rid(1)), false},
        {"more_ids", certain, one_two.insert(rid(3)), false},
        {"linked_regions", linked, one_two, false},
        {"an_id_drawn_twice", twice, ids{}.insert(rid(1)).insert(rid(2)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        util::random_engine engine{5u};
        util::random_engine plain_engine{5u};
        const auto chosen = choose_regions(engine, c.lanes, {}, {}, &c.same_as);
        // The same seed without the earlier set gives the outcome that the sharing draw has to
        // reproduce.
        EXPECT_EQ(chosen, choose_regions(plain_engine, c.lanes, {}, {}));
        EXPECT_EQ(engine, plain_engine);
        EXPECT_EQ(chosen.identity() == c.same_as.identity(), c.shared);
    }
}

// Engine and reference both carry on through all rounds without reseeding, so a single surplus or
// missing output in one round would put the following rounds out of step.
TEST(timeline_draws, ungrouped_regions_follow_the_reference_sequence)
{
    const auto lanes =
        one_lane(make_lane({make_region(1, 0, 1, 30.0f), make_region(2, 2, 1, 60.0f),
                            make_region(3, 4, 1, 90.0f), make_region(4, 6, 1, 10.0f)}));
    util::random_engine engine;
    reference_draws ref;
    for (int round = 0; round < 50; ++round) {
        const auto chosen = choose_regions(engine, lanes, {}, {});
        const float p[] = {30.0f, 60.0f, 90.0f, 10.0f};
        for (std::uint64_t k = 0; k < 4; ++k) {
            // The comparison is strict: a draw exactly equal to the probability leaves the region
            // silent.
            const bool sounds = p[k] > ref.uniform(100.0f);
            ASSERT_EQ(chosen.count(rid(k + 1)) == 1, sounds) << round << " " << k;
        }
    }
}

// The first output decides whether the group sounds at all, and a second one picks the member. The
// second is taken even when there is just one member to pick, but not when the group stays silent.
TEST(timeline_draws, a_group_of_one_takes_two_outputs_when_it_sounds)
{
    const auto lanes = one_lane(make_lane({grouped(make_region(1, 0, 1, 40.0f), 3)}));
    int sounded = 0;
    for (std::uint32_t seed = 0; seed < 300; ++seed) {
        util::random_engine engine{seed};
        reference_draws ref{seed};
        const bool expected = 40.0f > ref.uniform(100.0f);
        const auto chosen = choose_regions(engine, lanes, {}, {});
        ASSERT_EQ(chosen.count(rid(1)) == 1, expected);
        ASSERT_EQ(outputs_between(util::random_engine{seed}, engine), expected ? 2 : 1);
        sounded += expected ? 1 : 0;
    }
    // At 40 percent about 120 of the 300 seeds should sound; the bounds lie 60 to either side of
    // that, so they catch a gross bias and not ordinary scatter.
    EXPECT_GT(sounded, 60);
    EXPECT_LT(sounded, 180);
}

// Group 5 spans two lanes and still counts as one group: three members cost two outputs, not one
// each. The member at 100 makes the group sound under every seed tried here.
TEST(timeline_draws, a_group_sounds_exactly_one_member)
{
    const auto lanes = lane_map{}
                           .set(tid(1), make_lane({grouped(make_region(1, 0, 1, 100.0f), 5),
                                                   grouped(make_region(2, 4, 1, 50.0f), 5)}))
                           .set(tid(2), make_lane({grouped(make_region(3, 0, 1, 20.0f), 5)}));
    for (std::uint32_t seed = 0; seed < 200; ++seed) {
        util::random_engine engine{seed};
        const auto chosen = choose_regions(engine, lanes, {}, {});
        ASSERT_EQ(chosen.size(), 1u);
        ASSERT_EQ(outputs_between(util::random_engine{seed}, engine), 2);
    }
}

// The group takes the output that decides whether it sounds and, being silent, never reaches the
// one that picks a member. Hence one output for two regions.
TEST(timeline_draws, a_group_of_zero_probabilities_never_sounds)
{
    const auto lanes = one_lane(make_lane(
        {grouped(make_region(1, 0, 1, 0.0f), 2), grouped(make_region(2, 4, 1, 0.0f), 2)}));
    for (std::uint32_t seed = 0; seed < 100; ++seed) {
        util::random_engine engine{seed};
        ASSERT_TRUE(choose_regions(engine, lanes, {}, {}).empty());
        ASSERT_EQ(outputs_between(util::random_engine{seed}, engine), 1);
    }
}

TEST(timeline_draws, a_member_walk_past_the_last_member_takes_the_last)
{
    // The negative weight drives the walk past every member.
    const auto lanes = one_lane(make_lane({grouped(make_region(1, 0, 1, -20.0f), 4),
                                           grouped(make_region(2, 2, 1, 10.0f), 4),
                                           grouped(make_region(3, 4, 1, 5.0f), 4)}));
    int sounded = 0;
    for (std::uint32_t seed = 0; seed < 300; ++seed) {
        util::random_engine engine{seed};
        const auto chosen = choose_regions(engine, lanes, {}, {});
        // Whether the group sounds depends on the seed, so silent outcomes are passed over; if it
        // does sound, the member must be the last one.
        if (!chosen.empty()) {
            ASSERT_EQ(chosen.size(), 1u);
            ASSERT_EQ(chosen.count(rid(3)), 1u);
            ++sounded;
        }
    }
    // Guards against the loop passing without ever having checked a member.
    EXPECT_GT(sounded, 0);
}

// The third argument of grouped marks a region as pre-v7. A single marked region changes how the
// whole list is drawn, the unmarked regions included: the entries are shuffled first, which costs
// outputs of its own.
TEST(timeline_draws, one_pre_v7_region_shuffles_the_whole_flat_list)
{
    const auto plain = one_lane(make_lane(
        {make_region(1, 0, 1, 50.0f), make_region(2, 2, 1, 50.0f), make_region(3, 4, 1, 50.0f)}));
    auto flagged_lane = make_lane({make_region(1, 0, 1, 50.0f), make_region(2, 2, 1, 50.0f),
                                   grouped(make_region(3, 4, 1, 50.0f), 0, true)});
    const auto flagged = one_lane(flagged_lane);

    util::random_engine a{9u};
    choose_regions(a, plain, {}, {});
    EXPECT_EQ(outputs_between(util::random_engine{9u}, a), 3);

    // Three entries: one paired shuffle draw, then one draw per entry.
    util::random_engine b{9u};
    choose_regions(b, flagged, {}, {});
    util::random_engine expected{9u};
    // Three entries make one pair with r = 2, so the shuffle draws from [0, 2 * 3 - 1]. Calling
    // uniform_int here, rather than discarding one output, keeps the expectation right however
    // many outputs that call consumes.
    util::uniform_int(expected, 0, 5);
    expected.discard(3);
    EXPECT_EQ(b, expected);
}

// Regions 1 and 2 are both certain and share group 7, so the first to sound has to shut the other
// out. Region 3 has group number 0, which binds it to nothing, so it sounds every time.
TEST(timeline_draws, pre_v7_regions_of_one_group_sound_at_most_once)
{
    const auto lanes = one_lane(make_lane({grouped(make_region(1, 0, 1, 100.0f), 7, true),
                                           grouped(make_region(2, 2, 1, 100.0f), 7, true),
                                           grouped(make_region(3, 4, 1, 100.0f), 0, true)}));
    for (std::uint32_t seed = 0; seed < 100; ++seed) {
        util::random_engine engine{seed};
        const auto chosen = choose_regions(engine, lanes, {}, {});
        ASSERT_EQ(chosen.count(rid(1)) + chosen.count(rid(2)), 1u);
        ASSERT_EQ(chosen.count(rid(3)), 1u);
    }
}

// Group 9 holds an ordinary member at 0 and a pre-v7 member at 100. Drawn on its own the second
// would sound every time; the empty outcome shows that the silent group overrules it.
TEST(timeline_draws, a_group_number_of_both_kinds_is_decided_by_the_group_table)
{
    const auto lanes = one_lane(make_lane(
        {grouped(make_region(1, 0, 1, 0.0f), 9), grouped(make_region(2, 2, 1, 100.0f), 9, true)}));
    for (std::uint32_t seed = 0; seed < 50; ++seed) {
        util::random_engine engine{seed};
        ASSERT_TRUE(choose_regions(engine, lanes, {}, {}).empty());
    }
}

// The third argument holds lanes left out of the draw and the fourth the regions already chosen
// for them. A linked region looks its target up in that set, ignores its own probability (0 here)
// and takes no output, which is why the engine has not moved after two calls.
TEST(timeline_draws, linked_regions_follow_their_target)
{
    const auto excluded = one_lane(make_lane({make_region(1, 0, 1, 50.0f)}));
    const auto lanes = lane_map{}
                           .set(tid(1), make_lane({make_region(1, 0, 1, 50.0f)}))
                           .set(tid(2), make_lane({linked_to(make_region(2, 0, 1, 0.0f), 1)}));
    util::random_engine engine;
    const auto with =
        choose_regions(engine, lanes, excluded, persist::set<uuid_for<region>>{}.insert(rid(1)));
    EXPECT_EQ(with.count(rid(2)), 1u);
    const auto without = choose_regions(engine, lanes, excluded, {});
    EXPECT_EQ(without.count(rid(2)), 0u);
    EXPECT_EQ(outputs_between(util::random_engine{}, engine), 0);
}

TEST(timeline_draws, linked_chains_resolve_only_in_lane_order)
{
    // c -> b -> a: resolves when b is met before c.
    const auto in_order =
        one_lane(make_lane({make_region(1, 0, 1, 100.0f), linked_to(make_region(2, 2, 1), 1),
                            linked_to(make_region(3, 4, 1), 2)}));
    const auto reversed =
        one_lane(make_lane({make_region(1, 0, 1, 100.0f), linked_to(make_region(3, 2, 1), 2),
                            linked_to(make_region(2, 4, 1), 1)}));
    util::random_engine engine;
    EXPECT_EQ(choose_regions(engine, in_order, {}, {}).size(), 3u);
    // Region 3 is met while its target, region 2, is still undecided, so it stays silent and is
    // not looked at again; region 2 follows region 1 as usual.
    const auto r = choose_regions(engine, reversed, {}, {});
    EXPECT_EQ(r.count(rid(2)), 1u);
    EXPECT_EQ(r.count(rid(3)), 0u);
}

// All three regions sound. Had the two with number 512 formed a group, only one of them could
// have, and the same goes for treating an out-of-range number as an error instead of as no group.
TEST(timeline_draws, group_numbers_outside_the_range_count_as_no_group)
{
    const auto lanes = one_lane(make_lane({grouped(make_region(1, 0, 1, 100.0f), 512),
                                           grouped(make_region(2, 2, 1, 100.0f), 512),
                                           grouped(make_region(3, 4, 1, 100.0f), -3, true)}));
    util::random_engine engine;
    std::optional<persist::set<uuid_for<region>>> chosen;
    EXPECT_NO_THROW(chosen = choose_regions(engine, lanes, {}, {}));
    EXPECT_EQ(chosen->size(), 3u);
    // In an excluded lane the number plays no part at all.
    util::random_engine other;
    EXPECT_TRUE(choose_regions(other, lanes, lanes, {}).empty());
}

TEST(timeline_draws, ungrouped_regions_of_lanes_longer_than_a_leaf_follow_the_reference_sequence)
{
    // Lanes of several leaves, uneven, one of them empty: every region draws
    // once, lane by lane in the map's order.
    lane_map lanes;
    std::uint64_t n = 0;
    for (std::uint64_t t = 1; t <= 4; ++t) {
        lane l;
        // The lanes get 37, 74, 0 and 148 regions. The counter n runs on across lanes, so ids stay
        // unique over the whole map.
        for (std::uint64_t k = 0; k < (t == 3 ? 0 : 37 * t); ++k, ++n) {
            // Since 37 and 101 share no factor, n * 37 % 101 visits every whole number from 0 to
            // 100 before repeating: 0, 37, 74, 10 and so on. That mixes impossible, certain and
            // in-between regions.
            l = l.push_back(make_region(n + 1, static_cast<double>(k), 0.5,
                                        static_cast<float>((n * 37) % 101)));
        }
        lanes = lanes.set(tid(t), l);
    }
    util::random_engine engine;
    reference_draws ref;
    for (int round = 0; round < 3; ++round) {
        const auto chosen = choose_regions(engine, lanes, {}, {});
        std::size_t sounding = 0;
        // The reference has to walk the map in its own iteration order, which need not be the
        // order of the track numbers.
        for (const auto& [track_id, regions] : lanes) {
            for (const auto& r : regions) {
                const bool sounds = r.probability > ref.uniform(100.0f);
                ASSERT_EQ(chosen.count(r.id) == 1, sounds) << round;
                sounding += sounds ? 1 : 0;
            }
        }
        // The checks above look up known ids only; comparing sizes also rules out extra ids in the
        // outcome.
        EXPECT_EQ(chosen.size(), sounding);
    }
}

// One lane of `count` ungrouped regions at sizes around the runs the draw
// takes its outputs in (32 and 256 regions): every region draws once, in
// lane order, and sounds as the draw one output at a time says.
TEST(timeline_draws, ungrouped_regions_around_the_run_sizes_follow_the_reference_sequence)
{
    // The sizes sit just below, at and just above 32 and 256, plus 513, which is two runs of 256
    // and one region over. Zero covers a lane with nothing to draw.
    for (const std::size_t count : {0u, 1u, 4u, 5u, 31u, 32u, 33u, 255u, 256u, 257u, 513u}) {
        lane l;
        std::vector<float> p;
        for (std::size_t k = 0; k < count; ++k) {
            p.push_back(static_cast<float>((k * 37) % 101));
            l = l.push_back(make_region(k + 1, static_cast<double>(k), 0.5, p.back()));
        }
        const auto lanes = one_lane(l);
        util::random_engine engine{static_cast<std::uint32_t>(count)};
        reference_draws ref{static_cast<std::uint32_t>(count)};
        for (int round = 0; round < 3; ++round) {
            const auto chosen = choose_regions(engine, lanes, {}, {});
            std::size_t sounding = 0;
            for (std::size_t k = 0; k < count; ++k) {
                const bool sounds = p[k] > ref.uniform(100.0f);
                ASSERT_EQ(chosen.count(rid(k + 1)) == 1, sounds) << count << " " << round << " " << k;
                sounding += sounds ? 1 : 0;
            }
            EXPECT_EQ(chosen.size(), sounding) << count;
        }
        // Taking outputs in blocks must not leave the engine further on than one output per region
        // and round; for an empty lane it must not move at all.
        EXPECT_EQ(outputs_between(util::random_engine{static_cast<std::uint32_t>(count)}, engine),
                  static_cast<long>(3 * count));
    }
}

// A run of ungrouped draws against the draw one output at a time: outputs
// at the edges of their conversion to float (exact below 2^24, rounded above
// it, rounded up to 2^32 at the top, where the largest float below one takes
// its place), probabilities at, just above and just below each drawn value,
// and runs of every length up to 32.
TEST(timeline_draws, sounding_bits_of_a_run_are_the_draws_one_at_a_time)
{
    std::vector<std::uint32_t> outputs = {
        0u,          1u,          2u,          0x7fffffu,   0xffffffu,   0x1000000u,
        0x1000001u,  0x1000003u,  0x7fffffffu, 0x80000000u, 0x80000001u, 0xffffff7fu,
        0xffffff80u, 0xffffff81u, 0xfffffffeu, 0xffffffffu};
    // A fixed seed keeps the 48 filler outputs the same on every run, so a failure can be
    // repeated.
    std::mt19937 g(3);
    while (outputs.size() < 64) {
        outputs.push_back(g());
    }
    // Picks a probability that is awkward for the output y. A value equal to the draw must not
    // sound and the next float above it must. Negative zero exceeds no draw, infinity exceeds
    // every draw, and NaN compares false, so it never sounds.
    const auto probability_near = [](std::uint32_t y, std::size_t kind) {
        const float u = detail::uniform_draw_of(y, 100.0f);
        const float candidates[] = {u,
                                    std::nextafter(u, 200.0f),
                                    std::nextafter(u, -1.0f),
                                    0.0f,
                                    100.0f,
                                    50.0f,
                                    -0.0f,
                                    std::numeric_limits<float>::infinity(),
                                    std::numeric_limits<float>::quiet_NaN()};
        return candidates[kind % std::size(candidates)];
    };
    for (std::size_t n = 0; n <= 32; ++n) {
        // Starting at every output and wrapping at the end puts each output at each position of a
        // run, the edge values included.
        for (std::size_t start = 0; start < outputs.size(); ++start) {
            std::uint32_t run[32];
            float p[32];
            std::uint32_t expected = 0;
            for (std::size_t i = 0; i < n; ++i) {
                run[i] = outputs[(start + i) % outputs.size()];
                // Stepping by 5 through nine kinds reaches all of them within nine entries,
                // because 5 and 9 share no factor: from start 0 the kinds are 0, 5, 1, 6, 2, 7, 3,
                // 8, 4.
                p[i] = probability_near(run[i], start + i * 5);
                if (p[i] > detail::uniform_draw_of(run[i], 100.0f)) {
                    // Bit i stands for entry i of the run, so a full run of 32 uses the whole word
                    // and an empty run gives 0.
                    expected |= std::uint32_t{1} << i;
                }
            }
            ASSERT_EQ(detail::sounding_bits(run, p, n), expected) << n << " " << start;
        }
    }
}

// Lanes of every kind a draw reads: none, an empty lane, one region, uneven
// lanes over several leaves, groups, pre-v7 entries, links, and regions that
// always sound.
std::vector<lane_map> memo_fixtures()
{
    std::vector<lane_map> fixtures;
    fixtures.push_back({});
    fixtures.push_back(lane_map{}.set(tid(1), lane{}));
    fixtures.push_back(one_lane(make_lane({make_region(1, 0, 1, 50.0f)})));
    lane long_lane;
    // Probabilities cycle through 0, 50 and 100, and ids start at 100 to stay clear of those in
    // the other fixtures.
    for (std::uint64_t k = 0; k < 70; ++k) {
        long_lane = long_lane.push_back(
            make_region(100 + k, static_cast<double>(k), 0.5, static_cast<float>(k % 3) * 50.0f));
    }
    fixtures.push_back(lane_map{}
                           .set(tid(1), long_lane)
                           .set(tid(2), make_lane({make_region(2, 0, 1, 70.0f)}))
                           .set(tid(3), lane{}));
    fixtures.push_back(lane_map{}
                           .set(tid(1), make_lane({grouped(make_region(3, 0, 1, 60.0f), 5),
                                                   grouped(make_region(4, 2, 1, 30.0f), 5),
                                                   make_region(5, 4, 1, 40.0f)}))
                           .set(tid(2), make_lane({grouped(make_region(6, 0, 1, 80.0f), 9),
                                                   grouped(make_region(7, 2, 1, 90.0f), 5)})));
    fixtures.push_back(one_lane(make_lane({grouped(make_region(8, 0, 1, 50.0f), 0, true),
                                           grouped(make_region(9, 2, 1, 50.0f), 4, true),
                                           grouped(make_region(10, 4, 1, 50.0f), 4, true),
                                           make_region(11, 6, 1, 50.0f)})));
    fixtures.push_back(lane_map{}
                           .set(tid(1), make_lane({make_region(12, 0, 1, 50.0f)}))
                           .set(tid(2), make_lane({linked_to(make_region(13, 0, 1, 0.0f), 12),
                                                   linked_to(make_region(14, 2, 1, 0.0f), 13)})));
    // Regions 15 and 16 always sound and 17 follows 15, so every draw gives the same three ids.
    // The sharing test takes this fixture with back(), so it has to stay last.
    fixtures.push_back(lane_map{}
                           .set(tid(1), make_lane({make_region(15, 0, 1), make_region(16, 2, 1)}))
                           .set(tid(2), make_lane({linked_to(make_region(17, 0, 1, 0.0f), 15)})));
    return fixtures;
}

TEST(timeline_draws, draws_through_a_memo_match_the_plain_draws)
{
    const auto fixtures = memo_fixtures();
    for (std::uint32_t seed = 0; seed < 40; ++seed) {
        // Two passes over every fixture, as the timeline draws its current
        // and then its next choices; the second fixture appears twice.
        util::random_engine plain{seed};
        util::random_engine memoized{seed};
        // One memo serves all the fixtures, so what it keeps for one map must not leak into the
        // draw of another.
        region_draw_memo memo;
        for (int pass = 0; pass < 2; ++pass) {
            // The extra step at k == fixtures.size() goes back to fixture 1, the map with one
            // empty lane, so the memo meets the same map value again within a pass.
            for (std::size_t k = 0; k <= fixtures.size(); ++k) {
                const auto& lanes = fixtures[k == fixtures.size() ? 1 : k];
                const auto expected = choose_regions(plain, lanes, {}, {});
                const auto chosen = choose_regions(memoized, lanes, memo);
                ASSERT_EQ(chosen, expected) << seed << " " << pass << " " << k;
                // Comparing engines after each draw ties a mismatch to the fixture that caused it,
                // before it spreads to later draws.
                ASSERT_EQ(memoized, plain) << seed << " " << pass << " " << k;
            }
        }
    }
}

// Each draw measured against an earlier outcome (the set itself, an equal
// set built apart, another set, none): through the memo it gives what the
// plain draw gives, the set given back exactly where the plain one gives it.
TEST(timeline_draws, draws_through_a_memo_against_earlier_sets_match_the_plain_draws)
{
    auto fixtures = memo_fixtures();
    // One region in two lanes, always sounding: a draw of it twice is not
    // the set of it once.
    const region twice = make_region(30, 0, 1);
    fixtures.push_back(lane_map{}.set(tid(1), make_lane({twice})).set(tid(2), make_lane({twice})));
    // Rebuilds a set from its ids in reverse order, which gives equal contents in a separately
    // built set.
    const auto equal_apart = [](const persist::set<uuid_for<region>>& s) {
        std::vector<uuid_for<region>> ids(s.begin(), s.end());
        std::reverse(ids.begin(), ids.end());
        return persist::set<uuid_for<region>>(ids.begin(), ids.end());
    };
    for (std::uint32_t seed = 0; seed < 20; ++seed) {
        util::random_engine plain{seed};
        util::random_engine memoized{seed};
        region_draw_memo memo;
        for (std::size_t k = 0; k < fixtures.size(); ++k) {
            const auto& lanes = fixtures[k];
            persist::set<uuid_for<region>> last = choose_regions(plain, lanes, {}, {});
            ASSERT_EQ(choose_regions(memoized, lanes, memo), last);
            // Six rounds over four kinds of earlier set: the last outcome, its rebuilt twin, an
            // unrelated id and the empty set, then the first two once more.
            for (int round = 0; round < 6; ++round) {
                const persist::set<uuid_for<region>> earlier[] = {
                    last, equal_apart(last), persist::set<uuid_for<region>>{}.insert(rid(999)), {}};
                const auto& before = earlier[static_cast<std::size_t>(round) % 4];
                const auto expected = choose_regions(plain, lanes, {}, {}, &before);
                const auto chosen = choose_regions(memoized, lanes, memo, &before);
                ASSERT_EQ(chosen, expected) << seed << " " << k << " " << round;
                // The two results are built separately, so their identities are not compared with
                // each other, only whether each one is the earlier set.
                ASSERT_EQ(chosen.identity() == before.identity(),
                          expected.identity() == before.identity())
                    << seed << " " << k << " " << round;
                ASSERT_EQ(memoized, plain);
                last = expected;
            }
        }
    }
}

TEST(timeline_draws, a_memo_shares_the_set_of_a_draw_that_comes_out_the_same)
{
    const auto fixtures = memo_fixtures();
    const auto& certain = fixtures.back();
    util::random_engine engine;
    region_draw_memo memo;
    const auto first = choose_regions(engine, certain, memo);
    // No earlier set is passed here, so the shared identity can only come from what the memo kept
    // of the first draw.
    const auto second = choose_regions(engine, certain, memo);
    EXPECT_EQ(first.size(), 3u);
    EXPECT_EQ(first.identity(), second.identity());
    // Equal lanes that are another value are drawn and built on their own.
    const auto rebuilt = lane_map{}
                             .set(tid(1), make_lane({make_region(15, 0, 1), make_region(16, 2, 1)}))
                             .set(tid(2), make_lane({linked_to(make_region(17, 0, 1, 0.0f), 15)}));
    const auto third = choose_regions(engine, rebuilt, memo);
    EXPECT_EQ(third, first);
    EXPECT_NE(third.identity(), first.identity());
}

// The output is taken before it matters whether there is anything to choose, so an empty map and a
// map with only zero weights each move the engine by one. The second count is 2 because the same
// engine carries on.
TEST(timeline_draws, start_section_on_an_empty_map_takes_one_output)
{
    util::random_engine engine;
    EXPECT_FALSE(choose_start_section(engine, {}));
    EXPECT_EQ(outputs_between(util::random_engine{}, engine), 1);
    const auto zeros = persist::map<uuid_for<section>, float>{}.set(sid(1), 0.0f);
    EXPECT_FALSE(choose_start_section(engine, zeros));
    EXPECT_EQ(outputs_between(util::random_engine{}, engine), 2);
}

TEST(timeline_draws, start_section_walks_the_weights)
{
    const auto starts =
        persist::map<uuid_for<section>, float>{}.set(sid(1), 25.0f).set(sid(2), 75.0f);
    std::vector<uuid_for<section>> order;
    // The walk follows the map's iteration order, which need not be the order of insertion, so the
    // test reads it from the map instead of assuming section 1 comes first.
    for (const auto& [s, p] : starts) {
        order.push_back(s);
    }
    const float first = *starts.find(order[0]);
    util::random_engine engine;
    reference_draws ref;
    for (int i = 0; i < 200; ++i) {
        const float x = ref.uniform(100.0f);
        // The weights add up to 100, so the draw can be compared with the first weight directly.
        // If that is 25, a draw of 24 gives the first section and a draw of 25 already gives the
        // second.
        ASSERT_EQ(*choose_start_section(engine, starts), first > x ? order[0] : order[1]);
    }
}

// The first flag asks for a repeat, which returns the current section at once. An empty section
// order and an empty form are enough, and the engine stays untouched.
TEST(timeline_draws, next_section_with_repeat_draws_nothing)
{
    form f;
    util::random_engine engine;
    EXPECT_EQ(choose_next_section(engine, {}, sid(4), f, {true, false, false}), sid(4));
    EXPECT_EQ(engine, util::random_engine{});
}

TEST(timeline_draws, next_section_ends_the_form_on_the_end_transition)
{
    arrangement_builder b;
    // Target 0 marks the end of the form rather than a section, so a draw that lands on it yields
    // no section.
    b.add_section(1, 4).add_section(2, 4).transition(1, 0, 100.0f);
    const auto& f = b.a.forms.at(fid(1));
    util::random_engine engine;
    for (int i = 0; i < 20; ++i) {
        ASSERT_FALSE(choose_next_section(engine, b.a.section_order, sid(1), f, {}));
    }
    // No transition at all: one output, no section.
    util::random_engine once;
    EXPECT_FALSE(choose_next_section(once, b.a.section_order, sid(2), f, {}));
    EXPECT_EQ(outputs_between(util::random_engine{}, once), 1);
}

TEST(timeline_draws, next_section_is_drawn_among_the_candidates_only)
{
    arrangement_builder b;
    // Section 9 is never added, so its weight of 1000 must drop out before the draw. If it
    // counted, section 2 would hold only 50 of 1050 and would hardly come up 50 times in a row.
    b.add_section(1, 4).add_section(2, 4).transition(1, 2, 50.0f).transition(1, 9, 1000.0f);
    const auto& f = b.a.forms.at(fid(1));
    util::random_engine engine;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(choose_next_section(engine, b.a.section_order, sid(1), f, {}), sid(2));
    }
}

} // namespace
} // namespace osr::model
