/*
 * Registers small processors with an engine on a scripted device, steps it from the test and
 * compares the recorded samples with sums worked out by hand. A processor is a state plus the free
 * functions process and prepare overloaded on it; the engine adds up the sources block by block
 * and runs effects on the sum. Two ways of stepping matter: e.step commits between blocks, so the
 * user side keeps up, while io.last->step runs blocks without committing and shows what the audio
 * side sees alone. Streams exist only after start, so io.last is used after it.
 */
#include "osr/audio/engine.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "osr/audio/processor.hpp"
#include "osr/store/state.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_io.hpp"

namespace osr::audio {
namespace {

// A source writing a constant; counts its prepares.
struct constant_state
{
    float value = 0;
    // Returned by process. With false the samples are written all the same, which lets a test show
    // that the engine ignores them.
    bool report = true;
    int prepares = 0;
    settings prepared;
};

bool process(const std::shared_ptr<constant_state>& s, const context& ctx)
{
    for (int c = 0; c < ctx.channels; ++c)
        for (std::int64_t i = 0; i < ctx.frames.value; ++i)
            ctx.output[c][i] = s->value;
    return s->report;
}

void prepare(const std::shared_ptr<constant_state>& s, const settings& st)
{
    ++s->prepares;
    s->prepared = st;
}

// Writes audio but reports nothing: its process returns no value.
struct silent_writer_state
{
};

void process(const std::shared_ptr<silent_writer_state>&, const context& ctx)
{
    // Only the first frame of each channel is written: one stray sample is enough to show up in
    // the mix or in the next source's block.
    for (int c = 0; c < ctx.channels; ++c)
        ctx.output[c][0] = 1.f;
}

void prepare(const std::shared_ptr<silent_writer_state>&, const settings&)
{
}

// An effect doubling the mix.
struct doubler_state
{
};

void process(const std::shared_ptr<doubler_state>&, const context& ctx)
{
    for (int c = 0; c < ctx.channels; ++c)
        for (std::int64_t i = 0; i < ctx.frames.value; ++i)
            ctx.output[c][i] *= 2;
}

void prepare(const std::shared_ptr<doubler_state>&, const settings&)
{
}

// Adds a constant to the block it is given: what a source left there shows.
struct adder_state
{
    float value = 0;
};

bool process(const std::shared_ptr<adder_state>& s, const context& ctx)
{
    for (int c = 0; c < ctx.channels; ++c)
        for (std::int64_t i = 0; i < ctx.frames.value; ++i)
            ctx.output[c][i] += s->value;
    return true;
}

void prepare(const std::shared_ptr<adder_state>&, const settings&)
{
}

// Reports no audio and writes none, and says so.
struct keeper_state
{
    // Returning false alone does not say whether the block was touched. This constant promises
    // that it was not, so the block needs no clearing after this source.
    static constexpr bool keeps_silence = true;
    int blocks = 0;
};

bool process(const std::shared_ptr<keeper_state>& s, const context&)
{
    ++s->blocks;
    return false;
}

void prepare(const std::shared_ptr<keeper_state>&, const settings&)
{
}

// Writes its level; after its first block it asks the user side once for
// level 1, as a processor asks the store for more of the timeline.
struct asker_state
{
    float value = 0;
    bool asked = false;
};

bool process(const std::shared_ptr<asker_state>& s, const context& ctx)
{
    for (int c = 0; c < ctx.channels; ++c)
        for (std::int64_t i = 0; i < ctx.frames.value; ++i)
            ctx.output[c][i] = s->value;
    // The flag is set before sending, so later blocks do not ask again while the answer is on its
    // way.
    if (!s->asked) {
        s->asked = true;
        // The request makes a round trip, from the audio side to the user side and back. Both
        // closures hold the state by shared pointer, so it outlives a removal in between, and the
        // level changes on the audio side, where process reads it.
        ctx.rt.send_user([s](communicator::user_context u) {
            u.send_rt([s](communicator::rt_context) { s->value = 1.f; });
        });
    }
    return true;
}

void prepare(const std::shared_ptr<asker_state>&, const settings&)
{
}

// Counts the lengths of its blocks; between blocks it asks for blocks of at
// most `limit` frames.
struct limited_state
{
    std::int64_t limit = 0;
    std::array<std::int64_t, 16> blocks{};
    std::size_t count = 0;
};

bool process(const std::shared_ptr<limited_state>& s, const context& ctx)
{
    // The array has a fixed size so that recording never allocates in a block. Blocks past the
    // sixteenth are not recorded.
    if (s->count < s->blocks.size())
        s->blocks[s->count++] = ctx.frames.value;
    return false;
}

void prepare(const std::shared_ptr<limited_state>&, const settings&)
{
}

// An extra hook beside process and prepare, which the engine consults between blocks. Zero is
// allowed as a result: the engine then renders one frame at a time.
std::int64_t block_limit(const limited_state& s, const settings&)
{
    return s.limit;
}

struct limited final : processor<limited_state>
{
    using processor::processor;
};

struct asker final : processor<asker_state>
{
    using processor::processor;
};

// The committer argument adds a commit method that the engine calls with each of its own commits;
// the counter makes those calls visible.
struct source final : processor<constant_state, committer>
{
    using processor::processor;
    void commit() override { ++commits; }
    int commits = 0;
};

struct writer final : processor<silent_writer_state>
{
    using processor::processor;
};

// The effect argument has the engine run it on the summed sources instead of adding its output as
// one more source.
struct doubler final : processor<doubler_state, effect>
{
    using processor::processor;
};

struct adder final : processor<adder_state>
{
    using processor::processor;
};

struct keeper final : processor<keeper_state>
{
    using processor::processor;
};

settings small_settings()
{
    settings s;
    s.buffer_size = 64;
    s.sample_rate = 48000;
    s.in_channels = 0;
    return s;
}

// The order of the members matters: the engine is given the settings, the device and a callback
// into errors, so it comes last and is destroyed before them.
struct engine_test : ::testing::Test
{
    store::state<settings, store::automatic_tag> requested{small_settings()};
    test::scripted_io io;
    std::vector<std::pair<error_type, std::string>> errors;
    engine e{io, requested,
             [this](error_type t, const std::string& s) { errors.emplace_back(t, s); }};

