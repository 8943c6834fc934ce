// Randomised arrangements and edit sequences: expansion, re-choosing and
// synchronisation must keep the items contiguous in time, one choice per item
// in both lists, and replay identically from the same generator.

#include "osr/model/timeline/queries.hpp"
#include "osr/model/timeline/timeline_actions.hpp"
#include "osr/util/log.hpp"

#include "builders.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

namespace osr::model {
namespace {

using namespace testing;

// Every choice comes from the one generator in the base, seeded once, so a seed fixes the whole
// sequence of arrangements and edits. An extra draw anywhere in these methods changes everything
// that seed makes afterwards.
struct fuzzer : random_picks
{
    using random_picks::random_picks;

    // Counts up and is never reset, so a region made by a later edit cannot share an id with one
    // it replaces.
    std::uint64_t next_region = 1000;

    region random_region(double start)
    {
        auto r =
            make_region(next_region++, start, real(0.05, 6.0), static_cast<float>(pick(5) * 25));
        // Group values run from 0 to 3 only, so regions of one section often land in the same
        // group.
        if (chance(30)) {
            r.group = {chance(30), pick(4)};
        }
        if (chance(5)) {
            r.group.value = 512 + pick(3); // outside the range the editors hand out
        }
        return r;
    }

    // Makes zero to three regions. Starts never go backwards, but they may pass the end of the
    // section: with beats at 1 the first start can be near 2 and each step adds up to 1.5.
    lane random_lane(double beats)
    {
        lane l;
        double start = real(0.0, 2.0);
        const int n = pick(4);
        for (int k = 0; k < n; ++k) {
            auto r = random_region(start);
            // The link target is picked among the k regions already in the lane, so it exists and
            // is never the region itself. The first region has nothing to link to.
            if (k > 0 && chance(15)) {
                r.linked_region_id = l[static_cast<std::size_t>(pick(k))].id;
            }
            l = l.push_back(r);
            start += real(0.0, beats / 2 + 1);
        }
        return l;
    }

    // Usually an odd length from 1 to 15 beats. Zero and -4 are mixed in so that empty and invalid
    // sections turn up among valid ones.
    double random_beats()
    {
        if (chance(8)) {
            return 0.0;
        }
        if (chance(3)) {
            return -4.0;
        }
        return pick(8) * 2.0 + 1.0;
    }

    // Mostly no tempo of its own. When there is one, it is now and then 0 or -90, from which no
    // valid length can be worked out.
    std::optional<double> random_tempo()
    {
        if (chance(70)) {
            return std::nullopt;
        }
        if (chance(10)) {
            return chance(50) ? 0.0 : -90.0;
        }
        return real(40.0, 220.0);
    }

    section random_section(std::uint64_t n)
    {
        section s;
        s.id = sid(n);
        s.name = "section " + std::to_string(n);
        s.duration = random_beats();
        s.bpm = random_tempo();
        for (std::uint64_t t = 1; t <= 3; ++t) {
            if (chance(70)) {
                // The length is raised to at least 1 because random_lane draws its steps from 0 to
                // beats / 2 + 1. A length of -4 would put that upper limit at -1, below the lower
                // one.
                s.regions = s.regions.set(tid(t), random_lane(std::max(s.duration, 1.0)));
            }
        }
        return s;
    }

    arrangement random_arrangement()
    {
        arrangement_builder b;
        b.a.bpm = chance(5) ? 0.0 : real(60.0, 180.0);
        const int sections = 1 + pick(7);
        for (int n = 1; n <= sections; ++n) {
            const auto s = random_section(static_cast<std::uint64_t>(n));
            b.a.sections = b.a.sections.insert(s);
            b.a.section_order = b.a.section_order.push_back(s.id);
        }
        // One to three forms. The builder is only asked for those from 2 on, while the loop below
        // fills form 1 as well.
        const int forms = 1 + pick(3);
        for (int f = 2; f <= forms; ++f) {
            b.add_form(static_cast<std::uint64_t>(f));
        }
        for (int f = 1; f <= forms; ++f) {
            const auto fn = static_cast<std::uint64_t>(f);
            // Section numbers past the last one name removed sections.
            for (int k = 0; k < 1 + pick(3); ++k) {
                b.start(static_cast<std::uint64_t>(1 + pick(sections + 2)), pick(4) * 30.0f, fn);
            }
            // The limit is drawn again on each pass, so a form may get no transition and gets at
            // most 3 * sections - 1. Targets run from 0 to sections + 1, and neither end of that
            // range is a section made above.
            for (int k = 0; k < pick(3 * sections); ++k) {
                b.transition(static_cast<std::uint64_t>(1 + pick(sections)),
                             static_cast<std::uint64_t>(pick(sections + 2)), pick(5) * 25.0f, fn);
            }
        }
        random_timeline(b.a);
        return b.a;
    }

