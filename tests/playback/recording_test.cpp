#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/playback/recording_fixture.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/forked.hpp"
#include "tests/support/log_capture.hpp"

namespace osr::playback {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The samples of a recording as the cache last received them.
std::vector<float> cached_left(const model::load_audio_ok_action& a)
{
    if (auto* rb = std::get_if<audio::recording_stereo_buffer>(&a.data))
        return {rb->left.samples.begin(), rb->left.samples.end()};
    auto& b = std::get<audio::stereo_buffer>(a.data);
    return {b.left.samples.begin(), b.left.samples.end()};
}

// ---- the real-time side and the drain

TEST(recording, a_take_drains_the_input_into_regions_and_the_cache)
{
    recording_rig r;
    r.tracks({named_track(1, "Vox", {0, 1})});
    r.start();
    r.recorder.record();
    r.render(512); // stopped: nothing yet
    EXPECT_TRUE(r.recorder.recording.get());
    EXPECT_TRUE(r.actions->loaded().empty());

    r.playhead.play();
    r.render(4 * 512);
    auto loaded = r.actions->loaded();
    ASSERT_FALSE(loaded.empty());
    auto samples = cached_left(loaded.back());
    ASSERT_GE(samples.size(), 3u * 512);
    // The recorded frames follow the input without a gap.
    const auto base = frame_of(samples[0], 0);
    for (std::size_t k = 0; k < samples.size(); ++k)
        ASSERT_EQ(frame_of(samples[k], 0), (base + static_cast<std::int64_t>(k)) % 1024) << k;
    const auto regions = r.recorder.recording_regions().get();
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].start_time, 0.0);
    EXPECT_NEAR(regions[0].duration, static_cast<double>(samples.size()) / 48000.0, 1e-9);
    EXPECT_EQ(r.state().dropped_frames, 0);
    EXPECT_EQ(r.state().dropped_messages, 0);

    r.recorder.stop_recording();
    r.render(2 * 512);
    EXPECT_FALSE(r.recorder.recording.get());
    EXPECT_TRUE(r.recorder.recording_regions().get().empty());
    ASSERT_EQ(r.actions->committed().size(), 1u);
    EXPECT_TRUE(fs::exists(temporary_recordings(r) / "Vox.wav"));
}

TEST(recording, a_loop_wrap_inside_a_block_closes_the_region_and_opens_one_on_the_same_file)
{
    recording_rig r;
    auto p = fixed_params();
    p.loop_enabled = true;
    p.loop_start_time = 0.0;
    p.loop_duration = 700.0 / 48000.0;
    r.params.set(p);
    r.tracks({named_track(1, "Loop", {0, 1})});
    r.start();
    r.recorder.record();
    r.playhead.play();
    r.render(2 * 512); // the first block starts playback, the second wraps at frame 700
    auto committed = r.actions->committed();
    ASSERT_EQ(committed.size(), 1u);
    ASSERT_EQ(committed[0].regions.size(), 1u);
    const auto& closed = committed[0].regions[0];
    EXPECT_EQ(closed.start_time, 0.0);
    EXPECT_EQ(closed.buffer_start, 512.0 / 48000.0); // the latency: one block
    const auto open = r.recorder.recording_regions().get();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].audio_id, closed.audio_id);
    EXPECT_NEAR(open[0].start_time, 0.0, 1e-12);
    EXPECT_NEAR(open[0].buffer_start - 512.0 / 48000.0, 700.0 / 48000.0, 1e-12);
}

TEST(recording, no_input_channels_start_no_take)
{
    auto s = test_settings(2, 512, 48000);
    s.in_channels = 0;
    recording_rig r{s};
    r.tracks({named_track(1, "Vox", {0, 1})});
    r.start();
    EXPECT_TRUE(r.state().input_queues.empty());
    r.recorder.record();
    r.playhead.play();
    r.render(4 * 512);
    EXPECT_EQ(r.state().unsaved_recordings_count, 0);
    EXPECT_TRUE(r.actions->loaded().empty());
}

TEST(recording, the_rings_are_aligned_and_sized_for_256_blocks)
{
    recording_rig r;
    r.start();
    ASSERT_EQ(r.state().input_queues.size(), 2u);
    for (auto& q : r.state().input_queues) {
        EXPECT_EQ(q.capacity(), 512u * 256u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&q) % 64, 0u);
    }
    sample_ring ring{8};
    const float in[5] = {1, 2, 3, 4, 5};
    float out[8] = {};
    EXPECT_EQ(ring.push(in, 5), 5u);
    EXPECT_EQ(ring.pop(out, 3), 3u);
    EXPECT_EQ(ring.push(in, 5), 5u); // wraps
    EXPECT_EQ(ring.push(in, 5), 1u); // full
    EXPECT_EQ(ring.pop(out, 8), 8u);
    EXPECT_EQ(std::vector<float>(out, out + 8), (std::vector<float>{4, 5, 1, 2, 3, 4, 5, 1}));
}

