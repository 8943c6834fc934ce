/*
 * Checks that the demo piece plans and renders what it claims to. The piece is synthesised once
 * and shared; a plan names the regions of a version, and the render test solos one track at a time
 * and looks for sound where the plan puts it. That comparison holds only while plan and render get
 * the same seed, duration and piece. The remaining tests need no audio files: they check the
 * orders of the arrangement's tables, the melodies in a plan, the text view and the level meter.
 */
#include "demo/song.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osr/audio/audio_file.hpp"
#include "osr/playback/bulk_render.hpp"
#include "osr/util/log.hpp"
#include "tests/model/arrangement/order_rules.hpp"
#include "tests/playback/render_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace osr::demo {
namespace {

using playback::testing::host_app;
using playback::testing::host_deps_of;
using playback::testing::host_store;
using playback::testing::host_update;

constexpr int rate = 8000; // the demo's 48 kHz piece, lighter
// Goes to both plan_version and render_bulk; with two different seeds the audio would be held
// against another version's plan.
constexpr std::uint32_t seed = 1;
const std::chrono::duration<double> duration{25.0};

// Built once: synthesising it is most of a short test's time.
const piece& demo_piece()
{
    static const piece p = make_piece(rate);
    return p;
}

// The first versions of the render that, between them, choose each melody,
// a fill and a bell: the regions a faulty layout silences.
std::uint64_t versions_covering(const piece& p)
{
    // Tries growing counts, each from version 0 again, and stops at the smallest that covers the
    // four kinds. If version 0 had melody A and a bell and version 1 melody B and a fill, the
    // answer would be 2. Zero reports failure, and the caller asserts against it.
    for (std::uint64_t count = 1; count <= 12; ++count) {
        std::set<std::string> kinds;
        for (std::uint64_t v = 0; v < count; ++v)
            for (const auto& r : plan_version(p, seed, v, duration).regions)
                for (const char* kind : {"melody A", "melody B", "fill", "bell"})
                    if (r.name.find(kind) != std::string::npos)
                        kinds.insert(kind);
        if (kinds.size() == 4)
            return count;
    }
    ADD_FAILURE() << "no few versions choose every kind of region";
    return 0;
}

// Renders `count` versions with only `track` sounding; returns their audio.
std::vector<audio::stereo_buffer> render_solo(const piece& p, std::uint64_t count,
                                              const uuid_for<model::track>& track,
                                              const test::temp_dir& dir)
{
    // Declared before the store, whose dependencies are made from it, so it is destroyed after the
    // store.
    util::thread_pool_workers pool{1};
    host_store store{host_app{}, host_update, store::with_manual_event_loop{}, host_deps_of(pool)};
    model::playback_params params;
    params.solo = params.solo.insert(track);
    audio::settings s;
    s.sample_rate = rate;
    s.channels = 2;
    s.bit_depth = 16;
    const std::string stem = (dir / "solo").string();
    playback::render_bulk(count, stem, ".wav", store, p.arrangement, p.cache, params, duration, s,
                          seed);
    // Joins the workers before the files are opened, so no pool thread can still be writing one.
    pool.join();
    std::vector<audio::stereo_buffer> out;
    for (std::uint64_t v = 0; v < count; ++v)
        out.push_back(audio::load_file(playback::get_rendered_file_path(stem, ".wav", v, count)));
    return out;
}

// Documents made from the piece (the demo's bundle among them) keep the
// arrangement's rules: every order lists its table's keys, once each.
TEST(demo_piece, every_order_lists_each_key_of_its_table_once)
{
    EXPECT_TRUE(model::testing::orders_list_every_key_once(demo_piece().arrangement));
    const piece other = make_piece(4000);
    EXPECT_TRUE(model::testing::orders_list_every_key_once(other.arrangement));
    EXPECT_EQ(other.arrangement.audio_file_order.size(), other.arrangement.audio_files.size());
    EXPECT_FALSE(other.arrangement.audio_file_order.empty());
}

TEST(demo_piece, every_region_a_version_reports_is_heard_all_through_its_span)
{
    const piece& p = demo_piece();
    const auto count = versions_covering(p);
    ASSERT_GT(count, 0u);
    test::temp_dir dir;
    osr::util::logger()->set_level(spdlog::level::warn); // not a line per file rendered
    for (const auto& track : p.tracks) {
        // Solo, because another track playing at the same time would hide a silent region.
        const auto rendered = render_solo(p, count, track, dir);
        for (std::uint64_t v = 0; v < count; ++v) {
            const auto plan = plan_version(p, seed, v, duration);
            for (const auto& r : plan.regions) {
                if (r.track != track)
                    continue;
                ASSERT_GT(r.end - r.start, 0.5) << r.name << " in version " << v + 1;
                // Every half bar of the span sounds, not just the span as a whole.
                const double half = 2.0 * 60.0 / p.arrangement.bpm;
                // At 100 bpm a window is 1.2 s, so a span from 0 to 4.8 s is measured at 0, 1.2,
                // 2.4 and 3.6. The 0.05 s margin drops a sliver at the end, which rounding in the
                // repeated sum could otherwise leave.
                for (double from = r.start; from < r.end - 0.05; from += half) {
                    const double to = std::min(from + half, r.end);
                    const auto level =
                        measure(rendered[v], std::llround(from * rate), std::llround(to * rate));
                    EXPECT_GT(level.rms_dbfs, -50.0)
                        << r.name << " in version " << v + 1 << " silent from " << from << " s to "
                        << to << " s";
                }
            }
        }
    }
}

TEST(demo_piece, a_version_plays_one_melody_per_section_with_one)
{
    const piece& p = demo_piece();
    for (std::uint64_t v = 0; v < 8; ++v) {
        const auto plan = plan_version(p, seed, v, std::chrono::duration<double>{120.0});
        ASSERT_FALSE(plan.sections.empty());
        for (const auto& s : plan.sections) {
            int melodies = 0;
            // A region belongs to the section it starts in; the end is exclusive, so one starting
            // on a boundary counts for the later section and not twice.
            for (const auto& r : plan.regions)
                if (r.start >= s.start && r.start < s.end &&
                    r.name.find("melody") != std::string::npos)
                    ++melodies;
            EXPECT_EQ(melodies, s.name == "verse" || s.name == "chorus" ? 1 : 0)
                << s.name << " at " << s.start << " s in version " << v + 1;
        }
    }
}

TEST(demo_piece, text_view_has_a_row_per_track_and_a_column_per_bar)
{
    const piece& p = demo_piece();
    version_plan plan;
    plan.sections = {{"intro", 0.0, 4.8, 100.0}, {"verse", 4.8, 14.4, 100.0}};
    const auto& t = p.tracks;
    // A bar here is 2.4 s and takes three characters, a space and two half bars. The 9.6 s verse
    // is thus 12 wide, and the fill from 13.2 to 14.4 s marks just the last half bar.
    plan.regions = {{"intro drums", t[0], 0.0, 4.8},
                    {"verse drums", t[0], 4.8, 14.4},
                    {"verse fill", t[1], 13.2, 14.4},
                    {"intro bell", t[6], 0.0, 2.4}};
    EXPECT_EQ(text_view(p, plan), "bar 1     |intro |verse       |\n"
                                  "drums     | ## ##| ## ## ## ##|\n"
                                  "fills     | .. ..| .. .. .. .#|\n"
                                  "bass      | .. ..| .. .. .. ..|\n"
                                  "pads      | .. ..| .. .. .. ..|\n"
                                  "melody A  | .. ..| .. .. .. ..|\n"
                                  "melody B  | .. ..| .. .. .. ..|\n"
                                  "bells     | ## ..| .. .. .. ..|\n"
                                  "\n");
    // A narrow view breaks before the section that does not fit, and counts on.
    const auto narrow = text_view(p, plan, 20);
    // The intro line takes 18 characters and the verse would add 13, which is 31 against a limit
    // of 20. The next line starts at bar 3 because the intro used two.
    EXPECT_EQ(narrow.substr(0, 18), "bar 1     |intro |");
    EXPECT_NE(narrow.find("bar 3     |verse       |\n"), std::string::npos);
}

TEST(demo_piece, levels_in_dbfs)
{
    // Each sample has magnitude 0.5, so peak and RMS agree: 20 log10(0.5) is -6.02. The empty
    // range from 1 to 1 gives an infinite level.
    const audio::stereo_buffer half{{persist::array<float>{0.5f, -0.5f}, rate},
                                    {persist::array<float>{0.5f, -0.5f}, rate}};
    const auto l = measure(half);
    EXPECT_NEAR(l.peak_dbfs, -6.02, 0.01);
    EXPECT_NEAR(l.rms_dbfs, -6.02, 0.01);
    EXPECT_TRUE(std::isinf(measure(half, 1, 1).rms_dbfs));
}

} // namespace
} // namespace osr::demo
