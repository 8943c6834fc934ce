/*
 * Compares two ways of toggling mute on picked regions: cutting the regions out and placing them
 * again, and changing the flag where the regions lie. Cutting is the reference. The in-place way
 * may decline by returning false, and must then leave its arguments untouched so that cutting can
 * start from them. One test lists cases with the expected choice, one covers a pick whose region
 * is gone, and one compares both ways on random lanes.
 */
#include "osr/model/editor/region_mute.hpp"

#include "osr/model/editor/edit_action.hpp"
#include "osr/model/editor/region_edits.hpp"

#include "edit_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace osr::model {
namespace {

using namespace test;

// Items: 0 section C (1.1 beats at 100 bpm, so the later items start at
// times with no exact binary form), 1 section A (8 beats at 120), 2 section B
// (3 beats at 90), 3 section A again.
struct mute_fixture
{
    uuid_for<section> sa = section_n(1);
    uuid_for<section> sb = section_n(2);
    uuid_for<section> sc = section_n(3);
    uuid_for<track> t0 = track_n(0);
    uuid_for<track> t1 = track_n(1);
    uuid_for<track> t2 = track_n(2);
    arrangement a;
    editor e;

    mute_fixture()
    {
        arrangement_builder b;
        // Sections take a length in beats and a tempo, 120 bpm where none is given; regions take a
        // start in beats and a length in seconds. Region 2 starts at beat 1 and lasts 1 s, two
        // beats at 120 bpm, so it ends at beat 3, exactly where region 3 starts.
        b.add_tracks(3)
            .add_section(sa, 8.0)
            .add_section(sb, 3.0, 90.0)
            .add_section(sc, 1.1, 100.0)
            .add_region(sa, t0, region_n(1), 0.0, 0.5)
            .add_region(sa, t0, region_n(2), 1.0, 1.0)
            .add_region(sa, t0, region_n(3), 3.0, 0.25) // starts where 2 ends
            .add_region(sa, t0, region_n(4), 5.5, 0.25)
            .add_region(sa, t1, region_n(5), 0.5, 0.5)
            .add_region(sa, t1, region_n(6), 4.0, 0.5)
            .add_region(sa, t1, region_n(7), 6.0, 0.5)
            .add_region(sa, t2, region_n(12), 7.995, 0.001) // at the end
            .add_region(sb, t0, region_n(8), 0.3, 0.2)
            .add_region(sb, t0, region_n(9), 1.7, 0.4)
            .add_region(sb, t2, region_n(10), 0.1, 0.4)
            .add_region(sc, t1, region_n(11), 0.2, 0.3)
            .timeline({sc, sa, sb, sa});
        a = b.a;
        // Lane positions 1 and 2 on track 1 are regions 6 and 7: one group, of which just the
        // later region is muted.
        change(sa, t1, 1, [](region& r) { r.group.value = 7; });
        change(sa, t1, 2, [](region& r) {
            r.group.value = 7;
            r.mute = true;
        });
        refresh();
    }

    // Replaces the whole editor, selection included, so a case has to change lengths first and
    // select afterwards.
    void refresh() { e = edit_fixture::with_timeline(a); }

    void change(uuid_for<section> s, uuid_for<track> t, std::size_t k,
                const std::function<void(region&)>& f)
    {
        a.sections = a.sections.update(s, [&](section sec) {
            sec.regions = sec.regions.update(t, [&](const lane& l) {
                return l.update(k, [&](region r) {
                    f(r);
                    return r;
                });
            });
            return sec;
        });
    }

    // Region k of section A's first lane lasting `seconds_long`.
    void set_length(std::size_t k, double seconds_long)
    {
        change(sa, t0, k, [&](region& r) { r.duration_raw = seconds_long; });
        refresh();
    }

