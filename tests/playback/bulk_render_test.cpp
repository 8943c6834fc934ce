/*
 * Renders pieces to audio files on a worker pool and checks both the files and the messages that
 * the work leaves in a host's list. The first tests feed hand-made reports to a
 * bulk_render_context and compare the log line by line. The later ones build a piece, post the
 * work through render(), wait with host::finish() and then read the log and the files, because the
 * jobs write both from the pool's threads. Sample-exact tests work out the expected integers
 * themselves and compare them past the delay that the master chain adds.
 */
#include "osr/playback/bulk_render.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "osr/store/store.hpp"
#include "osr/util/workers.hpp"
#include "tests/playback/fixture.hpp"
#include "tests/playback/render_host.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/forked.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/queued_workers.hpp"
#include "tests/support/temp_dir.hpp"

namespace osr::playback {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr int rate = 8000; // small files; every format writes at this rate

// --- a host's message list on the manual loop ------------------------------

// A pool and a host store using it. finish() waits for every job: with the
// manual loop the reports are applied on the job threads as they come.
struct host
{
    // Declared before store because the store's dependencies are built from it and members are
    // constructed in declaration order. Destruction runs the other way round, so ~host joins the
    // pool before the store goes.
    util::thread_pool_workers pool;
    host_store store;

    // With the default of one thread the versions run one after another, so a test can compare the
    // whole log in order. Tests that ask for more threads look at the last line, an empty log or
    // the files, which do not depend on how the jobs interleave.
    explicit host(unsigned threads = 1)
        : pool{threads}, store{host_app{}, host_update, store::with_manual_event_loop{},
                               host_deps_of(pool)}
    {
    }
    // A test may leave without finish(), for instance on a failed ASSERT. The jobs report into
    // store, so they have to end before the members are destroyed.
    ~host() { pool.join(); }