    // Samples by channel, then by frame, as recorded since the current stream was started.
    const std::vector<std::vector<float>>& out() { return io.last->recorded; }
};

TEST_F(engine_test, sources_are_summed_and_effects_work_on_the_sum)
{
    source a{e, 0.25f};
    source b{e, 0.5f};
    doubler d{e};
    e.start();
    e.step(64);
    ASSERT_EQ(out().size(), 2u);
    for (const auto& ch : out()) {
        ASSERT_EQ(ch.size(), 64u);
        // (0.25 + 0.5) * 2 = 1.5. Doubling after the first source alone would give 0.25 * 2 + 0.5
        // = 1.0, and no doubling 0.75.
        for (float x : ch)
            EXPECT_FLOAT_EQ(x, 1.5f);
    }
}

TEST_F(engine_test, a_source_reporting_no_audio_contributes_nothing)
{
    source quiet{e, 0.75f, false};
    writer w{e};
    e.start();
    e.step(64);
    for (const auto& ch : out())
        for (float x : ch)
            EXPECT_EQ(x, 0.f);
}

// The scratch block is cleared again only after a source that may have
// left something in it: a quiet source's writes never reach the next one.
TEST_F(engine_test, every_source_starts_on_a_zeroed_block)
{
    // Each adder comes after a source that wrote without reporting and a keeper that promises to
    // leave nothing. A clear skipped on account of the keeper would let the earlier writes through
    // to the adder.
    source quiet{e, 0.75f, false};
    keeper first{e};
    adder a{e, 0.25f};
    keeper second{e};
    writer w{e};
    keeper third{e};
    adder b{e, 0.5f};
    e.start();
    e.step(128);
    // 128 frames at a buffer size of 64 make two blocks.
    EXPECT_EQ(first.state()->blocks, 2);
    for (const auto& ch : out()) {
        ASSERT_EQ(ch.size(), 128u);
        // 0.25 + 0.5 = 0.75. A block left dirty by quiet would raise this to 1.5, and one left by
        // the writer would add 1 to the first frame of a block.
        for (float x : ch)
            EXPECT_EQ(x, 0.75f);
    }
}

TEST_F(engine_test, registration_prepares_at_once_and_again_at_each_start)
{
    source a{e, 1.f};
    EXPECT_EQ(a.state()->prepares, 1);
    EXPECT_EQ(a.state()->prepared, settings{}); // the engine's settings before any stream
    // The device may settle on other settings than were asked for. Here it turns 48000 into 32000,
    // and that is the rate prepare and current_settings must show.
    io.report = [](settings s) {
        s.sample_rate = 32000;
        return s;
    };
    e.start();
    EXPECT_EQ(a.state()->prepares, 2);
    EXPECT_EQ(a.state()->prepared.sample_rate, 32000);
    EXPECT_EQ(e.current_settings().sample_rate, 32000);
    e.stop();
    e.start();
    EXPECT_EQ(a.state()->prepares, 3);
}

TEST_F(engine_test, changes_reach_the_audio_thread_only_with_a_commit)
{
    e.start();
    source a{e, 1.f};
    // Steps the device directly, without the commit that e.step would bring, so the new source
    // stays unheard.
    io.last->step(64);
    EXPECT_EQ(out()[0].back(), 0.f);
    e.commit();
    io.last->step(64);
    EXPECT_EQ(out()[0].back(), 1.f);

    // Watches b's state without owning it, to tell when the last list that refers to it is gone.
    std::weak_ptr<constant_state> watch;
    {
        source b{e, 2.f};
        watch = b.state();
        e.commit();
        io.last->step(64);
        EXPECT_EQ(out()[0].back(), 3.f);
    }
    // Removed, yet still running until the next commit.
    io.last->step(64);
    EXPECT_EQ(out()[0].back(), 3.f);
    EXPECT_FALSE(watch.expired());
    e.commit();
    io.last->step(64); // the exchange runs here; the old list must not be freed here
    EXPECT_EQ(out()[0].back(), 1.f);
    // The first commit after the removal sent the new list, and the block swapped it in. This one
    // takes the old list back and frees it, along with b's state, on the user side.
    e.commit();
    EXPECT_TRUE(watch.expired());
}

// A host stepping an offline engine: whatever the step's length, the user
// side answers between the blocks, and what it sends between two steps
// reaches the first block of the next one.
TEST_F(engine_test, an_answer_reaches_the_next_block_whatever_the_step)
{
    // Renders the same 256 frames on a fresh engine, in steps of the given length, so the results
    // can be compared across lengths.
    const auto rendered = [](std::int64_t step) {
        store::state<settings, store::automatic_tag> requested{small_settings()};
        test::scripted_io io;
        engine e{io, requested, [](error_type, const std::string&) {}};
        asker a{e};
        e.start();
        for (std::int64_t done = 0; done < 4 * 64; done += step)
            e.step(step);
        return io.last->recorded[0];
    };
    // The question is asked in the first block and answered before the second, so 64 frames are
    // silent and the other 192 are at level 1.
    std::vector<float> expected(4 * 64, 1.f);
    std::fill(expected.begin(), expected.begin() + 64, 0.f);
    for (std::int64_t step : {64, 128, 4 * 64}) {
        SCOPED_TRACE(step);
        EXPECT_EQ(rendered(step), expected);
    }
}

// A source may end the next block early; a step still renders every frame
// it was given, and a block of at least one frame at a time.
TEST_F(engine_test, a_source_may_end_a_block_early)
{
    struct row
    {
        std::int64_t limit, step;
        std::vector<std::int64_t> blocks;
    };
    // A limit of 24 splits 100 frames into four blocks of 24 and a rest of 4. A limit of 1000
    // gives way to the buffer size, hence 64 and 36. A limit of 0 is raised to one frame.
    for (const auto& r :
         {row{24, 100, {24, 24, 24, 24, 4}}, row{1000, 100, {64, 36}}, row{0, 3, {1, 1, 1}}}) {
        SCOPED_TRACE(r.limit);
        store::state<settings, store::automatic_tag> requested{small_settings()};
        test::scripted_io io;
        engine e{io, requested, [](error_type, const std::string&) {}};
        limited l{e, r.limit};
        e.start();
        e.step(r.step);
        const auto& s = *l.state();
        EXPECT_EQ(std::vector<std::int64_t>(s.blocks.begin(), s.blocks.begin() + s.count),
                  r.blocks);
        // However the blocks were split, the device received as many frames as the step asked for.
        EXPECT_EQ(io.last->recorded[0].size(), static_cast<std::size_t>(r.step));
    }
}

TEST_F(engine_test, what_is_sent_between_steps_sounds_in_the_next_block)
{
    source a{e, 1.f};
    e.start(); // publishes the list with `a`, which no block has taken yet
    source b{e, 2.f};
    e.step(64);
    // The very first frame is already 1 + 2, so the list with b replaced or followed the waiting
    // one before any block was rendered.
    EXPECT_EQ(out()[0].front(), 3.f);
    auto s = a.state();
    e.user().send_rt([s](communicator::rt_context) { s->value = 4.f; });
    e.step(64);
    // Frame 64 opens the second step: the new level 4 plus the 2 of b.
    EXPECT_EQ(out()[0][64], 6.f);
}

TEST_F(engine_test, commits_without_changes_send_no_list)
{
    source a{e, 1.f};
    e.commit();
    // Taken once the list with a has been sent, as the size to compare with after two commits that
    // change nothing.
    auto room = e.comm().user_to_rt_room();
    e.commit();
    e.commit();
    EXPECT_EQ(e.comm().user_to_rt_room(), room);
    // Committers are called on each commit even when the list of processors is unchanged.
    EXPECT_EQ(a.commits, 3);
}

TEST_F(engine_test, start_and_step_report_misuse)
{
    // The inner handler checks the text and throws again, so that EXPECT_THROW can check the type
    // as well.
    EXPECT_THROW(
        {
            try {
                e.step(64);
            } catch (const std::runtime_error& x) {
                EXPECT_STREQ(x.what(), "engine not started");
                throw;
            }
        },
        std::runtime_error);
    e.start();
    EXPECT_THROW(
        {
            try {
                e.start();
            } catch (const std::runtime_error& x) {
                EXPECT_STREQ(x.what(), "engine already started");
                throw;
            }
        },
        std::runtime_error);
    // The refused second start never got as far as the device.
    EXPECT_EQ(io.starts, 1);
}

TEST_F(engine_test, time_advances_by_blocks)
{
    e.start();
    e.step(3 * 64);
    EXPECT_EQ(io.last->callbacks, 3);
    EXPECT_NEAR(e.time(), 3 * 64 / 48000.0, 1e-12);
    settings s = small_settings();
    s.buffer_size = 512;
    requested.set(s);
    e.step(3 * 512);
    // 1536 / 48000 = 0.032. Without a restart at zero, the 0.004 of the first three blocks would
    // be added and give 0.036.
    EXPECT_NEAR(e.time(), 0.032, 1e-12);
}

TEST_F(engine_test, a_settings_change_restarts_only_a_started_engine)
{
    test::log_capture log;
    settings s = small_settings();
    s.sample_rate = 22050;
    requested.set(s);
    // Before start the new settings are only stored; nothing is opened on their account.
    EXPECT_EQ(io.starts, 0);
    EXPECT_FALSE(e.running());
    e.start();
    s.sample_rate = 96000;
    requested.set(s);
    EXPECT_EQ(io.starts, 2);
    EXPECT_EQ(io.started_with.back().sample_rate, 96000);
    EXPECT_TRUE(log.contains("info settings changed, restarting audio engine..."));
    EXPECT_TRUE(e.running());
}

TEST_F(engine_test, errors_while_opening_reach_the_callback_at_once)
{
    // Reported from inside start, on the calling thread, so the callback gets it without waiting
    // for a commit.
    io.during_open = [](const io_interface::error_fn& error) {
        error(error_type::config, "bad rate");
    };
    e.start();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, error_type::config);
    EXPECT_EQ(errors[0].second, "bad rate");
}

TEST_F(engine_test, errors_from_another_thread_arrive_in_the_next_commit)
{
    e.start();
    std::string text(300, 'x'); // longer than travels inline
    std::thread audio{[&] { io.last->report(error_type::system, text); }};
    // Joining first makes the empty list below meaningful: the report has certainly been made and
    // is held back for the commit.
    audio.join();
    EXPECT_TRUE(errors.empty());
    e.commit();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, error_type::system);
    // A report from another thread carries at most 255 characters, so 45 of the 300 are cut off.
    EXPECT_EQ(errors[0].second, std::string(255, 'x'));
}

