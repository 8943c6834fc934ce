// Settings, buffers and files a hostile host or document can hand the audio
// side, each with the clear error it must get and nothing crashed or lost.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sndfile.h>

#include "osr/audio/audio_file.hpp"
#include "osr/audio/engine.hpp"
#include "osr/audio/file_io.hpp"
#include "osr/audio/portaudio_api.hpp"
#include "osr/audio/processor.hpp"
#include "osr/audio/realtime_io.hpp"
#include "osr/store/state.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_io.hpp"

namespace osr::audio {
namespace {

// A baseline that each case starts from and then changes in only the fields it is about, so a
// refusal can be traced to that change. With in_channels at 0 no recording rings are needed, and
// only the cases that set inputs reach the bound on them.
settings usable()
{
    settings s;
    s.device = "out.wav";
    s.buffer_size = 64;
    s.sample_rate = 48000;
    s.in_channels = 0;
    return s;
}

// Every PortAudio call counted; none may happen for settings that are refused.
class counting_portaudio final : public detail::portaudio_api
{
public:
    // Counts the overrides below except initialize and terminate, so a count of 0 means that no
    // device was looked up, no format probed and no stream opened.
    int calls = 0;

    PaError initialize() override { return paNoError; }
    PaError terminate() override { return paNoError; }
    // The comma operator raises the count first and then yields the value after it, here 0
    // devices. The overrides below use the same form.
    PaDeviceIndex device_count() override { return ++calls, 0; }
    const PaDeviceInfo* device_info(PaDeviceIndex) override { return ++calls, nullptr; }
    PaDeviceIndex default_output_device() override { return ++calls, paNoDevice; }
    PaDeviceIndex default_input_device() override { return ++calls, paNoDevice; }
    const PaHostApiInfo* default_host_api_info() override { return ++calls, nullptr; }
    PaError is_format_supported(const PaStreamParameters*, const PaStreamParameters*,
                                double) override
    {
        return ++calls, paInvalidDevice;
    }
    PaError open_stream(PaStream**, const PaStreamParameters*, const PaStreamParameters*, double,
                        unsigned long, PaStreamFlags, PaStreamCallback*, void*) override
    {
        return ++calls, paInvalidDevice;
    }
    PaError start_stream(PaStream*) override { return ++calls, paNoError; }
    PaError stop_stream(PaStream*) override { return ++calls, paNoError; }
    PaError close_stream(PaStream*) override { return ++calls, paNoError; }
    PaError is_stream_active(PaStream*) override { return ++calls, 0; }
    const PaStreamInfo* stream_info(PaStream*) override { return ++calls, nullptr; }
    const char* error_text(PaError) override { return ++calls, "fake"; }
};

// Each case goes through the engine first and then straight to the back-ends, because a back-end
// can also be started without an engine and must then refuse by itself. A back-end that relied on
// the engine's check would pass the first part and fail the second.
TEST(hostile_inputs, stream_settings_out_of_bounds_are_refused_by_every_back_end)
{
    struct settings_case
    {
        const char* name;
        void (*change)(settings&);
        // A part of the message that names the setting and the refused value. It is searched for
        // anywhere in the text, while the prefix shared by the cases is checked separately.
        const char* text;
    };
    const settings_case cases[] = {
        {"block of 0 frames", [](settings& s) { s.buffer_size = 0; }, "buffer_size 0"},
        {"negative block", [](settings& s) { s.buffer_size = -1; }, "buffer_size -1"},
        {"block of 2^40 frames", [](settings& s) { s.buffer_size = std::int64_t{1} << 40; },
         "buffer_size 1099511627776"},
        {"rate 0", [](settings& s) { s.sample_rate = 0; }, "sample_rate 0"},
        {"negative rate", [](settings& s) { s.sample_rate = -44100; }, "sample_rate -44100"},
        {"rate of 10^9", [](settings& s) { s.sample_rate = 1000000000; }, "sample_rate 1000000000"},
        {"negative channels", [](settings& s) { s.channels = -2; }, "channels -2"},
        {"2^20 channels", [](settings& s) { s.channels = 1 << 20; }, "channels 1048576"},
        {"one channel past the most", [](settings& s) { s.channels = max_stream_channels + 1; },
         "channels 1025"},
        {"2^20 input channels", [](settings& s) { s.in_channels = 1 << 20; },
         "in_channels 1048576"},
        {"wide and long block",
         [](settings& s) {
             // Each value is accepted alone: 1024 is the largest channel count, as the case of
             // 1025 shows, and the next test admits 1 << 20 frames. Only their product, 2^30
             // samples a block, is too much, so this reaches the check on the two together.
             s.channels = 1024;
             s.buffer_size = 1 << 20;
         },
         "1024 channels of 1048576 frames"},
        {"256 inputs of 65536 frames, 16 GiB of recording rings",
         [](settings& s) {
             // One block is 256 x 65536 = 2^24 samples. The expected 4294967296 is 2^32, which
             // makes 256 recorded blocks, and at 4 bytes a float that is the 16 GiB of the name.
             s.in_channels = 256;
             s.buffer_size = 65536;
         },
         "256 input channels of 65536 frames need recording rings of 4294967296 samples"},
        {"one frame past the rings' bound",
         [](settings& s) {
             // The size is derived from the constants, but the expected text has 65537 written
             // out. A change to either constant that moves the bound must therefore change the
             // text as well.
             s.in_channels = 4;
             s.buffer_size = max_recording_ring_samples / recorded_blocks / 4 + 1;
         },
         "4 input channels of 65537 frames"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings s = usable();
        c.change(s);
        // Fails when start returns normally. Only std::invalid_argument is caught, so an exception
        // of another type leaves the lambda and fails the test too.
        auto expect_refused = [&](auto&& start) {
            try {
                start();
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string{e.what()}.find("invalid audio settings: "),
                          std::string::npos);
                EXPECT_NE(std::string{e.what()}.find(c.text), std::string::npos) << e.what();
            }
        };

        // Through the engine, before any back-end sees them.
        test::scripted_io io;
        store::state<settings, store::automatic_tag> requested{s};
        // The error callback ignores what it gets: at a first start the refusal has to arrive as
        // an exception from start, unlike the failed restart tested further down, which is
        // reported through the callback.
        engine e{io, requested, [](error_type, const std::string&) {}};
        expect_refused([&] { e.start(); });
        EXPECT_EQ(io.starts, 0);
        EXPECT_FALSE(e.running());
        EXPECT_THROW(e.step(64), std::runtime_error); // still stopped

        // Each back-end of the library on its own.
        counting_portaudio pa;
        realtime_io device{pa};
        expect_refused([&] {
            device.start(
                s, [](settings) {}, [](frames_t, float**, float**) {},
                [](error_type, const std::string&) {});
        });
        // The check has to come before the first look at the device table, not merely before the
        // stream is opened.
        EXPECT_EQ(pa.calls, 0);
        // Cases with a channel count or block size below 1 end here. "negative block" stops, for
        // example, while "rate 0" and the cases with too many inputs go on to the file and memory
        // back-ends.
        if (s.channels >= 1 && s.buffer_size >= 1) {
            test::temp_dir dir;
            // Points the device into the temporary directory, so that a file created by mistake
            // would lie exactly where the existence check below looks for it.
            s.device = (dir.path() / "out.wav").string();
            offline_io file;
            expect_refused([&] {
                file.start(
                    s, [](settings) {}, [](frames_t, float**, float**) {},
                    [](error_type, const std::string&) {});
            });
            // The refusal has to precede the creation of the output file, or a bad setting would
            // leave an empty file or overwrite an earlier one.
            EXPECT_FALSE(std::filesystem::exists(s.device));
            std::string bytes;
            virtual_io memory{virtual_io::memory_sink(bytes)};
            expect_refused([&] {
                memory.start(
                    s, [](settings) {}, [](frames_t, float**, float**) {},
                    [](error_type, const std::string&) {});
            });
        }
    }
}

// Most cases come in pairs, the largest block that fits and one frame more, so an off-by-one in
// the comparison or a rounding slip in the division shows up on one side or the other.
TEST(hostile_inputs, the_recording_rings_bound_admits_its_own_size)
{
    struct ring_case
    {
        std::int32_t in_channels;
        std::int64_t buffer_size;
        bool usable;
    };
    // The samples one recorded block may hold over its input channels together, and so the longest
    // block for a single input. Four inputs get a quarter of it, 65536 frames, which is why the
    // test above is refused at 65537.
    const std::int64_t frames = max_recording_ring_samples / recorded_blocks;
    const ring_case cases[] = {
        {2, 256, true},           {2, 65536, true},
        {1, frames, true},        {1, frames + 1, false},
        {4, frames / 4, true},    {4, frames / 4 + 1, false},
        {256, frames / 256, true}, {256, frames / 256 + 1, false},
        {0, 1 << 20, true},       {-1, 1 << 20, true}, // no input: no rings
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.in_channels << " x " << c.buffer_size);
        settings s = usable();
        s.in_channels = c.in_channels;
        s.buffer_size = c.buffer_size;
        // The predicate and the throwing check are tested on the same settings because they have
        // to agree: callers may use either one.
        EXPECT_EQ(valid_stream_settings(s), c.usable);
        if (c.usable)
            EXPECT_NO_THROW(check_stream_settings(s));
        else
            EXPECT_THROW(check_stream_settings(s), std::invalid_argument);
    }
}

// Opens 64-frame blocks but reports a block size of 0, as a device left to
// choose its own size would.
class misreporting_io final : public io_interface
{
public:
    class handle final : public handle_impl
    {
    public:
        handle(process_fn process) : process_{std::move(process)} {}
        bool running() const override { return true; }
        void close() override {}
        // Ignores the reported size and hands over blocks of 64 until the request is covered:
        // step(256) makes four calls, and a count that is no multiple of 64 is rounded up to whole
        // blocks. The input pointer is null, as for a stream without inputs.
        void step(frames_t frames) override
        {
            float* out[2] = {left.data(), right.data()};
            for (std::int64_t done = 0; done < frames.value; done += 64)
                process_(64, out, nullptr);
        }
        std::vector<float> left = std::vector<float>(64, 7.0f);
        std::vector<float> right = std::vector<float>(64, 7.0f);