// A full ring and lost chunk messages leave every channel as long as the
// take, each sample in its place or zero.
TEST(recording, full_rings_and_lost_messages_keep_later_audio_in_place)
{
    recording_rig r{test_settings(2, 64, 48000)};
    r.record_vox(64 * 4);
    // Blocks without commits: the rings (256 blocks) and the message queue
    // fill up.
    for (int b = 0; b < 600; ++b)
        r.io.last->step(64);
    r.render(64 * 4);
    auto& s = r.state();
    EXPECT_GT(s.dropped_frames, 0);
    EXPECT_GT(s.dropped_messages, 0);
    ASSERT_EQ(s.channels.size(), 2u);
    const auto total = s.silence.size();
    EXPECT_EQ(total, (4u + 600u + 4u) * 64u); // from the first block on
    const auto base = frame_of(s.channels[0][0], 0);
    for (std::size_t c = 0; c < 2; ++c) {
        ASSERT_EQ(s.channels[c].size(), total);
        std::size_t zeros = 0;
        for (std::size_t k = 0; k < total; ++k) {
            const float v = s.channels[c][k];
            if (v == 0.0f)
                ++zeros;
            else
                ASSERT_EQ(frame_of(v, static_cast<int>(c)),
                          (base + static_cast<std::int64_t>(k)) % 1024)
                    << "channel " << c << " frame " << k;
        }
        EXPECT_GT(zeros, 0u);
        // The blocks after the loss are in place.
        EXPECT_NE(s.channels[c][total - 1], 0.0f);
    }
}

// The blocks a lossy take could not hand over stay out of the next take,
// which begins with the frame it was started at.
TEST(recording, a_lossy_take_leaves_nothing_behind_for_the_next)
{
    recording_rig r{test_settings(2, 64, 48000)};
    r.record_vox(64 * 4);
    for (int b = 0; b < 600; ++b)
        r.io.last->step(64);
    r.recorder.stop_recording();
    r.render(64 * 4);
    ASSERT_GT(r.state().dropped_frames, 0); // the rings overflowed
    ASSERT_EQ(r.state().unsaved_recordings_count, 0);

    r.recorder.record();
    r.render(64 * 8);
    const auto& s = r.state();
    ASSERT_EQ(s.unsaved_recordings_count, 1);
    EXPECT_EQ(s.silence.size(), 8u * 64u); // every block after the request
    expect_whole_take(s);
}

// The frames the full rings lost, as the engine's error callback heard of
// them: at most one report per commit, each with its count.
struct loss_reports
{
    std::size_t reports = 0;
    std::int64_t frames = 0;
    bool one_per_commit = true;
};

std::int64_t reported_frames(const std::string& text)
{
    long long n = -1;
    if (std::sscanf(text.c_str(), "recording lost %lld input frames", &n) != 1)
        return -1;
    return n;
}

// Commits one by one, as a host's loop would, counting the reports each adds.
loss_reports commit_and_count(recording_rig& r, int commits)
{
    loss_reports out;
    for (int i = 0; i < commits; ++i) {
        const auto before = r.errors->get().size();
        r.engine.commit();
        const auto after = r.errors->get();
        out.one_per_commit = out.one_per_commit && after.size() - before <= 1;
    }
    for (const auto& [type, text] : r.errors->get()) {
        EXPECT_EQ(type, audio::error_type::system) << text;
        const auto n = reported_frames(text);
        EXPECT_GT(n, 0) << text;
        out.frames += n;
        ++out.reports;
    }
    return out;
}

// A host that falls behind (blocks rendered with no commit between them)
// loses recorded frames to the full rings: the take holds silence there, and
// the host hears how many, once per commit that found them.
TEST(recording, frames_the_full_rings_lose_are_told_to_the_host_with_their_count)
{
    struct row
    {
        const char* name;
        std::vector<int> gaps; // blocks rendered without a commit, between steps
        bool loses;
    };
    for (const row& c : {row{"a host that keeps up", {0, 0}, false},
                         row{"one stretch past the rings", {600}, true},
                         row{"two stretches past the rings", {300, 400}, true},
                         row{"a stretch the rings hold", {200}, false}}) {
        SCOPED_TRACE(c.name);
        recording_rig r{test_settings(2, 64, 48000)};
        r.record_vox(64 * 4);
        loss_reports seen;
        for (const int gap : c.gaps) {
            for (int b = 0; b < gap; ++b)
                r.io.last->step(64);
            const auto now = commit_and_count(r, 8);
            seen.one_per_commit = seen.one_per_commit && now.one_per_commit;
            r.render(64 * 4);
        }
        const auto total = commit_and_count(r, 2);
        const auto& s = r.state();
        EXPECT_TRUE(seen.one_per_commit && total.one_per_commit);
        EXPECT_EQ(s.dropped_frames > 0, c.loses);
        EXPECT_EQ(total.frames, s.dropped_frames);
        EXPECT_LE(total.reports, c.gaps.size() * 2);
        EXPECT_EQ(total.reports > 0, c.loses);
        // The frames reported are the silence in the take: the input is never 0.
        std::int64_t zeros = 0;
        for (const float v : s.channels.at(0))
            zeros += v == 0.0f;
        EXPECT_EQ(zeros, total.frames);
    }
}

} // namespace
} // namespace osr::playback