TEST_F(engine_test, a_failed_stream_does_not_let_the_user_queue_grow)
{
    // The device then hands out a stream that does not run: start does not throw, but no block
    // will ever drain the queue.
    io.open = false;
    source a{e, 1.f};
    e.start();
    EXPECT_FALSE(e.running());
    int delivered = 0;
    for (int i = 0; i < 200; ++i) {
        e.user().send_rt([&delivered, pad = std::array<char, 1000>{}](communicator::rt_context) {
            (void)pad;
            ++delivered;
        });
        e.commit();
    }
    // The 200 closures amount to over 200000 bytes, so the half would have grown past its first
    // size if commit did not drain it in place of the audio side.
    EXPECT_EQ(e.comm().user_to_rt_room(), 32768u);
    // The batch of the last commit may still be waiting, so one closure fewer is accepted.
    EXPECT_GE(delivered, 199);
}

TEST_F(engine_test, log_error_names_the_kind)
{
    test::log_capture log;
    engine::log_error(error_type::clear, "hidden");
    engine::log_error(error_type::file, "disk full");
    // The whole log is compared, which also shows that an error of kind clear writes nothing.
    EXPECT_EQ(log.text(), "warning audio engine error[file]: disk full\n");
    EXPECT_THROW(engine::log_error(static_cast<error_type>(9), "x"), std::runtime_error);
}