    timeline_pick pick(std::size_t item, std::int64_t track, std::size_t k) const
    {
        return pick_of(a, e.timeline.items, item, track, k);
    }
    void select(std::initializer_list<timeline_pick> ps) { e.selection = picks(ps); }
};

struct mute_case
{
    std::string name;
    std::function<void(mute_fixture&)> prepare;
    // Whether the in-place way has to take the case; the wrong choice fails the test even if the
    // results would agree.
    bool in_place;
};

// The toggle by cutting and placing, and everything an edit leads to after
// it: the editor brought in line (the timeline's draws) and the label.
void expect_same_as_cutting(const arrangement& a, const editor& e, bool in_place)
{
    const auto [cut_a, cut_e] = detail::toggle_region_mute_by_cut(a, e);
    // Copies, because the in-place toggle writes to its arguments and the originals are still
    // needed as the starting point below.
    arrangement ia = a;
    editor ie = e;
    ASSERT_EQ(detail::toggle_region_mute_in_place(ia, ie), in_place);
    if (!in_place) {
        EXPECT_EQ(ia, a) << "left as it was";
        EXPECT_EQ(ie, e);
    } else {
        EXPECT_EQ(ia, cut_a);
        EXPECT_EQ(ie, cut_e);
    }
    const edit_action act{edit_regions_action{toggle_region_mute_selection_action{}}};
    const auto [na, ne] = update(a, e, act, audio_cache{}, fixed_time);
    // The full route has to give the result of cutting whichever way was taken inside; the editor
    // is compared with the cut one after sync_editor.
    EXPECT_EQ(na, cut_a);
    EXPECT_EQ(ne, sync_editor(a, e, cut_a, cut_e));
    EXPECT_EQ(describe(act, a), "Toggle mute for regions in selection");
}

TEST(region_mute, in_place_gives_what_cutting_gives)
{
    const std::vector<mute_case> cases = {
        {"one region", [](mute_fixture& f) { f.select({f.pick(1, 0, 0)}); }, true},
        {"across tracks, sections and tempos",
         [](mute_fixture& f) {
             f.select({f.pick(1, 0, 0), f.pick(1, 1, 0), f.pick(2, 0, 1), f.pick(2, 2, 0),
                       f.pick(0, 1, 0), f.pick(1, 0, 3)});
         },
         true},
        {"a track picked on both sides of a section without its lane",
         [](mute_fixture& f) {
             // Between the two picks lies item 2, section B, which has no lane for track 1.
             f.select({f.pick(0, 1, 0), f.pick(3, 1, 0)});
         },
         true},
        {"the second showing only",
         [](mute_fixture& f) {
             f.select({f.pick(3, 0, 0), f.pick(3, 0, 3), f.pick(3, 1, 1)});
         },
         true},
        {"neighbours that touch, both picked",
         [](mute_fixture& f) {
             f.select({f.pick(1, 0, 1), f.pick(1, 0, 2)});
         },
         true},
        {"a picked region ending where the next starts",
         [](mute_fixture& f) { f.select({f.pick(1, 0, 1)}); }, true},
        {"a region of no length where a picked one ends",
         [](mute_fixture& f) {
             // Region 3 becomes a point at beat 3, the end of region 2. The in-place way must
             // decline here, but not in the next case, where the point is picked as well.
             f.set_length(2, 0.0);
             f.select({f.pick(1, 0, 1)});
         },
         false},
        {"a region of no length where a picked one ends, both picked",
         [](mute_fixture& f) {
             f.set_length(2, 0.0);
             f.select({f.pick(1, 0, 1), f.pick(1, 0, 2)});
         },
         true},
        {"grouped, one muted already: both unmuted",
         [](mute_fixture& f) {
             f.select({f.pick(1, 1, 1), f.pick(1, 1, 2)});
         },
         true},
        {"all muted: unmuted", [](mute_fixture& f) { f.select({f.pick(3, 1, 2)}); }, true},
        {"the whole lane",
         [](mute_fixture& f) {
             f.select({f.pick(1, 0, 0), f.pick(1, 0, 1), f.pick(1, 0, 2), f.pick(1, 0, 3)});
         },
         true},
        {"a repeated section picked in both showings",
         [](mute_fixture& f) {
             // Region 1 is picked twice, but item 3 alone already holds picks of both regions 1
             // and 2.
             f.select({f.pick(1, 0, 0), f.pick(3, 0, 0), f.pick(3, 0, 1)});
         },
         true},
        {"one lane picked in two showings",
         [](mute_fixture& f) {
             // Here neither showing holds both picks: region 1 is picked in item 1 and region 2 in
             // item 3.
             f.select({f.pick(1, 0, 0), f.pick(3, 0, 1)});
         },
         false},
        {"a region reaching into the picked one",
         [](mute_fixture& f) {
             // Region 1 now lasts 1 s, beats 0 to 2, and overlaps region 2, which starts at beat
             // 1.
             f.set_length(0, 1.0);
             f.select({f.pick(1, 0, 1)});
         },
         false},
        {"a picked region reaching into the next",
         [](mute_fixture& f) {
             f.set_length(0, 1.0);
             f.select({f.pick(1, 0, 0)});
         },
         false},
        {"a stale lane position",
         [](mute_fixture& f) {
             auto p = f.pick(1, 0, 2);
             // The region id belongs to position 2 while the index says 0; a pick that contradicts
             // the lane must not be toggled in place.
             p.region_index = 0;
             f.select({p});
         },
         false},
        {"a stale track position",
         [](mute_fixture& f) {
             auto p = f.pick(1, 0, 2);
             p.track_index = 1;
             f.select({p});
         },
         false},
        {"a region starting just short of its item's end",
         [](mute_fixture& f) {
             // Too late in its item to be picked there, and put into the next.
             f.select({make_pick(1, 2, f.t2, f.sa, region_n(12), 7.995, 7.997)});
         },
         false},
        {"a time selection",
         [](mute_fixture& f) {
             // Beats 0.5 to 2 cover the second half of region 1 and the first half of region 2, so
             // toggling has to split both.
             const auto& items = f.e.timeline.items;
             f.e.selection = time_selection{tracks_of({f.t0}), pos(items, 1, 0.5),
                                            pos(items, 1, 2.0), pos(items, 1, 0.5), 0};
         },
         false},
        {"a cursor",
         [](mute_fixture& f) {
             f.e.selection = cursor{tracks_of({f.t0}), pos(f.e.timeline.items, 1, 0.5), 0};
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mute_fixture f;
        c.prepare(f);
        // An exception fails its own case; the loop still goes on to the rest.
        try {
            expect_same_as_cutting(f.a, f.e, c.in_place);
        } catch (const std::exception& err) {
            ADD_FAILURE() << c.name << ": " << err.what();
        }
    }
}

TEST(region_mute, a_pick_of_a_missing_region_fails_as_cutting_does)
{
    mute_fixture f;
    auto p = f.pick(1, 0, 0);
    p.region_id = region_n(99);
    f.select({p});
    arrangement ia = f.a;
    editor ie = f.e;
    // Declining instead of throwing leaves it to cutting to raise the error, so callers see the
    // same message on either way.
    EXPECT_FALSE(detail::toggle_region_mute_in_place(ia, ie));
    try {
        toggle_region_mute(f.a, f.e);
        FAIL();
    } catch (const std::runtime_error& err) {
        EXPECT_STREQ(err.what(), "bad region pick!!!");
    }
}

// Lanes of regions that touch, overlap, have no length or start at odd
// beats, or no lanes, picked at random over a timeline that repeats a
// section.
TEST(region_mute, agrees_with_cutting_on_random_lanes)
{
    // The seed makes a run repeatable, but uniform_real_distribution may differ between standard
    // libraries, so other platforms can get other lanes.
    std::mt19937_64 rng{20240611};
    const auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>{lo, hi}(rng);
    };
    const auto chance = [&](double p) { return uniform(0.0, 1.0) < p; };
    std::size_t in_place = 0;
    for (int round = 0; round < 300; ++round) {
        arrangement_builder b;
        b.add_tracks(2);
        const double bpms[] = {120.0, 90.0, 100.0, 137.0};
        std::uint64_t next_region = 1;
        for (std::uint64_t s = 1; s <= 3; ++s) {
            const double beats = s == 1 ? 4.0 : uniform(1.0, 5.0);
            b.add_section(section_n(s), beats, bpms[rng() % 4]);
            const double bpm = *b.a.sections.at(section_n(s)).bpm;
            for (std::uint64_t t = 0; t < 2; ++t) {
                double at = chance(0.5) ? 0.0 : uniform(0.0, 0.5);
                const auto n = rng() % 6;
                for (std::uint64_t k = 0; k < n && at < beats; ++k) {
                    const double length = chance(0.1) ? 0.0 : uniform(0.05, 1.0);
                    b.add_region(section_n(s), track_n(t), region_n(next_region++), at, length);
                    // Length is in seconds and lane positions are in beats: 0.5 s at 90 bpm is
                    // 0.75 beats.
                    const double end = at + length * bpm / 60.0;
                    // About three in ten regions start where the one before ends; of the rest, one
                    // in five starts up to 0.2 beats before that end and the others up to half a
                    // beat after it.
                    at = chance(0.3)   ? end
                         : chance(0.2) ? end - uniform(0.0, 0.2)
                                       : end + uniform(0.0, 0.5);
                }
            }
        }
        // Section 1 comes first and last, so its regions can be picked in either showing or in
        // both.
        b.timeline({section_n(1), section_n(2), section_n(3), section_n(1)});
        const arrangement a = b.a;
        editor e = edit_fixture::with_timeline(a);
        pick_table chosen;
        const auto& items = e.timeline.items;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const section& s = a.sections.at(items[i].section_id);
            for (std::int64_t t = 0; t < 2; ++t) {
                const lane* l = s.regions.find(track_n(static_cast<std::uint64_t>(t)));
                for (std::size_t k = 0; l != nullptr && k < l->size(); ++k) {
                    // Regions too late in their section have no pick.
                    const auto p = pick_of(a, items, i, t, k);
                    if (!p.region_id.is_nil() && chance(0.4)) {
                        chosen = chosen.insert(p);
                    }
                }
            }
        }
        if (chosen.empty()) {
            continue;
        }
        e.selection = region_selection{chosen};
        SCOPED_TRACE(round);
        const auto expected = detail::toggle_region_mute_by_cut(a, e);
        arrangement ia = a;
        editor ie = e;
        // Declining is allowed here, since a random lane has no expected choice; when the toggle
        // accepts, its result must match.
        if (detail::toggle_region_mute_in_place(ia, ie)) {
            ++in_place;
            EXPECT_EQ(ia, expected.first);
            EXPECT_EQ(ie, expected.second);
        }
        EXPECT_EQ(toggle_region_mute(a, e), expected);
    }
    // If the in-place way declined every time, the comparisons above would still pass, so the
    // count has to show that it was used.
    EXPECT_GT(in_place, 30u) << "the sweep reaches the in-place toggle";
}

} // namespace
} // namespace osr::model