    private:
        process_fn process_;
    };

    std::unique_ptr<handle_impl> start(settings s, prepare_fn prepare, process_fn process,
                                       error_fn) override
    {
        // Changes only this function's own copy. The engine learns of a block size of 0 through
        // prepare, although 64 was requested and the handle will deliver 64.
        s.buffer_size = 0;
        // Prepare has to run before the handle exists, since the engine sizes itself from these
        // settings and the handle's blocks come afterwards.
        prepare(s);
        return std::make_unique<handle>(std::move(process));
    }
    bool is_realtime() const override { return false; }
};

// A source writing a whole block, as every player state does.
struct filler
{
};
// Trusts ctx.frames and writes that many samples to each output channel, so a context larger than
// the memory behind it would be overrun. That is what makes it a useful source for the test below.
bool process(const std::shared_ptr<filler>&, const context& ctx)
{
    for (int c = 0; c < ctx.channels; ++c)
        std::fill_n(ctx.output[c], ctx.frames.value, 0.5f);
    return true;
}
void prepare(const std::shared_ptr<filler>&, const settings&)
{
}
struct filler_processor final : processor<filler, committer>
{
    using processor::processor;
    void commit() override {}
};

TEST(hostile_inputs, a_back_end_that_reports_unusable_sizes_gets_no_blocks)
{
    misreporting_io io;
    // The requested settings are valid, so the one error expected below can come only from the
    // size the back-end reports.
    store::state<settings, store::automatic_tag> requested{usable()};
    std::vector<std::pair<error_type, std::string>> errors;
    engine e{io, requested,
             [&](error_type t, const std::string& text) { errors.emplace_back(t, text); }};
    filler_processor source{e};
    test::log_capture log;
    // Returns normally: a bad report from the back-end goes to the error callback and the log,
    // whereas bad requested settings make start throw.
    e.start();
    e.step(256); // would write the source's blocks past a scratch block of 0 frames
    // An ASSERT because the next line indexes the vector. Four blocks were stepped, and still a
    // single report may be there.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, error_type::config);
    EXPECT_TRUE(log.contains("audio back-end reported unusable settings"));
}

// Covers two ways for a restart to fail: the back-end throws on a good size of 128, or the size of
// 0 is refused although the back-end would start. In both the exception must stay inside the
// engine's watcher, or set would throw and watchers after it would be skipped.
TEST(hostile_inputs, a_failed_restart_is_reported_and_later_watchers_still_run)
{
    struct restart_case
    {
        const char* name;
        bool back_end_throws;
        std::int64_t buffer_size;
        error_type type;
        const char* text;
    };
    const restart_case cases[] = {
        {"back-end fails", true, 128, error_type::system, "scripted start failure"},
        {"settings out of bounds", false, 0, error_type::config, "invalid audio settings: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::scripted_io io;
        store::state<settings, store::automatic_tag> requested{usable()};
        std::vector<std::pair<error_type, std::string>> errors;
        engine e{io, requested,
                 [&](error_type t, const std::string& text) { errors.emplace_back(t, text); }};
        e.start();
        int later = 0;
        // Registered after the engine was built and started, so it stands behind the engine's own
        // watcher and shows that notification goes on past the failure.
        auto watch = store::reader<settings>{requested}.watch([&](const settings&) { ++later; });
        // Set only now, because the first start above has to succeed for there to be a restart
        // that can fail.
        io.throw_on_start = c.back_end_throws;
        settings s = usable();
        s.buffer_size = c.buffer_size;
        test::log_capture log;
        EXPECT_NO_THROW(requested.set(s));
        EXPECT_EQ(later, 1);
        // The vector has collected since the first start, so this also requires that the
        // successful start reported nothing.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].first, c.type);
        EXPECT_NE(errors[0].second.find(c.text), std::string::npos) << errors[0].second;
        EXPECT_TRUE(log.contains("error audio engine restart: "));
        EXPECT_FALSE(e.running());
        // Stopped, it ignores further changes until the host starts it.
        io.throw_on_start = false;
        // A valid size with a back-end that works again. Nothing but the engine's being stopped
        // can keep it from running here, and the explicit start below then succeeds.
        s.buffer_size = 256;
        requested.set(s);
        EXPECT_FALSE(e.running());
        e.start();
        EXPECT_TRUE(e.running());
    }
}

// Builds the two channels independently, so their lengths may differ or be 0. The opposite signs
// keep left and right apart.
stereo_buffer stereo(std::size_t left, std::size_t right)
{
    std::vector<float> l(left, 0.25f), r(right, -0.25f);
    return {{persist::array<float>(l.begin(), l.end()), 44100},
            {persist::array<float>(r.begin(), r.end()), 44100}};
}

TEST(hostile_inputs, saving_channels_of_unequal_length_is_refused)
{
    settings wav;
    wav.device = ".wav";
    wav.sample_rate = 0;
    // Takes the longer channel on either side, and an empty one, so a check that looks in one
    // direction only would let a case through.
    for (auto [l, r] : {std::pair{1000u, 10u}, {10u, 1000u}, {0u, 4096u}}) {
        SCOPED_TRACE(std::to_string(l) + " and " + std::to_string(r));
        try {
            save_file_content(stereo(l, r), wav);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()},
                      "cannot write audio whose channels differ in length (" + std::to_string(l) +
                          " and " + std::to_string(r) + " frames)");
        }
    }
    // The counterpart: the same settings with equal lengths give content, so the refusals above
    // come from the lengths and not from the device or the rate of 0.
    EXPECT_FALSE(save_file_content(stereo(1000, 1000), wav).empty());
}