// Processor registration follows the object.
TEST_F(engine_test, moving_a_processor_moves_its_registration)
{
    source first{e, 1.f};
    source a{e, 2.f};
    source last{e, 3.f};
    // Remembered to check that a move takes over the place of the old object instead of going to
    // the end; a is in the middle for that reason.
    auto order = e.sources();
    source b{std::move(a)};
    source c{std::move(b)};
    EXPECT_EQ(e.registered(), 3u);
    EXPECT_EQ(e.registered_committers(), 3u);
    EXPECT_EQ(e.sources(), order);
    e.commit();
    EXPECT_EQ(c.commits, 1);
    // The registration went from a to b to c, so the commit reaches c and no longer touches the
    // objects that were moved from.
    EXPECT_EQ(a.commits, 0);
}

TEST_F(engine_test, a_moved_from_processor_unregisters_nothing)
{
    source keep{e, 1.f};
    {
        source a{e, 2.f};
        source b{std::move(a)};
        // Both a and b are destroyed at the end of this scope, but only b is registered. The
        // counts below fall by one, and keep stays.
        EXPECT_EQ(e.registered(), 2u);
    }
    EXPECT_EQ(e.registered(), 1u);
    EXPECT_EQ(e.sources().size(), 1u);
    EXPECT_EQ(e.registered_committers(), 1u);
}

