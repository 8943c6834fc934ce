// A take finished while the process is short of memory: no allocation of
// 100,000 bytes or more succeeds, so the take (192 KB a channel) cannot be
// copied into one block. It is written all the same, straight from the
// chunks it was recorded into, and the cache keeps it as it was recorded;
// nothing is thrown out of a step, a worker or a destructor.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/playback/recording_fixture.hpp"
#include "tests/support/alloc_scope.hpp"
#include "tests/support/file_checks.hpp"

namespace osr::playback {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr std::size_t short_of = 100'000;
constexpr std::int64_t take_frames = 48'000;

// A second of "Vox", recorded by a recorder of its own that the test may
// destroy while the rig lives on, and stopped.
struct stopped_take
{
    recording_rig r;
    std::unique_ptr<recording_processor> recorder;
    std::shared_ptr<recording_processor_state> state;

    stopped_take()
    {
        r.tracks({named_track(1, "Vox", {0, 1})});
        recorder = std::make_unique<recording_processor>(
            r.engine, r.playhead, capturing_context(r.actions), r.arrangement, r.armed, r.document,
            r.rec_settings);
        state = recorder->state();
        r.start();
        recorder->record();
        r.playhead.play();
        r.render(take_frames);
        recorder->stop_recording();
    }

    fs::path file() const { return temporary_recordings(r) / "Vox.wav"; }
};

struct after_stop
{
    const char* name;
    void (*finish)(stopped_take&);
};

class short_of_memory : public ::testing::TestWithParam<after_stop>
{
};

TEST_P(short_of_memory, a_stopped_take_is_written_whole_from_its_chunks)
{
    stopped_take t;
    std::size_t failures = 0;
    {
        test::failing_large_alloc_scope fail{short_of};
        GetParam().finish(t);
        failures = fail.failures();
    }
    EXPECT_GT(failures, 0u);
    const auto& s = *t.state;
    ASSERT_GE(s.silence.size(), static_cast<std::size_t>(take_frames));
    EXPECT_EQ(take_differs(t.file(), s), "");
    EXPECT_TRUE(t.r.errors->get().empty());
    // The cache keeps the take as it was recorded, whole.
    const auto loaded = t.r.actions->loaded();
    ASSERT_FALSE(loaded.empty());
    for (const auto& l : loaded)
        EXPECT_FALSE(std::holds_alternative<audio::stereo_buffer>(l.data));
    const auto* last = std::get_if<audio::recording_stereo_buffer>(&loaded.back().data);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->left.samples.size(), s.silence.size());
    EXPECT_EQ(loaded.back().path, t.file().string());
    ASSERT_EQ(t.r.actions->committed().size(), 1u);
    EXPECT_EQ(t.r.actions->committed()[0].path, t.file().string());
    EXPECT_EQ(test::names_in(temporary_recordings(t.r)), std::vector<std::string>{"Vox.wav"});
}

INSTANTIATE_TEST_SUITE_P(
    recording, short_of_memory,
    ::testing::Values(after_stop{"by_the_next_step", [](stopped_take& t) { t.r.render(2 * 512); }},
                      after_stop{"as_the_recorder_goes",
                                 [](stopped_take& t) { t.recorder.reset(); }},
                      after_stop{"by_the_next_step_and_the_recorder_going_then",
                                 [](stopped_take& t) {
                                     t.r.render(512);
                                     t.recorder.reset();
                                     t.r.render(3 * 512);
                                 }}),
    [](const auto& info) { return std::string{info.param.name}; });

// The disk refuses the take too (its reserved name is a folder now): the
// host hears of it, naming the file, and the cache keeps the whole take for
// the document's next save.
TEST(recording, a_take_short_of_memory_and_refused_by_the_disk_stays_whole_in_the_cache)
{
    stopped_take t;
    fs::remove(t.file());
    fs::create_directory(t.file());
    {
        test::failing_large_alloc_scope fail{short_of};
        t.r.render(2 * 512);
    }
    const auto reports = t.r.errors->get();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, audio::error_type::file);
    EXPECT_EQ(reports[0].second.find("could not write the recording " + t.file().string() + ": "),
              0u)
        << reports[0].second;
    EXPECT_NE(reports[0].second.find("its audio is kept, and the document's next save writes it"),
              std::string::npos);
    const auto loaded = t.r.actions->loaded();
    const auto* last = std::get_if<audio::recording_stereo_buffer>(&loaded.back().data);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->left.samples, t.state->channels[0]);
    EXPECT_EQ(last->right.samples, t.state->channels[1]);
}

} // namespace
} // namespace osr::playback