    const host_app& finish()
    {
        // The log is still being written by jobs until this returns, so the state is read after it
        // and not before.
        pool.join();
        return store.get();
    }
};

// Two channels at the tests' rate; the depth and the buffer size are what a test varies. The
// buffer size must not show in the result, which the identity test checks.
audio::settings output(int bit_depth = 16, std::int64_t buffer_size = 512)
{
    audio::settings s;
    s.sample_rate = rate;
    s.channels = 2;
    s.bit_depth = bit_depth;
    s.buffer_size = buffer_size;
    return s;
}

// An aggregate that the tests fill by position: {2, stem, ext} sets the count, the stem and the
// extension and leaves the rest at the defaults. The order of the fields is therefore part of
// those calls, and a new field belongs at the end.
struct job
{
    std::uint64_t count = 1;
    std::string stem;
    std::string extension = ".wav";
    render_source source = sections({1});
    audio::settings settings = output();
    // Fixed, so that two renders of the same piece draw the same versions; the identity test
    // passes 8 to get others.
    std::uint32_t seed = 7;
    model::playback_params params = {};
};

// Returns while jobs may still be running. Several tests pass a temporary piece that is gone
// before finish() is called, so the jobs must not depend on p living on.
void render(host& h, const piece& p, const job& j)
{
    render_bulk(j.count, j.stem, j.extension, h.store, p.a, p.cache, j.params, j.source, j.settings,
                j.seed);
}

// --- pieces -------------------------------------------------------------------

piece one_section(std::int64_t frames)
{
    // The qualified name is needed, since this wrapper hides the function of the same name that
    // the using directive brings in.
    return testing::one_section(frames, rate);
}

piece varied_piece()
{
    return testing::varied_piece(rate);
}

// --- file names -----------------------------------------------------------------

TEST(rendered_file_path, pads_the_version_number_to_the_digits_of_the_count)
{
    struct row
    {
        std::uint64_t count;
        std::uint64_t index;
        const char* path;
    };
    // The index counts from 0 and the number in the name from 1. The width is that of the count:
    // index 0 gives _v1 of 9, _v01 of 10 and _v001 of 100. Counts of 0 and 1 add no number,
    // whatever the index.
    const row rows[] = {
        {0, 0, "out/song.wav"},        {0, 5, "out/song.wav"},         {1, 0, "out/song.wav"},
        {1, 3, "out/song.wav"},        {3, 0, "out/song_v1.wav"},      {3, 2, "out/song_v3.wav"},
        {9, 0, "out/song_v1.wav"},     {9, 8, "out/song_v9.wav"},      {10, 0, "out/song_v01.wav"},
        {10, 9, "out/song_v10.wav"},   {12, 0, "out/song_v01.wav"},    {12, 11, "out/song_v12.wav"},
        {100, 0, "out/song_v001.wav"}, {100, 99, "out/song_v100.wav"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(get_rendered_file_path("out/song", ".wav", r.index, r.count), r.path)
            << r.count << " " << r.index;
    // An empty extension adds nothing, and one with several dots is appended whole, after the
    // number.
    EXPECT_EQ(get_rendered_file_path("a", "", 1, 2), "a_v2");
    EXPECT_EQ(get_rendered_file_path("a", ".tar.flac", 0, 2), "a_v1.tar.flac");
}

// --- the folding of reports into one message -------------------------------

struct reports : ::testing::Test
{
    // These tests post nothing to the pool. They dispatch reports from their own thread, and the
    // manual loop has applied each by the time dispatch returns, so the log can be read without
    // finish().
    host h;
    // Not the default id, so that a job message that carries it can be told from a notice that
    // does not.
    util::uuid_for<util::work_tag> work{0x1234, 0x5678};

    // The state is shared with the returned context, which lets a test look through c.state at
    // what the reports have changed.
    bulk_render_context make(std::uint64_t count)
    {
        auto s = std::make_shared<bulk_render_state>();
        s->count = count;
        s->work_id = work;
        s->id = std::string{"render::song"};
        s->name = std::string{"song"};
        return {h.store, s};
    }
    // p is what a version has gained since its last report, not a running total. The gains of the
    // whole batch are summed and divided by the count, so 1.0 in a batch of three shows as
    // 0.33333.
    static bulk_render_job_action progress(double p)
    {
        bulk_render_job_action r;
        r.progress = p;
        return r;
    }
    // Ends one version, as an error report does. The closing message comes once as many versions
    // have ended as the count says.
    static bulk_render_job_action done()
    {
        bulk_render_job_action r;
        r.done = true;
        return r;
    }
    // Ends the whole batch at once, whatever number of versions is still open.
    static bulk_render_job_action cancelled()
    {
        bulk_render_job_action r;
        r.cancelled = true;
        return r;
    }
    static bulk_render_job_action error(std::string text)
    {
        bulk_render_job_action r;
        r.error = std::move(text);
        return r;
    }
    const std::vector<std::string>& log() { return h.store.get().log; }
};

TEST_F(reports, one_failure_of_three_shows_once_the_last_version_ends)
{
    auto c = make(3);
    for (int v = 0; v < 3; ++v)
        c.dispatch(progress(0.0));
    // This brings the sum to 1.0 of 3. The done and the error after it add no progress but post
    // the message again, so 0.33333 appears three times. The halves then give 1.5 / 3 and 2.0 / 3,
    // and the last done, the third end, posts the notice in place of the job.
    c.dispatch(progress(1.0));
    c.dispatch(done());
    c.dispatch(error("Error while rendering file: (song_v2.wav): disk full"));
    c.dispatch(progress(0.5));
    c.dispatch(progress(0.5));
    c.dispatch(done());
    const std::vector<std::string> expected{
        "job 0.00000 Rendering 3 versions of song...",
        "job 0.00000 Rendering 3 versions of song...",
        "job 0.00000 Rendering 3 versions of song...",
        "job 0.33333 Rendering 3 versions of song...",
        "job 0.33333 Rendering 3 versions of song...",
        "job 0.33333 Rendering 3 versions of song...",
        "job 0.50000 Rendering 3 versions of song...",
        "job 0.66667 Rendering 3 versions of song...",
        "notice Error while rendering file: (song_v2.wav): disk full",
    };
    EXPECT_EQ(log(), expected);
    // The log lines leave out the ids and the secondary text, so these are checked on the messages
    // themselves. Job and notice share one id, which is how the notice takes the job's place in
    // the list.
    for (const auto& m : h.store.get().sent) {
        EXPECT_EQ(m.id, "render::song");
        EXPECT_EQ(m.secondary_text, "");
        if (m.kind == model::message_job) {
            EXPECT_EQ(m.work_id, work);
        } else {
            EXPECT_EQ(m.kind, model::message_notice);
            // No work is running any more when the notice is posted, so it refers to none and
            // shows no progress.
            EXPECT_EQ(m.work_id, (util::uuid_for<util::work_tag>{}));
            EXPECT_EQ(m.progress, 0.0f);
        }
    }
    // The listed entry is the notice alone.
    ASSERT_EQ(h.store.get().messages.messages.size(), 1u);
    EXPECT_EQ(h.store.get().messages.messages[0].kind, model::message_notice);
}

TEST_F(reports, two_failures_show_the_error_applied_last)
{
    auto c = make(2);
    c.dispatch(error("first"));
    c.dispatch(error("second"));
    EXPECT_EQ(log().back(), "notice second");
    // The first error posts a job line, as one version is still open. The second replaces the
    // stored text and is also the last end, so its notice follows at once.
    EXPECT_EQ(log().size(), 2u);
}

TEST_F(reports, after_a_cancel_every_report_is_dropped)
{
    auto c = make(3);
    c.dispatch(progress(0.0));
    c.dispatch(progress(0.5));
    c.dispatch(cancelled());
    // Four ends follow the cancel, more than the count of three. A state that still counted them
    // would reach its end and post a second closing message over the cancel notice.
    c.dispatch(progress(0.5));
    c.dispatch(done());
    c.dispatch(error("late"));
    c.dispatch(done());
    c.dispatch(done());
    const std::vector<std::string> expected{
        "job 0.00000 Rendering 3 versions of song...",
        "job 0.16667 Rendering 3 versions of song...",
        "notice Rendering song is cancelled",
    };
    EXPECT_EQ(log(), expected);
    // The later reports leave the state alone too, not just the log: no version is counted as
    // ended and the text "late" is not kept.
    EXPECT_EQ(c.state->finished, 0u);
    EXPECT_EQ(c.state->error, "");
}

TEST_F(reports, progress_can_reach_one_while_the_last_done_is_on_its_way)
{
    auto c = make(1);
    c.dispatch(progress(0.0));
    c.dispatch(progress(0.25));
    // 0.25 + 0.75 makes the share full, yet the entry stays a job. It is the done report that
    // removes it, because the file is not finished before that.
    c.dispatch(progress(0.75));
    EXPECT_EQ(log().back(), "job 1.00000 Rendering song...");
    EXPECT_EQ(h.store.get().sent.back().kind, model::message_job);
    c.dispatch(done());
    EXPECT_EQ(log().back(), "dismiss render::song");
    EXPECT_TRUE(h.store.get().messages.messages.empty());
}

// --- rendering ------------------------------------------------------------------

struct bulk_render : test::temp_dir_test
{
    // The full path without number and extension. Messages name a batch by this stem, so expected
    // lines are built from stem() and not from the bare name.
    std::string stem(const std::string& name = "song") const { return (tmp / name).string(); }
    fs::path file(const std::string& name) const { return tmp / name; }
};

TEST_F(bulk_render, a_count_of_zero_posts_nothing)
{
    host h{4};
    render(h, one_section(1000), {0, stem()});
    // Not even a start message may appear: with no version to end, nothing would take it away
    // again.
    EXPECT_TRUE(h.finish().log.empty());
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(bulk_render, one_chunk_reports_once_and_one_frame_more_takes_a_second_step)
{
    struct row
    {
        std::int64_t frames;
        std::vector<std::string> log;
    };
    // Progress is the frames written over the frames in all, reported after each step of at most
    // 65536 frames. With one frame more, the first step gives 65536 / 65537 = 0.99998. With 196708
    // frames the steps give 0.33316, 0.66633 and 0.99949 before the last 100 frames make it 1.
    const row rows[] = {
        {65536, {"job 0.00000 Rendering {}...", "job 1.00000 Rendering {}...", "dismiss"}},
        {65537,
         {"job 0.00000 Rendering {}...", "job 0.99998 Rendering {}...",
          "job 1.00000 Rendering {}...", "dismiss"}},
        {3 * 65536 + 100,
         {"job 0.00000 Rendering {}...", "job 0.33316 Rendering {}...",
          "job 0.66633 Rendering {}...", "job 0.99949 Rendering {}...",
          "job 1.00000 Rendering {}...", "dismiss"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.frames);
        const auto name = "f" + std::to_string(r.frames);
        host h;
        // Set up before render(), since the job may log its success before render() has even
        // returned.
        test::log_capture logs;
        render(h, one_section(r.frames), {1, stem(name)});
        std::vector<std::string> expected;
        // The table's lines are format strings chosen at run time, which fmt accepts through
        // fmt::runtime. The dismiss line names the message id instead of the text and is built
        // apart.
        for (const auto& line : r.log)
            expected.push_back(line == "dismiss" ? "dismiss render::" + stem(name)
                                                 : fmt::format(fmt::runtime(line), stem(name)));
        EXPECT_EQ(h.finish().log, expected);
        const auto back = test::read_audio_file(file(name + ".wav"));
        EXPECT_EQ(back.channels, 2);
        EXPECT_EQ(back.sample_rate, rate);
        EXPECT_EQ(back.frames(), r.frames);
        EXPECT_TRUE(logs.contains("info success rendering file: " + stem(name) + ".wav"));
    }
}

TEST_F(bulk_render, every_format_reads_back_at_the_given_rate_and_length)
{
    const piece p = varied_piece();
    // Three sections of two seconds each, 48000 frames.
    const std::int64_t frames = 3 * 2 * rate; // sections 1, 2, 3
    for (const std::string ext : {".wav", ".flac", ".ogg", ".mp3"}) {
        SCOPED_TRACE(ext);
        host h{4};
        render(h, p, {2, stem("fmt"), ext, sections({1, 2, 3})});
        EXPECT_EQ(h.finish().log.back(), "dismiss render::" + stem("fmt"));
        for (const auto* v : {"_v1", "_v2"}) {
            const auto back = test::read_audio_file(file("fmt" + std::string{v} + ext));
            EXPECT_EQ(back.channels, 2);
            EXPECT_EQ(back.sample_rate, rate);
            if (ext == ".wav" || ext == ".flac") {
                EXPECT_EQ(back.frames(), frames);
            } else {
                // Lossy coders pad to their frames.
                EXPECT_NEAR(static_cast<double>(back.frames()), static_cast<double>(frames),
                            2048.0);
            }
            // A file of the right length could still hold silence; the sum of the squared samples
            // rules that out.
            double energy = 0.0;
            for (float x : back.samples)
                energy += static_cast<double>(x) * x;
            EXPECT_GT(energy, 100.0);
        }
    }
}

// A mix held at full scale by the limiter at its 0 dB default, and one past
// full scale with the chain bypassed, in every integer format: each reads
// the largest positive sample at its peaks and nothing below zero, where
// libsndfile left to itself flips full scale to full negative scale.
TEST_F(bulk_render, a_mix_at_and_past_full_scale_renders_clipped_in_every_integer_format)
{
    const std::int64_t frames = rate / 2;
    piece loud = one_section(frames);
    // Replaces the recording with a constant 2.0, about 6 dB past full scale: the limiter then has
    // something to hold down, and with the chain bypassed the conversion itself has to clip.
    loud.audio(1, ramp_audio(frames, 2.0f, 0.0f, rate));
    for (const bool limited : {true, false}) {
        const piece p = limited ? loud : bypassed(loud);
        for (const auto& f : test::written_integer_formats()) {
            SCOPED_TRACE(f.extension + " at " + std::to_string(f.bits) + " bits" +
                         (limited ? ", limited" : ", bypassed"));
            // The name does not tell the two passes apart, so the bypassed render replaces the
            // limited one of the same depth and format, which has been read by then.
            const auto name = "loud" + std::to_string(f.bits);
            host h;
            render(h, p, {1, stem(name), f.extension, sections({1}), output(f.bits)});
            EXPECT_EQ(h.finish().log.back(), "dismiss render::" + stem(name));
            const auto got = test::read_audio_ints(file(name + f.extension));
            // An ASSERT, because the lines below dereference min_element and max_element, which
            // have no element to give for an empty file.
            ASSERT_EQ(got.size(), static_cast<std::size_t>(2 * frames));
            // The source has no negative sample, so a value below zero can only come from a peak
            // that wrapped round.
            EXPECT_GE(*std::min_element(got.begin(), got.end()), 0);
            const int top = test::full_scale_int(f.bits);
            EXPECT_EQ(*std::max_element(got.begin(), got.end()), top);
            // Past the limiter's delay of 5 ms and the region's fade-in, all
            // of it.
            if (!limited) {
                // rate / 100 = 80 frames, 10 ms, are let off at the start. Of the 8000 samples at
                // least 2 * (4000 - 80) = 7840 must sit at the top.
                EXPECT_GE(std::count(got.begin(), got.end(), top), 2 * (frames - rate / 100));
            }
        }
    }
}

// One track, one section as long as `b`, its region all of it, at unity.
piece playing(audio::stereo_buffer b)
{
    // Read before b is moved into the piece below.
    const double seconds = static_cast<double>(b.frames().value) / rate;
    piece p;
    // The section's length counts two to the second while the region's length is in seconds, hence
    // the factor of 2.
    p.section(1, seconds * 2.0, {{1, {make_region(1, 0.0, seconds)}}}).audio(1, std::move(b));
    return p;
}

audio::stereo_buffer stereo(const std::vector<float>& l, const std::vector<float>& r)
{
    return {audio::buffer{persist::array<float>(l.begin(), l.end()), rate},
            audio::buffer{persist::array<float>(r.begin(), r.end()), rate}};
}

// A region's start and the chain leave its first frames to themselves:
// what follows them is compared.
constexpr std::size_t lead_in = 2000;

// The frames by which the master chain delays its input: where the file's
// interleaved samples begin to read `want` from lead_in on, which is told
// apart there.
std::int64_t delay_of(const std::vector<int>& got, const std::vector<int>& want)
{
    const auto from = want.begin() + 2 * lead_in;
    // Tries delays from 0 up and takes the first at which 64 frames, 128 samples, agree. Stepping
    // by whole frames keeps left from being matched with right. The first condition keeps the
    // window inside got; want must itself reach 64 frames past lead_in.
    for (std::size_t d = 0; 2 * (lead_in + d + 64) <= got.size() && d < 4096; ++d)
        if (std::equal(from, from + 128, got.begin() + 2 * (lead_in + d)))
            return static_cast<std::int64_t>(d);
    return -1;
}

// "" when the file at `path` reads `want` (interleaved, as read_audio_ints
// reads) after the chain's delay, from lead_in to the file's end, at least
// `needed` samples of it; else the first difference.
std::string delayed_copy_error(const fs::path& path, const std::vector<int>& want,
                               std::size_t needed)
{
    const auto got = test::read_audio_ints(path);
    const auto d = delay_of(got, want);
    if (d < 0)
        return "the file does not follow the source";
    // Delays are in frames, and the samples are interleaved in pairs.
    const auto shift = static_cast<std::size_t>(2 * d);
    // A render as long as its source loses as many frames at the end as the chain delays it. This
    // check keeps a comparison over too few samples from passing.
    if (got.size() < shift + 2 * lead_in + needed)
        return "the delay of " + std::to_string(d) + " frames cuts the source short";
    // Runs to the end of the file, past `needed` if there is more. want therefore has to be at
    // least as long as the file less the shift.
    for (std::size_t k = 2 * lead_in; shift + k < got.size(); ++k)
        if (got[shift + k] != want[k])
            return "sample " + std::to_string(k) + " reads " + std::to_string(got[shift + k]) +
                   " for " + std::to_string(want[k]);
    return {};
}

// Every 16-bit value, and a spread of 24-bit ones with both ends, played at
// unity through the default master chain and rendered at the source's
// width: each file is the source again, bit for bit.
TEST_F(bulk_render, a_source_at_unity_through_the_default_chain_renders_bit_for_bit)
{
    for (const int bits : {16, 24}) {
        // Each value once a side, in two orders that jump about, after a
        // lead-in of a quiet step and before silence for the chain's delay.
        const std::uint32_t values = 65536;
        const std::uint32_t mask = bits == 16 ? 0xffffu : 0xffffffu;
        // Both steps are odd, so multiplying by them is one to one modulo a power of two. At 16
        // bits k * step, and k * step * 3 + 12345 as well, take each of the 65536 values once; at
        // 24 bits they take 65536 different ones. The product may wrap at 32 bits without changing
        // the masked low bits.
        const std::uint32_t step = bits == 16 ? 40503u : 2654435761u;
        const double scale = std::ldexp(1.0, bits - 1);
        std::vector<float> l, r;
        std::vector<int> want;
        for (std::uint32_t j = 0; j < lead_in + values + 2000; ++j) {
            std::int64_t a = 0, b = 0;
            if (j < lead_in) {
                a = 1;
                b = -1;
            } else if (const std::uint32_t k = j - static_cast<std::uint32_t>(lead_in);
                       k < values) {
                a = static_cast<std::int64_t>((k * step) & mask) - static_cast<std::int64_t>(scale);
                b = static_cast<std::int64_t>((k * step * 3u + 12345u) & mask) -
                    static_cast<std::int64_t>(scale);
            }
            // Exact: a float's 24 significant bits hold each of these integers, and division by a
            // power of two changes only the exponent. At 16 bits -32768 becomes -1.0.
            l.push_back(static_cast<float>(static_cast<double>(a) / scale));
            r.push_back(static_cast<float>(static_cast<double>(b) / scale));
            // The integers are compared at the top of a 32-bit word whatever the depth: 1 at 16
            // bits becomes 65536, and -32768 becomes -2147483648, which still fits an int.
            want.push_back(static_cast<int>(a * (std::int64_t{1} << (32 - bits))));
            want.push_back(static_cast<int>(b * (std::int64_t{1} << (32 - bits))));
        }
        const piece p = playing(stereo(l, r));
        for (const std::string ext : {".wav", ".flac", ".caf"}) {
            SCOPED_TRACE(ext + " at " + std::to_string(bits) + " bits");
            const auto name = "null" + std::to_string(bits);
            host h;
            render(h, p, {1, stem(name), ext, sections({1}), output(bits)});
            EXPECT_EQ(h.finish().log.back(), "dismiss render::" + stem(name));
            // All 65536 values of both sides have to be found, 131072 samples. What the delay
            // pushes past the end of the file comes out of the 2000 silent frames after them.
            EXPECT_EQ(delayed_copy_error(file(name + ext), want, 2 * values), "");
        }
    }
}

// Samples far past full scale and ones that are not numbers, past a chain
// that is bypassed, in every integer and every lossy format: integers read
// the rounded and clipped conversion (0 for what is not a number, which is
// silenced before the chain), the lossy coders decode within full scale.
TEST_F(bulk_render, huge_samples_past_a_bypassed_chain_write_as_stated_in_every_format)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {1e30f, -1e30f, 1e20f, -1e20f, 1.5f, -1.5f, 1.0f, -1.0f, nan, inf, -inf};
    const std::int64_t frames = rate;
    std::vector<float> l, r;
    for (std::int64_t i = 0; i < frames; ++i) {
        const float ramp = static_cast<float>(i % 4000) / 8000.0f - 0.25f;
        // The 200 frames after lead_in hold the plain ramp, which gives delay_of its 64 frames to
        // match. From there one frame in seven is special and i / 7 steps through the list: the
        // first, frame 2201, takes specials[314 % 11], which is 1.0f.
        const bool special = i >= static_cast<std::int64_t>(lead_in) + 200 && i % 7 == 3;
        l.push_back(special ? specials[(i / 7) % std::size(specials)] : ramp);
        // A channel's non-finite sample would silence the other's in the
        // mix (panning adds 0 times it): both channels carry one at once.
        r.push_back(special ? -l.back() : -ramp);
    }
    const piece p = bypassed(playing(stereo(l, r)));
    for (const auto& f : test::written_integer_formats()) {
        SCOPED_TRACE(f.extension + " at " + std::to_string(f.bits) + " bits");
        std::vector<int> want;
        for (std::int64_t i = 0; i < frames; ++i) {
            want.push_back(test::plain_integer(l[static_cast<std::size_t>(i)], f.bits));
            want.push_back(test::plain_integer(r[static_cast<std::size_t>(i)], f.bits));
        }
        const auto name = "huge" + std::to_string(f.bits);
        host h;
        render(h, p, {1, stem(name), f.extension, sections({1}), output(f.bits)});
        EXPECT_EQ(h.finish().log.back(), "dismiss render::" + stem(name));
        // Asks for 2 * (8000 - 2000 - 800) = 10400 samples past the lead-in, which leaves room for
        // a delay of up to 800 frames.
        EXPECT_EQ(delayed_copy_error(file(name + f.extension), want, 2 * (frames - lead_in - rate / 10)),
                  "");
    }
    for (const std::string ext : {".mp3", ".ogg", ".opus"}) {
        SCOPED_TRACE(ext);
        host h;
        render(h, p, {1, stem("huge"), ext});
        EXPECT_EQ(h.finish().log.back(), "dismiss render::" + stem("huge"));
        const auto back = test::read_audio_file(file("huge" + ext));
        // Just a floor, as a lossy coder need not keep the exact length. It keeps the loop below
        // from passing on an empty file.
        EXPECT_GT(back.frames(), frames / 2);
        // Decoding may overshoot full scale a little, so the bound lies above 1. A source value of
        // 1e20 that got through would be far past it.
        for (const float x : back.samples)
            ASSERT_TRUE(std::isfinite(x) && std::fabs(x) < 1.5f) << x;
    }
}

// Versions of a 20 s piece of partials over noise at -43 dBFS rendered to
// CAF/ALAC at 24 bits, where libsndfile's own encoder overran its packet
// table, and at 16 bits: each is the source exactly (the chain bypassed).
// 20 and 32 bits are refused with the depths that are written, no file made.
TEST_F(bulk_render, caf_versions_are_their_mix_exactly_and_unwritten_depths_are_refused)
{
    const std::int64_t frames = 20 * rate;
    std::vector<float> l, r;
    // The start value is fixed, so the noise is the same in each run.
    std::uint32_t x = 9;
    for (std::int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        double a = 0.0, b = 0.0;
        for (int k = 1; k <= 6; ++k) {
            // The six amplitudes add up to at most 0.12 * 2.45 = 0.294. Even with the noise on top
            // nothing reaches full scale, so the expected integers come from rounding alone.
            a += 0.12 / k * std::sin(2 * std::numbers::pi * 110.0 * k * t + k);
            b += 0.12 / k * std::sin(2 * std::numbers::pi * 146.8 * k * t + 2 * k);
        }
        x = x * 1664525u + 1013904223u;
        // The top 24 bits of x fit a float exactly; over 2^23 and less one they lie from -1 up to
        // just below 1. The factor 0.007 below brings that to about -43 dB.
        const float n = static_cast<float>(x >> 8) / static_cast<float>(1u << 23) - 1.0f;
        l.push_back(static_cast<float>(a) + 0.007f * n);
        r.push_back(static_cast<float>(b) - 0.007f * n);
    }
    const piece p = bypassed(playing(stereo(l, r)));
    for (const int bits : {16, 24}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        std::vector<int> want;
        for (std::size_t i = 0; i < l.size(); ++i)
            want.insert(want.end(),
                        {test::plain_integer(l[i], bits), test::plain_integer(r[i], bits)});
        const auto name = "partials" + std::to_string(bits);
        host h{2};
        render(h, p, {2, stem(name), ".caf", sections({1}), output(bits)});
        EXPECT_EQ(h.finish().log.back(), "dismiss render::" + stem(name));
        for (const auto* v : {"_v1", "_v2"})
            EXPECT_EQ(delayed_copy_error(file(name + v + ".caf"), want, want.size() - 2 * rate), "")
                << v;
    }
    for (const int bits : {20, 32}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        const auto name = "refused" + std::to_string(bits);
        host h;
        render(h, p, {1, stem(name), ".caf", sections({1}), output(bits)});
        const auto& log = h.finish().log;
        ASSERT_FALSE(log.empty());
        // The refusal has to reach the user with the depths that do work, not merely fail the
        // version.
        EXPECT_NE(log.back().find("cannot write ALAC with " + std::to_string(bits) +
                                  "-bit samples exactly: no encoder here stores them; use 16 "
                                  "or 24 bits"),
                  std::string::npos)
            << log.back();
        EXPECT_FALSE(fs::exists(file(name + ".caf")));
    }
}

// The bytes of an Ogg file with each page's stream serial number and checksum
// blanked: the writer draws the serial number from the clock, per file.
std::string without_ogg_serials(std::string bytes)
{
    // Walks from page to page and stops at the first place that does not begin with the capture
    // pattern. Byte 26 of the 27-byte header says how many segment lengths follow it, and their
    // sum is the size of the page's body.
    for (std::size_t at = 0; at + 27 <= bytes.size() && bytes.compare(at, 4, "OggS") == 0;) {
        const auto segments = static_cast<unsigned char>(bytes[at + 26]);
        // Segments of 255 and 10 bytes make a page of 27 + 2 + 265 = 294 bytes. The casts matter,
        // since a length over 127 could read as negative through a plain char.
        std::size_t size = 27 + segments;
        for (std::size_t i = 0; i < segments && at + 27 + i < bytes.size(); ++i)
            size += static_cast<unsigned char>(bytes[at + 27 + i]);
        bytes.replace(at + 14, 4, 4, '\0');
        // The checksum covers the serial number and so changes with it; blanking the serial alone
        // would leave the files different. Both replacements keep the length, so the page offsets
        // stay right.
        bytes.replace(at + 22, 4, 4, '\0');
        at += size;
    }
    return bytes;
}

std::string comparable_bytes(const fs::path& path)
{
    auto bytes = test::read_bytes(path);
    // The other formats of the suite are compared exactly as they lie on the disk.
    return path.extension() == ".ogg" ? without_ogg_serials(std::move(bytes)) : bytes;
}

struct bulk_render_identity : bulk_render, ::testing::WithParamInterface<std::string>
{
};

TEST_P(bulk_render_identity, versions_are_the_same_bytes_on_any_pool_and_buffer_size_and_alone)
{
    const std::string ext = GetParam();
    const piece p = varied_piece();
    const render_source source = std::chrono::duration<double>{6.0};
    constexpr std::uint64_t count = 3;
    struct config
    {
        unsigned threads;
        std::int64_t buffer_size;
    };
    // The first entry, one thread with a small buffer, is the reference that the other two are
    // compared with.
    const config configs[] = {{1, 256}, {4, 1000}, {4, 8192}};
    std::vector<std::vector<std::string>> renders;
    for (std::size_t c = 0; c < std::size(configs); ++c) {
        const auto name = fmt::format("c{}", c);
        host h{configs[c].threads};
        render(h, p, {count, stem(name), ext, source, output(16, configs[c].buffer_size)});
        EXPECT_EQ(h.finish().log.back(), "dismiss render::" + stem(name));
        std::vector<std::string> files;
        for (std::uint64_t v = 0; v < count; ++v)
            files.push_back(comparable_bytes(get_rendered_file_path(stem(name), ext, v, count)));
        renders.push_back(std::move(files));
    }
    EXPECT_EQ(renders[1], renders[0]);
    EXPECT_EQ(renders[2], renders[0]);
    // The versions differ from each other.
    std::set<std::string> distinct(renders[0].begin(), renders[0].end());
    // Without this the comparisons above would also hold for a renderer that wrote the same
    // version three times.
    EXPECT_EQ(distinct.size(), count);

    // Version 1 alone: the first output of the master engine, here too.
    host alone{4};
    // A count of 1 puts no number in the file name, and the buffer size differs once more. Equal
    // bytes show that the first version does not depend on how many follow it.
    render(alone, p, {1, stem("alone"), ext, source, output(16, 64)});
    alone.finish();
    EXPECT_EQ(comparable_bytes(file("alone" + ext)), renders[0][0]);

    // Another seed draws other versions (the encoders are covered above).
    if (ext != ".wav")
        return;
    host other{4};
    // The last value is the seed, where the renders above use the default of 7.
    render(other, p, {count, stem("seed"), ext, source, output(), 8});
    other.finish();
    std::vector<std::string> reseeded;
    for (std::uint64_t v = 0; v < count; ++v)
        reseeded.push_back(comparable_bytes(get_rendered_file_path(stem("seed"), ext, v, count)));
    EXPECT_NE(reseeded, renders[0]);
}

// The name of each case drops the leading dot, because GoogleTest allows only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(formats, bulk_render_identity,
                         ::testing::Values(".wav", ".flac", ".mp3", ".ogg"),
                         [](const auto& info) { return info.param.substr(1); });

TEST_F(bulk_render, a_duration_shorter_than_any_section_renders_an_empty_file_with_a_full_share)
{
    host h;
    // No section fits into 1.5 s, so there are no frames to measure progress by. The version still
    // reports its whole share before it ends, and a valid file with a header and no frames is
    // left.
    render(h, varied_piece(), {1, stem(), ".wav", std::chrono::duration<double>{1.5}});
    const std::vector<std::string> expected{
        "job 0.00000 Rendering " + stem() + "...",
        "job 1.00000 Rendering " + stem() + "...",
        "dismiss render::" + stem(),
    };
    EXPECT_EQ(h.finish().log, expected);
    const auto back = test::read_audio_file(file("song.wav"));
    EXPECT_EQ(back.channels, 2);
    EXPECT_EQ(back.frames(), 0);
}

TEST_F(bulk_render, a_time_selection_starts_at_its_start_and_lasts_as_long)
{
    // Level 0.1 in the first second, 0.3 after.
    piece p;
    // Section lengths and region starts count two to the second, region lengths are in seconds.
    // The second region starts at 2.0, which is 1 s, and lasts 3 s, up to the section's end at
    // 8.0, which is 4 s.
    p.section(1, 8.0, {{1, {make_region(1, 0.0, 1.0), make_region(2, 2.0, 3.0)}}})
        .audio(1, ramp_audio(rate, 0.1f, 0.0f, rate))
        .audio(2, ramp_audio(3 * rate, 0.3f, 0.0f, rate));
    const auto timeline = model::initial_timeline(util::random_engine{3}, p.a, sections({1}));
    model::time_selection sel;
    sel.start = model::time_pos::from_seconds(timeline.items, model::seconds{1.0});
    sel.end = model::time_pos::from_seconds(timeline.items, model::seconds{2.5});

    host h;
    render(h, p, {1, stem("whole"), ".wav", sections({1}), output(32)});
    // The selection is taken on the timeline it was measured on, from 1.0 s to 2.5 s, which makes
    // 1.5 s or 12000 frames.
    render(h, p, {1, stem("part"), ".wav", std::pair{timeline, model::selection{sel}}, output(32)});
    h.finish();
    const auto whole = test::read_audio_file(file("whole.wav"));
    const auto part = test::read_audio_file(file("part.wav"));
    ASSERT_EQ(whole.frames(), 4 * rate);
    ASSERT_EQ(part.frames(), 3 * rate / 2);
    const auto left = [](const test::audio_data& d, std::int64_t frame) {
        return d.samples[static_cast<std::size_t>(2 * frame)];
    };
    const float early = left(whole, rate / 2);
    const float late = left(whole, 3 * rate / 2);
    // The two levels must lie clearly apart, or a selection that wrongly began at 0 could pass the
    // checks below.
    ASSERT_GT(std::abs(late - early), 0.05f);
    EXPECT_NEAR(left(part, rate / 2), late, 1e-4f); // 1.5 s on the timeline
    EXPECT_NEAR(left(part, rate), left(whole, 2 * rate), 1e-4f);
}

TEST_F(bulk_render, solo_and_mute_are_honoured_and_premute_is_not)
{
    piece p{2};
    p.section(1, 4.0, {{1, {make_region(1, 0.0, 2.0)}}, {2, {make_region(2, 0.0, 2.0)}}})
        .audio(1, ramp_audio(2 * rate, 0.1f, 0.0f, rate))
        .audio(2, ramp_audio(2 * rate, 0.25f, 0.0f, rate));
    const auto with = [](std::vector<std::uint64_t> s, std::vector<std::uint64_t> m,
                         std::vector<std::uint64_t> pre) {
        model::playback_params params;
        // insert leaves the set as it is and returns a new one, hence the assignments.
        for (auto t : s)
            params.solo = params.solo.insert(tid(t));
        for (auto t : m)
            params.mute = params.mute.insert(tid(t));
        for (auto t : pre)
            params.premute = params.premute.insert(tid(t));
        return params;
    };
    const std::pair<const char*, model::playback_params> cases[] = {
        {"plain", {}},
        {"solo2", with({2}, {}, {})},
        {"mute1", with({}, {1}, {})},
        {"solo1", with({1}, {}, {})},
        {"mute2", with({}, {2}, {})},
        {"premute1", with({}, {}, {1})},
        {"premute12", with({}, {}, {1, 2})},
    };
    // The seven batches share one pool and one store, so the files are read after a single
    // finish().
    host h{4};
    for (const auto& [name, params] : cases) {
        job j{1, stem(name)};
        j.params = params;
        render(h, p, j);
    }
    h.finish();
    const auto bytes = [&](const char* name) {
        return test::read_bytes(file(std::string{name} + ".wav"));
    };
    // With two tracks, playing one alone is the same as muting the other. The inequalities further
    // down keep these from passing when solo and mute have no effect at all.
    EXPECT_EQ(bytes("solo2"), bytes("mute1"));
    EXPECT_EQ(bytes("solo1"), bytes("mute2"));
    EXPECT_NE(bytes("solo1"), bytes("solo2"));
    EXPECT_NE(bytes("plain"), bytes("solo1"));
    EXPECT_NE(bytes("plain"), bytes("solo2"));
    EXPECT_EQ(bytes("premute1"), bytes("plain"));
    EXPECT_EQ(bytes("premute12"), bytes("plain"));
}

// --- failures -----------------------------------------------------------------

TEST_F(bulk_render, a_version_that_cannot_be_created_fails_alone)
{
    // A directory at the path of version 2 makes opening that file fail, while versions 1 and 3
    // are not in its way.
    fs::create_directory(file("song_v2.wav"));
    host h;
    test::log_capture logs;
    render(h, one_section(1000), {3, stem()});
    const auto& log = h.finish().log;
    ASSERT_EQ(log.size(), 8u); // three starts, two ends of chunks, two done, one error
    // The error of version 2 does not show at once: version 3 is still to come, and the notice
    // waits for its end. The lines before the last are therefore all job lines.
    for (std::size_t i = 0; i + 1 < log.size(); ++i)
        EXPECT_EQ(log[i].rfind("job ", 0), 0u) << log[i];
    const auto path = stem() + "_v2.wav";
    EXPECT_EQ(log.back().rfind("notice Error while rendering file: (" + path +
                                   "): error while opening file '" + path + "': ",
                               0),
              0u)
        << log.back();
    EXPECT_TRUE(logs.contains("error error rendering file (" + path + "): "));
    // Clearing up after a failure must leave alone what stood at the path before, even an empty
    // directory, which a plain fs::remove would take.
    EXPECT_TRUE(fs::is_directory(file("song_v2.wav")));
    EXPECT_EQ(test::read_audio_file(file("song_v1.wav")).frames(), 1000);
    EXPECT_EQ(test::read_audio_file(file("song_v3.wav")).frames(), 1000);
}

// A full disk fails the version: not only the log hears of it.
TEST_F(bulk_render, a_write_error_fails_the_version)
{
    for (const std::string ext : {".wav", ".flac", ".ogg", ".mp3"}) {
        SCOPED_TRACE(ext);
        const auto name = "full" + ext;
        // On Linux /dev/full opens like a file and fails each write with "No space left on
        // device". A count of 1 makes the stem "full" render to this very path.
        fs::create_symlink("/dev/full", file(name));
        host h;
        render(h, one_section(3 * 65536), {1, stem("full"), ext});
        const auto& app = h.finish();
        ASSERT_FALSE(app.log.empty());
        const auto& last = app.log.back();
        EXPECT_EQ(
            last.rfind("notice Error while rendering file: (" + file(name).string() + "): ", 0), 0u)
            << last;
        EXPECT_NE(last.find("No space left on device"), std::string::npos) << last;
        // A dismiss would take the entry away as if the batch had succeeded.
        for (const auto& line : app.log)
            EXPECT_EQ(line.find("dismiss"), std::string::npos);
        ASSERT_EQ(app.messages.messages.size(), 1u);
        EXPECT_EQ(app.messages.messages[0].kind, model::message_notice);
    }
}

// A disk that fills up in the middle of a version: the failure is reported
// and no version keeps a file cut short.
TEST_F(bulk_render, a_version_the_disk_cannot_hold_leaves_no_file)
{
    const auto mnt = tmp / "mnt";
    fs::create_directory(mnt);
    // The body gives its verdict as text, empty when the checks hold, and the lines after the call
    // turn that into a result.
    auto report = test::run_in_mount_namespace([&]() -> std::string {
        test::mount_tmpfs(mnt, 64 * 1024);
        const auto out = (mnt / "song").string();
        // Noise, so that no coder makes it small: each version needs about
        // 1 MB, the disk holds 64 KB.
        const std::int64_t frames = 4 * 65536;
        // As WAV, 262144 frames of two 16-bit channels take 1 MiB, sixteen times what the disk
        // holds.
        std::vector<float> noise(static_cast<std::size_t>(frames));
        std::uint32_t x = 1;
        for (auto& v : noise) {
            x = x * 1664525u + 1013904223u;
            v = static_cast<float>(x >> 8) / static_cast<float>(1u << 24) - 0.5f;
        }
        piece p;
        p.section(1, 2.0 * static_cast<double>(frames) / rate,
                  {{1, {make_region(1, 0.0, static_cast<double>(frames) / rate)}}})
            .audio(1, audio::make_mono_buffer(persist::array<float>(noise.begin(), noise.end()),
                                              rate));
        // ALAC writes its last packet and its packet table as the file
        // closes.
        for (const std::string ext : {".wav", ".flac", ".caf"}) {
            host h;
            render(h, p, {2, out, ext});
            const auto& log = h.finish().log;
            if (log.empty() || log.back().rfind("notice Error while rendering file: (", 0) != 0)
                return ext + ": no failure reported, last: " + (log.empty() ? "" : log.back());
            if (log.back().find("No space left on device") == std::string::npos)
                return ext + ": " + log.back();
            // Returns at the first entry found, so it passes only on an empty mount. That also
            // means the next format starts with the whole disk free.
            for (const auto& entry : fs::directory_iterator(mnt))
                return ext + ": " + entry.path().filename().string() + " stays";
        }
        return {};
    });
    // Where the mount is refused, the test has shown nothing about rendering, so it is skipped and
    // not failed.
    if (report.refused)
        GTEST_SKIP() << report.text;
    EXPECT_EQ(report.text, "");
}

// --- counts -------------------------------------------------------------------

TEST_F(bulk_render, a_huge_count_holds_a_bounded_number_of_versions_in_the_pool)
{
    // Jobs wait here until run_one() is called, which lets the test count them between steps.
    test::queued_workers pool;
    host_store store{host_app{}, host_update, store::with_manual_event_loop{},
                     host_deps_of(pool)};
    const piece p = one_section(100);
    constexpr std::uint64_t count = 5'000'000;
    render_bulk(count, stem(), ".wav", store, p.a, p.cache, {}, sections({1}), output(), 7);
    EXPECT_EQ(pool.pending(), max_posted_versions);
    // Each version that ends posts the next one.
    for (int i = 0; i < 3; ++i) {
        // The version runs on this thread, ends and posts its successor, so one job leaves the
        // queue and one enters it. The number waiting stays at the bound until the count runs out.
        ASSERT_TRUE(pool.run_one());
        EXPECT_EQ(pool.pending(), max_posted_versions);
    }
    for (const auto* v : {"song_v0000001.wav", "song_v0000002.wav", "song_v0000003.wav"})
        EXPECT_EQ(test::read_audio_file(file(v)).frames(), 100) << v;
    // 3 / 5000000 shows as 0.00000 at five decimals; the text is formatted the same way here and
    // not written out.
    EXPECT_EQ(store.get().log.back(),
              fmt::format("job {:.5f} Rendering 5000000 versions of {}...", 3.0 / count, stem()));
}

// Past the bound versions are posted as others end, whichever job posts
// them: the same files as when one thread takes them in order.
TEST_F(bulk_render, versions_past_the_pool_bound_are_the_same_whoever_posts_them)
{
    const piece p = varied_piece();
    // Four more than are posted at the start, so the last four depend on other versions ending
    // first.
    constexpr std::uint64_t count = max_posted_versions + 4;
    std::vector<std::vector<std::string>> renders;
    for (const unsigned threads : {1u, 4u}) {
        const auto name = fmt::format("t{}", threads);
        host h{threads};
        render(h, p, {count, stem(name), ".wav", sections({3})});
        EXPECT_EQ(h.finish().log.back(), "dismiss render::" + stem(name));
        std::vector<std::string> files;
        for (std::uint64_t v = 0; v < count; ++v)
            files.push_back(test::read_bytes(get_rendered_file_path(stem(name), ".wav", v, count)));
        renders.push_back(std::move(files));
    }
    EXPECT_EQ(renders[1], renders[0]);
    // The later versions are drawn, not copies of one.
    const std::set<std::string> late(renders[0].begin() + max_posted_versions, renders[0].end());
    // At least two of the last four differ, which a version repeated from the bound on would not
    // give.
    EXPECT_GT(late.size(), 1u);
}

// Cancels through the message list, as the user does, when the first chunk
// is reported.
struct cancel_on_first_chunk
{
    host& h;
    store::connection watch;

    // The callback keeps this, so the object must stay where it was made. Tests declare it after
    // the host it refers to and before render(), so that it sees the first report.
    explicit cancel_on_first_chunk(host& hh) : h{hh}
    {
        watch = h.store[&host_app::messages].watch([this](const model::messenger& m) {
            // The start message has progress 0 and is let through; the first report above it sets
            // off the cancel.
            if (!m.messages.empty() && m.messages[0].kind == model::message_job &&
                m.messages[0].progress > 0.0f && !fired) {
                // Set before the dispatch, because the cancel changes the message list itself and
                // may bring the callback back in before dispatch returns.
                fired = true;
                h.store.dispatch(model::cancel_at_index_action{0});
            }
        });
    }
    bool fired = false;
};

TEST_F(bulk_render, a_cancel_stops_the_running_version_and_spares_the_queued_ones)
{
    // Files already standing where the queued versions would go. Opening them for writing would
    // empty them, so their old contents show that a cancelled version does not get that far.
    for (const auto* v : {"song_v2.wav", "song_v3.wav"})
        test::write_bytes(file(v), "an earlier render");
    host h;
    cancel_on_first_chunk canceller{h};
    test::log_capture logs;
    render(h, one_section(3 * 65536), {3, stem()});
    // One of three steps in one of three versions gives 1 / 9 = 0.11111. The single thread makes
    // sure that versions 2 and 3 are still queued when the cancel comes.
    const std::vector<std::string> expected{
        "job 0.00000 Rendering 3 versions of " + stem() + "...",
        "job 0.11111 Rendering 3 versions of " + stem() + "...",
        "cancel 0",
        "notice Rendering " + stem() + " is cancelled",
    };
    EXPECT_EQ(h.finish().log, expected);
    // The running version stopped after its first chunk and closed its file.
    EXPECT_EQ(test::read_audio_file(file("song_v1.wav")).frames(), 65536);
    for (const auto* v : {"song_v2.wav", "song_v3.wav"}) {
        EXPECT_EQ(test::read_bytes(file(v)), "an earlier render");
        EXPECT_TRUE(logs.contains("info cancelled rendering file (" + file(v).string() + ")"));
    }
    EXPECT_TRUE(logs.contains("info cancelled rendering file (" + stem() + "_v1.wav)"));
}

TEST_F(bulk_render, a_running_version_of_one_chunk_is_not_stopped)
{
    host h;
    cancel_on_first_chunk canceller{h};
    render(h, one_section(65536), {1, stem()});
    // The cancel arrives with the report of the only step, when nothing is left to stop. The
    // version ends as done, so the entry is dismissed and no cancel notice is posted.
    const std::vector<std::string> expected{
        "job 0.00000 Rendering " + stem() + "...",
        "job 1.00000 Rendering " + stem() + "...",
        "cancel 0",
        "dismiss render::" + stem(),
    };
    EXPECT_EQ(h.finish().log, expected);
    EXPECT_EQ(test::read_audio_file(file("song.wav")).frames(), 65536);
}

} // namespace
} // namespace osr::playback