    // Up to four ids from 1 to 9. There are at most seven sections, so 8 and 9 always name a
    // missing one.
    void random_timeline(arrangement& a)
    {
        a.timeline.ids = {};
        const int n = pick(5);
        for (int k = 0; k < n; ++k) {
            a.timeline.ids = a.timeline.ids.push_back(sid(static_cast<std::uint64_t>(1 + pick(9))));
        }
    }

    // Works on its own copy, since the caller still needs the arrangement from before the edit to
    // synchronise against.
    arrangement random_edit(arrangement a)
    {
        const auto order = a.section_order;
        // Picks from the section order, which case 4 leaves alone. An erased section can therefore
        // be picked again later, and update_if_exists then changes nothing.
        const auto some_section = [&] {
            return order.empty()
                       ? sid(1)
                       : order[static_cast<std::size_t>(pick(static_cast<int>(order.size())))];
        };
        switch (pick(9)) {
        case 0: // a region added, removed or changed
            a.sections = a.sections.update_if_exists(some_section(), [&](section s) {
                s.regions = s.regions.set(tid(static_cast<std::uint64_t>(1 + pick(3))),
                                          random_lane(std::max(s.duration, 1.0)));
                return s;
            });
            break;
        case 1:
            a.sections = a.sections.update_if_exists(some_section(), [&](section s) {
                s.duration = random_beats();
                return s;
            });
            break;
        case 2:
            a.sections = a.sections.update_if_exists(some_section(), [&](section s) {
                s.bpm = random_tempo();
                return s;
            });
            break;
        case 3:
            a.bpm = chance(10) ? -1.0 : real(60.0, 180.0);
            break;
        case 4: // a section removed without cleaning up after it
            a.sections = a.sections.erase(some_section());
            break;
        case 5:
            random_timeline(a);
            break;
        case 6:
            // Form 4 is never made, so the current form can be a missing one. Case 7 has no effect
            // while it is.
            a.current_form = fid(static_cast<std::uint64_t>(1 + pick(4)));
            break;
        case 7:
            a.forms = a.forms.update_if_exists(a.current_form, [&](form f) {
                f.transition_probabilities = f.transition_probabilities.set(
                    {some_section(), some_section()}, pick(5) * 25.0f);
                return f;
            });
            break;
        default:
            // Leaves sections, tempo, forms and timeline ids as they were, so synchronising also
            // meets an edit to none of them.
            a.master_gain = static_cast<float>(real(0.0, 2.0));
            break;
        }
        return a;
    }