// Restores the process-wide limit however the test ends.
struct limit_scope
{
    // The destructor sets the default, not the value found on entry, so these scopes must not be
    // nested.
    explicit limit_scope(std::uint64_t bytes) { set_decode_limit(bytes); }
    ~limit_scope() { set_decode_limit(default_decode_limit); }
};

TEST(hostile_inputs, decoding_past_the_limit_stops_with_a_clear_error)
{
    // The expected errors depend on the limit in force, so this first makes sure that no earlier
    // test in the process left another one behind.
    EXPECT_EQ(decode_limit(), default_decode_limit);
    test::temp_dir dir;
    // One second of near silence: 44,100 frames, 176,400 bytes of samples a
    // channel.
    const auto mono = dir.path() / "mono.flac";
    const auto stereo_file = dir.path() / "stereo.flac";
    const auto unknown = dir.path() / "unknown_length.flac";
    test::write_audio_file(mono, test::make_sine(440.0, 1.0, 44100, 1, 0.001f),
                           SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    test::write_audio_file(stereo_file, test::make_sine(440.0, 1.0, 44100, 2, 0.001f),
                           SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    // A stream header may leave the length unknown: total samples 0.
    auto bytes = test::read_bytes(mono);
    // FLAC keeps the sample count in 36 bits: the low four of byte 21 and the whole of bytes 22 to
    // 25. The mask 0xf0 keeps the high four bits of byte 21, which belong to the sample size and
    // must survive for the file to decode.
    bytes[21] = static_cast<char>(bytes[21] & 0xf0);
    for (int i = 22; i < 26; ++i)
        bytes[static_cast<std::size_t>(i)] = 0;
    test::write_bytes(unknown, bytes);

    struct decode_case
    {
        const char* name;
        std::filesystem::path file;
        std::uint64_t limit;
        // Only the middle of the message. The file name before it and " bytes of samples" after it
        // are added where the text is compared.
        const char* error; // none: decodes
    };
    // The limit is inclusive and counts decoded floats: 44100 x 4 = 176400 bytes pass and 176399
    // do not, while two channels need 352800. With a known length the header alone decides; with
    // an unknown one the decoder has to notice while reading, hence the other wording.
    const decode_case cases[] = {
        {"mono at the limit", mono, 176400, nullptr},
        {"mono a byte over", mono, 176399,
         "its header claims more than the decode limit of 176399"},
        {"stereo counts both channels", stereo_file, 176400 * 2 - 1,
         "its header claims more than the decode limit of 352799"},
        {"stereo at the limit", stereo_file, 176400 * 2, nullptr},
        {"unknown length at the limit", unknown, 176400, nullptr},
        {"unknown length outgrows it", unknown, 100000,
         "the stream outgrows its header and holds more than the decode limit of 100000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        limit_scope limit{c.limit};
        // Runs each case from a path and from bytes in memory. Both must apply the same limit, and
        // only the name in the message differs.
        for (bool from_memory : {false, true}) {
            const std::string name = from_memory ? "<content>" : c.file.string();
            try {
                const auto b = from_memory ? load_file_from_content(test::read_bytes(c.file))
                                           : load_file(c.file.string());
                EXPECT_EQ(c.error, nullptr) << "accepted";
                // Holds for the file of unknown length too, so the frame count has to come from
                // what was decoded and not from the header's 0.
                EXPECT_EQ(b.frames().value, 44100);
            } catch (const std::runtime_error& e) {
                // Has to be an ASSERT: the comparison below appends c.error to a string, which
                // must not happen with a null pointer. Leaving the test here still runs
                // limit_scope's destructor.
                ASSERT_NE(c.error, nullptr) << e.what();
                EXPECT_EQ(std::string{e.what()}, "error while loading file '" + name +
                                                     "': " + c.error + " bytes of samples");
            }
        }
    }
}

} // namespace
} // namespace osr::audio
