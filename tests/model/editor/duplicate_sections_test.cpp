#include "osr/model/editor/duplicate_sections.hpp"

#include "tests/support/log_capture.hpp"

#include "section_fixture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace osr::model {
namespace {

using namespace test;

persist::flex_vector<std::size_t> positions(std::initializer_list<std::size_t> v)
{
    return {v.begin(), v.end()};
}

TEST(duplicate_sections, copies_with_new_names_regions_and_transitions)
{
    section_fixture f({1, 2, 1});
    f.lane(1, 0, {make_region(region_n(1), 1.0, 0.5), make_region(region_n(2), 3.0, 0.5)});
    f.a.sections = f.a.sections.update(section_n(1), [](section s) {
        s.bpm = 90.0;
        s.signature = signature{3, 4};
        return s;
    });
    f.a.forms = f.a.forms.update(f.a.current_form, [](form fm) {
        fm.start_probabilities = fm.start_probabilities.set(section_n(1), 25.0f);
        return fm;
    });
    f.transition(1, 1, 10.0f);
    f.transition(2, 1, 30.0f);
    f.refresh();

    // The repeated section twice: two copies, the second before the first.
    auto [ids, a] = duplicate_sections(f.a, f.e.timeline, positions({0, 2}), false);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(a.section_order[1], ids[1]);
    EXPECT_EQ(a.section_order[2], ids[0]);
    const auto& copy = a.sections.at(ids[0]);
    EXPECT_EQ(copy.name, "S6");
    EXPECT_EQ(a.sections.at(ids[1]).name, "S7");
    EXPECT_EQ(copy.bpm, 90.0);
    EXPECT_EQ(copy.signature, (signature{3, 4}));
    const auto& l = copy.regions.at(f.t(0));
    ASSERT_EQ(l.size(), 2u);
    EXPECT_NE(l[0].id, region_n(1));
    auto same = l[0];
    same.id = region_n(1);
    EXPECT_EQ(same, lane_of(f.a, section_n(1), f.t(0))[0]);
    const auto& fm = f.current_form(a);
    EXPECT_EQ(fm.start_probabilities.at(ids[0]), 25.0f);
    EXPECT_EQ(fm.transition_probabilities.at({ids[0], section_n(1)}), 10.0f);
    EXPECT_EQ(fm.transition_probabilities.count({section_n(2), ids[0]}), 0u);
    EXPECT_EQ(a.timeline, f.a.timeline);

    // With the incoming transitions, the self transition leads both ways.
    std::tie(ids, a) = duplicate_sections(f.a, f.e.timeline, positions({0}), true);
    const auto& in = f.current_form(a).transition_probabilities;
    EXPECT_EQ(in.at({section_n(2), ids[0]}), 30.0f);
    EXPECT_EQ(in.at({section_n(1), ids[0]}), 10.0f);
    EXPECT_EQ(in.at({ids[0], ids[0]}), 10.0f);
    // No start probability for a copy of a section without one.
    std::tie(ids, a) = duplicate_sections(f.a, f.e.timeline, positions({1}), true);
    EXPECT_EQ(f.current_form(a).start_probabilities.count(ids[0]), 0u);
}

// The identifiers come from the arrangement's generator in one order: each
// copy's own, then its regions lane by lane, so later draws stay where they
// were.
TEST(duplicate_sections, draws_the_copy_then_its_regions_lane_by_lane)
{
    section_fixture f({1, 2});
    f.lane(1, 0, {make_region(region_n(1), 1.0, 0.5), make_region(region_n(2), 3.0, 0.5)});
    f.lane(1, 1, {make_region(region_n(3), 0.0, 0.5)});
    f.lane(2, 1, {});
    f.refresh();
    util::random_engine g = f.a.generator.get();
    std::vector<std::pair<uuid_for<section>, persist::map<uuid_for<track>, lane>>> expected;
    for (const auto n : {1, 2}) {
        const auto& source = f.a.sections.at(section_n(n));
        const auto id = util::random_uuid<section>(g);
        persist::map<uuid_for<track>, lane> lanes;
        for (const auto& [t, regions] : source.regions) {
            lane l;
            for (auto r : regions) {
                r.id = util::random_uuid<region>(g);
                l = l.push_back(r);
            }
            lanes = lanes.set(t, l);
        }
        expected.emplace_back(id, lanes);
    }

    const auto [ids, a] = duplicate_sections(f.a, f.e.timeline, positions({0, 1}), false);
    ASSERT_EQ(ids.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(ids[k], expected[k].first);
        EXPECT_EQ(a.sections.at(ids[k]).regions, expected[k].second);
    }
    EXPECT_EQ(a.generator, g);
}

TEST(duplicate_sections, nothing_missing_and_past_the_end)
{
    section_fixture f({1, 2});
    const auto [none, same] = duplicate_sections(f.a, f.e.timeline, {}, true);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(same, f.a);
    EXPECT_THROW(duplicate_sections(f.a, f.e.timeline, positions({2}), true), std::out_of_range);
    auto broken = f.a;
    broken.sections = broken.sections.erase(section_n(2));
    osr::test::log_capture log;
    const auto [ids, a] = duplicate_sections(broken, f.e.timeline, positions({1, 0}), true);
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_TRUE(log.contains("warning Couldn't find section with id " +
                             util::uuid_to_string(section_n(2))));
}

} // namespace
} // namespace osr::model