TEST_F(engine_test, moving_an_unregistered_committer_changes_nothing)
{
    source a{e, 1.f};
    writer w{e};
    // The first argument names an object that is not among the registered committers, so there is
    // no entry to redirect and the one of a stays.
    e.move_committer_(w, a, a);
    EXPECT_EQ(e.registered_committers(), 1u);
}

} // namespace
} // namespace osr::audio

namespace osr::audio {
namespace {

// A committer that fails.
struct failing_source final : processor<constant_state, committer>
{
    using processor::processor;
    void commit() override { throw std::runtime_error{"commit failed"}; }
};

// What queued work or a committer throws leaves no step, commit, worker or
// destructor: it is logged, and the rest of the work goes on.
TEST_F(engine_test, what_queued_work_throws_leaves_no_step_commit_or_destructor)
{
    test::log_capture log;
    // Registered ahead of counting, so the commits counted there show that the loop goes on after
    // the exception.
    failing_source failing{e};
    source counting{e};
    e.start();
    e.user().send_async([](communicator::async_context) { throw std::bad_alloc{}; });
    EXPECT_NO_THROW(e.step(64));
    EXPECT_NO_THROW(e.commit());
    // The calls to start, step and commit each commit at least once.
    EXPECT_GE(counting.commits, 3);
    EXPECT_GE(log.count("a processor's commit failed: commit failed"), 3u);
    EXPECT_EQ(log.count("a queued closure failed: std::bad_alloc"), 1u) << log.text();

    // Left for the engine's end, on either back-end.
    for (const bool realtime : {false, true}) {
        test::scripted_io other;
        other.realtime = realtime;
        // Held in an optional so that reset runs the destructor at a chosen line, inside
        // EXPECT_NO_THROW.
        std::optional<engine> going{std::in_place, other, requested,
                                    [](error_type, const std::string&) {}};
        going->user().send_async(
            [](communicator::async_context) { throw std::runtime_error{"at the end"}; });
        going->async().send_user(
            [](communicator::user_context) { throw std::runtime_error{"at the end"}; });
        EXPECT_NO_THROW(going.reset());
    }
    // Two closures, one for async and one for the user side, on each of two back-ends make four.
    // The engine was never started, so its destructor has to run them.
    EXPECT_EQ(log.count("a queued closure failed: at the end"), 4u) << log.text();
}

} // namespace
} // namespace osr::audio