    timeline_generation_options random_options() { return {chance(15), chance(40), chance(40)}; }
};

// Returns an empty string when everything holds, otherwise a description of the first rule found
// broken.
std::string check_invariants(const arrangement& a, const timeline_state& s)
{
    std::ostringstream out;
    const auto n = s.items.size();
    // Has to come first: the loops below index all four lists with the same k.
    if (s.ids.size() != n || s.curr.size() != n || s.next.size() != n) {
        out << "sizes " << s.ids.size() << " " << n << " " << s.curr.size() << " " << s.next.size();
        return out.str();
    }
    double t = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const auto& item = s.items[k];
        // The start must equal the previous end exactly, with no tolerance, so a gap from rounding
        // counts as a failure. The negated comparison also catches a NaN end, for which end >=
        // start is false.
        if (item.start.count() != t || !(item.end >= item.start) ||
            !std::isfinite(item.end.count())) {
            out << "item " << k << " at " << item.start.count() << "-" << item.end.count()
                << " after " << t;
            return out.str();
        }
        t = item.end.count();
        if (s.curr[k].section_id != item.section_id || s.next[k].section_id != item.section_id) {
            out << "choice " << k << " of another section";
            return out.str();
        }
        // An item may differ from its id only by being a placeholder with a nil section id.
        if (item.section_id != s.ids[k] && !item.section_id.is_nil()) {
            out << "item " << k << " is not the section of its id";
            return out.str();
        }
        // Holds for placeholders too, and written this way it also rejects NaN.
        if (!(item.bpm > 0.0)) {
            out << "item " << k << " has tempo " << item.bpm;
            return out.str();
        }
        for (std::size_t o = 1; o < item.overhangs.size(); ++o) {
            // Overhangs are sorted by end, and equal ends are allowed.
            if (item.overhangs[o - 1].end > item.overhangs[o].end) {
                out << "overhangs of item " << k << " out of order";
                return out.str();
            }
        }
    }
    // The queries read every item without failing.
    for (std::size_t k = 0; k < n; ++k) {
        const auto mid = (s.items[k].start + s.items[k].end) / 2.0;
        // The results are dropped on purpose: these calls only have to come back without throwing
        // or crashing.
        pick_timeline(a, s.items, 0, mid, {});
        pick_timeline(a, s.items, k, 1, 0);
        // Items of no length are left out, because their midpoint is also the start of the
        // following item and the lookup may rightly answer with a later index.
        if (s.items[k].end > s.items[k].start && time_pos::from_seconds(s.items, mid).index != k) {
            out << "position of item " << k << " found later";
            return out.str();
        }
    }
    get_timeline_events(s, a.sections, seconds{0.0}, seconds{t + 1.0});
    return {};
}

// Plays up to 40 random steps and stops at the first broken rule, which it reports through
// failure. The state is returned so that two runs of one seed can be compared.
timeline_state run(std::uint32_t seed, std::string& failure)
{
    fuzzer f{seed};
    arrangement a = f.random_arrangement();
    auto state = initial_timeline(util::random_engine{seed}, a);
    for (int step = 0; step < 40 && failure.empty(); ++step) {
        switch (f.pick(6)) {
        case 0:
        case 1:
            state =
                update(std::move(state),
                       expand_timeline_action{seconds{f.real(0.0, 90.0)}, f.random_options()}, a);
            break;
        case 2:
            state = update(std::move(state), rechoose_timeline_action{}, a);
            break;
        case 3: {
            // Synchronising needs both arrangements, so the edit goes into a second one, and a is
            // replaced only after the call. The check below then reads the new arrangement.
            arrangement changed = f.random_edit(a);
            state = sync_timeline_state(a, changed, std::move(state));
            a = std::move(changed);
            break;
        }
        case 4:
            state = update(std::move(state),
                           f.chance(50) ? timeline_state_action{sync_timeline_action{}}
                                        : timeline_state_action{reset_timeline_form_action{}},
                           a);
            break;
        default:
            state = update(std::move(state), new_timeline_gesture_action{}, a);
            break;
        }
        // Checked after each step, so the message names the step that broke the rule, and the seed
        // is enough to replay it.
        failure = check_invariants(a, state);
        if (!failure.empty()) {
            failure =
                "seed " + std::to_string(seed) + " step " + std::to_string(step) + ": " + failure;
        }
    }
    return state;
}

TEST(timeline_invariants, random_edits_keep_the_timeline_whole_and_reproducible)
{
    // The logger is shared by the whole process. Its level is saved here and put back after the
    // last seed.
    auto level = osr::util::logger()->level();
    osr::util::logger()->set_level(spdlog::level::off);
    for (std::uint32_t seed = 1; seed <= 150; ++seed) {
        std::string failure;
        const auto first = run(seed, failure);
        ASSERT_TRUE(failure.empty()) << failure;
        std::string again_failure;
        const auto again = run(seed, again_failure);
        // Compares complete states, so a run that depends on anything besides the seed shows up
        // even when both runs keep the rules.
        ASSERT_EQ(first, again) << "seed " << seed;
    }
    osr::util::logger()->set_level(level);
}

} // namespace
} // namespace osr::model
