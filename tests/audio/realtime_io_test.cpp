/*
 * Runs the real-time back-end against a fake PortAudio made from a table of devices, and once
 * against the real library on ALSA's null device. The fixture builds a fake, an engine and a
 * source, starts the engine, and the tests then compare what the fake was asked to open with the
 * settings, error reports and log lines that came out. No audio thread runs behind the fake: a
 * block is processed only when a test calls run_callback, after a commit where the source has to
 * take part. Changes to the fake must be placed in customise before open, because opening already
 * starts the engine.
 */
#include "osr/audio/realtime_io.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "osr/audio/engine.hpp"
#include "osr/audio/portaudio_api.hpp"
#include "osr/audio/processor.hpp"
#include "osr/store/state.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_io.hpp"
#include "tests/support/temp_dir.hpp"

namespace osr::audio {
namespace {

struct fake_device
{
    std::string name;
    int inputs = 0;
    int outputs = 0;
    // The rates a device offers unless its table entry lists others. An explicit empty list makes
    // a device that supports no rate at all.
    std::vector<int> rates{44100, 48000};
};

// PortAudio over a table of devices. A format is supported when every device
// of the stream offers the rate and the channels.
class fake_portaudio final : public detail::portaudio_api
{
public:
    explicit fake_portaudio(std::vector<fake_device> table) : devices{std::move(table)}
    {
        for (const auto& d : devices) {
            PaDeviceInfo info{};
            // Points into the string held by devices, so the loop has to run over references, and
            // devices must not be changed once the constructor is done.
            info.name = d.name.c_str();
            info.maxInputChannels = d.inputs;
            info.maxOutputChannels = d.outputs;
            // Input and output latencies differ, so a test can tell which one was passed on when
            // the stream was opened.
            info.defaultLowInputLatency = 0.005;
            info.defaultLowOutputLatency = 0.01;
            infos.push_back(info);
        }
    }

    PaError initialize() override { return paNoError; }
    PaError terminate() override { return paNoError; }
    PaDeviceIndex device_count() override
    {
        // Follows PortAudio's convention that a negative count is an error code.
        return count_error ? paNotInitialized : static_cast<PaDeviceIndex>(infos.size());
    }
    const PaDeviceInfo* device_info(PaDeviceIndex i) override
    {
        // Null for an index outside the table, which includes the negative paNoDevice.
        return i >= 0 && i < static_cast<PaDeviceIndex>(infos.size())
                   ? &infos[static_cast<std::size_t>(i)]
                   : nullptr;
    }
    PaDeviceIndex default_output_device() override { return default_output; }
    PaDeviceIndex default_input_device() override { return default_input; }
    const PaHostApiInfo* default_host_api_info() override { return &host; }

    PaError is_format_supported(const PaStreamParameters* in, const PaStreamParameters* out,
                                double rate) override
    {
        // An absent direction fits trivially, so a stream with output only is judged by its
        // output. Too many channels and a missing rate both end in paInvalidSampleRate. The device
        // index is used without a range check and has to come from the table.
        auto fits = [&](const PaStreamParameters* p, bool output) {
            if (!p)
                return true;
            const auto& d = devices[static_cast<std::size_t>(p->device)];
            int max = output ? d.outputs : d.inputs;
            return p->channelCount <= max && std::find(d.rates.begin(), d.rates.end(),
                                                       static_cast<int>(rate)) != d.rates.end();
        };
        return fits(in, false) && fits(out, true) ? paFormatIsSupported : paInvalidSampleRate;
    }

    PaError open_stream(PaStream** stream, const PaStreamParameters* in,
                        const PaStreamParameters* out, double rate, unsigned long frames,
                        PaStreamFlags, PaStreamCallback* cb, void* user) override
    {
        // A scripted failure returns before anything is recorded, so the fields below still show
        // that no stream was opened.
        if (open_result != paNoError)
            return open_result;
        // Copies the parameters, so that tests can read them after the call has returned. An empty
        // opened_in stands for a stream without input.
        opened_in = in ? std::optional<PaStreamParameters>{*in} : std::nullopt;
        opened_out = *out;
        info.sampleRate = rate;
        // An odd value on purpose: at 48000 Hz it makes 484.8 frames, which the settings must
        // report as 485, so a conversion that cuts off the fraction is noticed.
        info.inputLatency = in ? 0.0101 : 0;
        block = frames;
        callback = cb;
        user_data = user;
        *stream = this;
        return paNoError;
    }
    PaError start_stream(PaStream*) override
    {
        // A failed start leaves the stream open but inactive, and the back-end still has to close
        // it.
        active = start_result == paNoError;
        return start_result;
    }
    PaError stop_stream(PaStream*) override
    {
        active = false;
        return paNoError;
    }
    PaError close_stream(PaStream*) override
    {
        // A count and not a flag, so that closing a stream twice would show as 2.
        ++closed;
        callback = nullptr;
        return paNoError;
    }
    PaError is_stream_active(PaStream*) override { return active ? 1 : 0; }
    const PaStreamInfo* stream_info(PaStream*) override { return &info; }
    const char* error_text(PaError) override { return "fake failure"; }

    // One callback as PortAudio's thread makes it, inside a real-time scope.
    void run_callback(PaStreamCallbackFlags flags = 0)
    {
        // Needs an open stream, since close_stream clears the callback. The channel counts are
        // those the stream was opened with, not those that were requested.
        int outs = opened_out.channelCount;
        int ins = opened_in ? opened_in->channelCount : 0;
        // Output starts at -1, so a sample the engine leaves unwritten stands out both from
        // silence and from the probe's 0.125.
        out_data.assign(static_cast<std::size_t>(outs), std::vector<float>(block, -1.f));
        in_data.assign(static_cast<std::size_t>(ins), std::vector<float>(block, 0.5f));
        std::vector<float*> out_ptrs, in_ptrs;
        for (auto& d : out_data)
            out_ptrs.push_back(d.data());
        for (auto& d : in_data)
            in_ptrs.push_back(d.data());
        // Opened only after the vectors are filled, because they allocate; the scope covers
        // nothing but the callback.
        test::realtime_scope rt;
        // PortAudio passes a null input for a stream that only plays, and the engine has to cope
        // with that. The time info is null as well, so the callback may not read it.
        callback(ins ? in_ptrs.data() : nullptr, out_ptrs.data(), block, nullptr, flags, user_data);
    }

    std::vector<fake_device> devices;
    std::vector<PaDeviceInfo> infos;
    PaHostApiInfo host{1, paALSA, "ALSA", 0, 0, 0};
    PaDeviceIndex default_output = 0;
    PaDeviceIndex default_input = 0;
    bool count_error = false;
    PaError open_result = paNoError;
    PaError start_result = paNoError;

    std::optional<PaStreamParameters> opened_in;
    PaStreamParameters opened_out{};
    PaStreamInfo info{};
    unsigned long block = 0;
    PaStreamCallback* callback = nullptr;
    void* user_data = nullptr;
    bool active = false;
    int closed = 0;
    std::vector<std::vector<float>> out_data, in_data;
};

// Reads the context it is given and writes a constant.
struct probe_state
{
    // Atomic because the smoke test polls it while PortAudio's own thread counts. The two plain
    // fields below are read only after a callback made on the test's own thread.
    std::atomic<int> blocks{0};
    // Starts at -1 so that the 0 of a stream without inputs can be told from a probe that never
    // ran.
    int in_channels = -1;
    bool input = false;
};

// Records what the context says about the input and then fills the whole block, so a test can look
// at the last sample to see that the full length was written.
bool process(const std::shared_ptr<probe_state>& s, const context& ctx)
{
    ++s->blocks;
    s->in_channels = ctx.in_channels;
    s->input = ctx.input != nullptr;
    for (int c = 0; c < ctx.channels; ++c)
        for (std::int64_t i = 0; i < ctx.frames.value; ++i)
            ctx.output[c][i] = 0.125f;
    return true;
}

void prepare(const std::shared_ptr<probe_state>&, const settings&)
{
}

struct probe final : processor<probe_state>
{
    using processor::processor;
};

// Output only and 44100 Hz unless told otherwise. The channel count stays at the default of
// settings, and the block of 256 frames is what makes 255 the last sample index.
settings request(std::string device = "", int rate = 44100, int in_channels = 0)
{
    settings s;
    s.device = std::move(device);
    s.sample_rate = rate;
    s.in_channels = in_channels;
    s.buffer_size = 256;
    return s;
}

struct realtime_io_test : ::testing::Test
{
    using report = std::pair<error_type, std::string>;

    void open(std::vector<fake_device> table, settings s)
    {
        // Takes down what an earlier open built before its fake is replaced, since the back-end
        // holds on to that fake. On the first call there is nothing to release.
        close();
        pa = std::make_unique<fake_portaudio>(std::move(table));
        // Runs before the back-end and the engine exist, so they see the changed fake from their
        // first call on.
        customise(*pa);
        requested = std::make_unique<store::state<settings, store::automatic_tag>>(s);
        io = std::make_unique<realtime_io>(*pa);
        e = std::make_unique<engine>(*io, *requested, [this](error_type t, const std::string& x) {
            errors.emplace_back(t, x);
        });
        source = std::make_unique<probe>(*e);
        // Comes last, with the source in place. If it throws, the objects stay built, so a test
        // can still question the engine, and TearDown releases them.
        e->start();
    }

    // Stays in force for later opens in the same test until it is assigned again.
    std::function<void(fake_portaudio&)> customise = [](fake_portaudio&) {};
    std::unique_ptr<fake_portaudio> pa;
    std::unique_ptr<store::state<settings, store::automatic_tag>> requested;
    std::unique_ptr<realtime_io> io;
    // Not emptied by open, so a test that opens twice has to clear it between the two.
    std::vector<report> errors;
    std::unique_ptr<engine> e;
    std::unique_ptr<probe> source;
    test::log_capture log;

    // Goes from user to used: the source needs the engine, and the engine needs the back-end. The
    // fake is kept, so its records can still be read afterwards.
    void close()
    {
        source.reset();
        e.reset();
        io.reset();
    }
    void TearDown() override { close(); }
};

TEST_F(realtime_io_test, an_unknown_device_name_opens_the_default_output)
{
    // The default is index 1, so the test fails if the first device is simply taken.
    customise = [](fake_portaudio& p) { p.default_output = 1; };
    open({{"mic", 2, 0}, {"speakers", 0, 2}, {"hdmi", 0, 8}}, request("gone"));
    EXPECT_EQ(pa->opened_out.device, 1);
    EXPECT_EQ(e->current_settings().device, "speakers");
    EXPECT_TRUE(e->running());
    // Exactly one report: a successful start withdraws earlier errors with an empty "clear", and
    // falling back to the default device is not an error.
    EXPECT_EQ(errors, (std::vector<report>{{error_type::clear, ""}}));
    EXPECT_TRUE(
        log.contains("info starting audio engine with settings: {\n    \"device\": \"gone\""));
    EXPECT_TRUE(
        log.contains("info started audio engine with settings: {\n    \"device\": \"speakers\""));
    EXPECT_TRUE(log.contains("info using sound api: ALSA"));
}

TEST_F(realtime_io_test, a_named_device_is_found_by_its_exact_name)
{
    open({{"speakers", 0, 2}, {"hdmi", 0, 8}}, request("hdmi"));
    EXPECT_EQ(pa->opened_out.device, 1);
    // The device has 8 outputs, yet the stream is opened with the 2 channels of the settings: the
    // device's count is an upper bound and not the choice.
    EXPECT_EQ(pa->opened_out.channelCount, 2);
    EXPECT_EQ(pa->opened_out.sampleFormat, paFloat32 | paNonInterleaved);
    EXPECT_DOUBLE_EQ(pa->opened_out.suggestedLatency, 0.01);
    EXPECT_EQ(pa->block, 256u);
}

TEST_F(realtime_io_test, alsa_default_devices_count_as_stereo)
{
    // ALSA's "default" claims 32 channels here, and 8 are requested. Under ALSA the claim is not
    // believed and the stream gets 2; the same table under JACK gives the full 8, so the rule
    // depends on the host API as well as on the name.
    auto s = request("default");
    s.channels = 8;
    open({{"default", 32, 32}}, s);
    EXPECT_EQ(pa->opened_out.channelCount, 2);
    EXPECT_EQ(e->current_settings().channels, 2);

    customise = [](fake_portaudio& p) { p.host.type = paJACK; };
    open({{"default", 32, 32}}, s);
    EXPECT_EQ(pa->opened_out.channelCount, 8);
}

TEST_F(realtime_io_test, an_unsupported_rate_falls_back_below_then_above)
{
    // 48000 is much nearer to 44100 than 22050 is, but lower rates are tried first. Only when none
    // of them is supported, as in the second table, does the search go up, and it stops there at
    // 48000 before 96000.
    open({{"out", 0, 2, {22050, 48000}}}, request("", 44100));
    EXPECT_EQ(pa->info.sampleRate, 22050);
    EXPECT_EQ(e->current_settings().sample_rate, 22050);
    ASSERT_EQ(errors.size(), 1u); // no clear after a changed rate
    EXPECT_EQ(errors[0],
              (report{error_type::config,
                      "Sample rate 44100 not supported by your audio hardware, using 22050 "
                      "instead. You can choose a different sample rate in the settings."}));

    errors.clear();
    open({{"out", 0, 2, {48000, 96000}}}, request("", 44100));
    EXPECT_EQ(pa->info.sampleRate, 48000);
}

TEST_F(realtime_io_test, output_only_streams_give_no_input)
{
    open({{"duplex", 2, 2}}, request("", 44100, 0));
    EXPECT_FALSE(pa->opened_in);
    EXPECT_EQ(e->current_settings().input_device, "");
    EXPECT_EQ(e->current_settings().in_channels, 0);
    // Hands the source to the audio side before the one callback, which then has to run it exactly
    // once.
    e->commit();
    pa->run_callback();
    EXPECT_EQ(source->state()->blocks, 1);
    EXPECT_FALSE(source->state()->input);
    EXPECT_EQ(source->state()->in_channels, 0);
    // The last sample of the second channel: with it at 0.125 the block reached both channels in
    // its full length.
    EXPECT_EQ(pa->out_data[1][255], 0.125f);
}

TEST_F(realtime_io_test, an_input_not_found_by_name_is_the_default_input)
{
    customise = [](fake_portaudio& p) { p.default_input = 1; };
    // The requested input name is empty and matches no device, so the default input, index 1, is
    // taken and its name reported back.
    open({{"speakers", 0, 2}, {"interface", 4, 4}}, request("speakers", 48000, 2));
    ASSERT_TRUE(pa->opened_in);
    EXPECT_EQ(pa->opened_in->device, 1);
    EXPECT_EQ(e->current_settings().input_device, "interface");
    EXPECT_TRUE(log.contains("info didn't find input device: , using default"));
}

TEST_F(realtime_io_test, a_default_input_without_inputs_opens_no_input)
{
    customise = [](fake_portaudio& p) { p.default_input = 0; };
    // The default input points at a device with no inputs. The stream must then open for output
    // alone with in_channels corrected to 0, and not fail.
    open({{"speakers", 0, 2}}, request("speakers", 48000, 2));
    EXPECT_FALSE(pa->opened_in);
    EXPECT_EQ(e->current_settings().in_channels, 0);
    EXPECT_TRUE(e->running());
}

TEST_F(realtime_io_test, an_input_found_by_name)
{
    auto s = request("speakers", 48000, 2);
    s.input_device = "interface";
    // The fake's default input is index 0, which has no inputs, so index 1 can be reached only
    // through the name. Two of its four channels are opened, as requested.
    open({{"speakers", 0, 2}, {"interface", 4, 4}}, s);
    ASSERT_TRUE(pa->opened_in);
    EXPECT_EQ(pa->opened_in->device, 1);
    EXPECT_EQ(pa->opened_in->channelCount, 2);
    const auto& got = e->current_settings();
    EXPECT_EQ(got.input_device, "interface");
    EXPECT_EQ(got.in_channels, 2);
    EXPECT_EQ(got.system_latency, 485); // 48000 x 0.0101 s
    EXPECT_TRUE(log.contains("info found input device: interface"));
    e->commit();
    pa->run_callback();
    EXPECT_TRUE(source->state()->input);
    EXPECT_EQ(source->state()->in_channels, 2);
}

TEST_F(realtime_io_test, no_common_rate_disables_audio_with_a_configuration_error)
{
    auto s = request("out", 44100, 2);
    s.input_device = "in";
    // Each device works on its own, but their rate lists have nothing in common, and one stream
    // can have only one rate.
    open({{"out", 0, 2, {44100}}, {"in", 2, 0, {48000}}}, s);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, error_type::config);
    // The length pins down the rest of the message, which the comparison of its beginning below
    // does not spell out.
    EXPECT_EQ(errors[0].second.size(), 147u);
    EXPECT_EQ(errors[0].second.rfind("The selected input/output audio devices don't support a "
                                     "common sample rate.\nAudio will be disabled.",
                                     0),
              0u);
    EXPECT_FALSE(e->running());
    EXPECT_THROW(e->start(), std::runtime_error); // started all the same
}

TEST_F(realtime_io_test, no_usable_rate_for_an_output_alone_names_the_output)
{
    // The empty list leaves no rate to fall back to. With no input in play the message has to name
    // the output device and not an input/output pair.
    open({{"out", 0, 2, {}}}, request("out"));
    EXPECT_EQ(errors, (std::vector<report>{{error_type::config,
                                            "Invalid audio output device. Please choose another "
                                            "device for audio output."}}));
}

TEST_F(realtime_io_test, a_failed_opening_is_reported_without_a_clear)
{
    customise = [](fake_portaudio& p) { p.open_result = paDeviceUnavailable; };
    // Unlike a missing device, a stream that cannot be opened does not make start throw: the
    // failure arrives as a report and a log line, and the engine is simply not running.
    open({{"out", 0, 2}}, request());
    EXPECT_EQ(errors, (std::vector<report>{{error_type::system, "fake failure"}}));
    EXPECT_TRUE(log.contains("error audio engine start: fake failure"));
    EXPECT_FALSE(e->running());
}

// Regression: a stream that failed to start was followed by a "clear" that
// withdrew nothing but hid the failure.
TEST_F(realtime_io_test, a_stream_that_fails_to_start_is_reported_and_not_cleared)
{
    customise = [](fake_portaudio& p) { p.start_result = paUnanticipatedHostError; };
    open({{"out", 0, 2}}, request());
    EXPECT_EQ(errors, (std::vector<report>{{error_type::system, "fake failure"}}));
    EXPECT_FALSE(e->running());
    // Opening succeeded and only the start failed, so there is a stream that has to be closed,
    // exactly once.
    EXPECT_EQ(pa->closed, 1);
    EXPECT_FALSE(log.contains("started audio engine"));
}

TEST_F(realtime_io_test, no_devices_throw)
{
    customise = [](fake_portaudio& p) { p.count_error = true; };
    // With no device count there is nothing to choose from, so start throws and sends no report.
    // The exception passes through open, but the engine was built before it and can still be
    // asked.
    EXPECT_THROW(open({{"out", 0, 2}}, request()), std::runtime_error);
    EXPECT_FALSE(e->running());
    // Replaces the earlier function, so the second fake counts its devices normally: it has none,
    // which is a separate failure with its own text.
    customise = [](fake_portaudio& p) { p.default_output = paNoDevice; };
    try {
        open({}, request());
        FAIL();
    } catch (const std::runtime_error& x) {
        EXPECT_STREQ(x.what(), "no output devices");
    }
}

TEST_F(realtime_io_test, device_flags_are_reported_from_the_audio_thread)
{
    open({{"out", 0, 2}}, request());
    // Drops the "clear" of the successful start, so that only the reports of the device flags are
    // compared below.
    errors.clear();
    // The callback runs on a thread of its own, as it does with a real device, while the test's
    // thread commits.
    std::thread device{[&] {
        pa->run_callback(paOutputUnderflow | paInputOverflow);
        // The reports go out with the next block's hand-over to the worker.
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
        pa->run_callback();
    }};
    device.join();
    // Up to 5 s: a loaded machine may be slow to run the worker.
    for (int i = 0; i < 2500 && errors.size() < 2; ++i) {
        e->commit();
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    // Two flags set in one callback make two separate reports, input first, whatever their order
    // in the flag expression.
    EXPECT_EQ(errors, (std::vector<report>{{error_type::system, "Input overflow detected"},
                                           {error_type::system, "Output underflow detected"}}));
}

TEST_F(realtime_io_test, closing_stops_the_stream_once)
{
    open({{"out", 0, 2}}, request());
    e->stop();
    // Checked while the engine and back-end still exist, so it is stop itself that has closed the
    // stream and not a destructor.
    EXPECT_EQ(pa->closed, 1);
    EXPECT_FALSE(pa->active);
    EXPECT_TRUE(log.contains("info audio stream full stop"));
    EXPECT_TRUE(log.contains("info stopped audio engine"));
    // The device's callback drives a real-time stream, so stepping one by hand has to throw.
    EXPECT_THROW(io->start(
                       request(), [](settings) {}, [](frames_t, float**, float**) {},
                       [](error_type, const std::string&) {})
                     ->step(64),
                 std::runtime_error);
}

TEST(realtime_io_queries, list_devices_with_channels_in_their_direction)
{
    // "mic" has no outputs and drops out of the output list, which leaves a, b, c and d. The
    // default, PortAudio's index 3, is c and becomes 2 in that list. For inputs only mic and b
    // remain, and index 2 becomes 1.
    fake_portaudio pa{{{"mic", 2, 0}, {"a", 0, 2}, {"b", 2, 2}, {"c", 0, 6}, {"d", 0, 2}}};
    pa.default_output = 3;
    pa.default_input = 2;
    test::log_capture log;
    auto out = realtime_io::query_output_devices(pa);
    ASSERT_EQ(out.devices.size(), 4u);
    EXPECT_EQ(out.devices[0].name, "a");
    EXPECT_EQ(out.default_index, 2);
    // The lists show the full set of candidate rates, in order, without narrowing them to what
    // each device offers; that is settled when a stream is opened.
    for (const auto& d : out.devices)
        EXPECT_EQ(std::vector<int>(d.sample_rates.begin(), d.sample_rates.end()),
                  std::vector<int>(candidate_sample_rates.begin(), candidate_sample_rates.end()));
    // The log keeps PortAudio's own ids, 3 for c, and not the positions in the returned list.
    EXPECT_TRUE(log.contains("info device id 3 'c' 6 [default]\n"));
    EXPECT_TRUE(log.contains("info device id 1 'a' 2 \n"));

    auto in = realtime_io::query_input_devices(pa);
    ASSERT_EQ(in.devices.size(), 2u);
    EXPECT_EQ(in.default_index, 1);
    EXPECT_TRUE(log.contains("info input device id 2 'b' 2 [default]"));

    // A query answers a failed count with an empty list and a log line, whereas starting the
    // engine throws for the same failure.
    pa.count_error = true;
    auto none = realtime_io::query_output_devices(pa);
    EXPECT_TRUE(none.devices.empty());
    EXPECT_EQ(none.default_index, 0);
    EXPECT_TRUE(log.contains("error failed to get device count"));
}

// The one test on the real PortAudio: ALSA's null device under a HOME of its
// own. The device is not paced, so this shows only that a stream opens, runs
// the engine and closes.
TEST(realtime_io_smoke, opens_runs_and_closes_on_the_alsa_null_device)
{
#if defined(__SANITIZE_ADDRESS__)
    // ALSA's plug-ins keep what they allocate for the life of the process.
    __lsan_disable();
#endif
    test::temp_dir home;
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // ALSA looks for it.
    std::ofstream{home / ".asoundrc"} << "pcm.!default { type null }\n";
    const char* old_home = std::getenv("HOME");
    // Copies the value, because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    std::string saved = old_home ? old_home : "";
    setenv("HOME", home.path().c_str(), 1);

    store::state<settings, store::automatic_tag> requested{request("default", 44100, 0)};
    std::vector<std::pair<error_type, std::string>> errors;
    {
        // Lives in an inner block, so that the engine and the device are gone before HOME is put
        // back.
        realtime_io io;
        engine e{io, requested,
                 [&](error_type t, const std::string& x) { errors.emplace_back(t, x); }};
        probe p{e};
        e.start();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{5};
        // Commits repeatedly until the probe has run three times or the deadline passes, so a
        // stream that never calls back fails the count below and does not hang the test.
        while (p.state()->blocks < 3 && std::chrono::steady_clock::now() < deadline) {
            e.commit();
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
        EXPECT_TRUE(e.running());
        e.stop();
        EXPECT_GE(p.state()->blocks, 3);
    }
    // Config reports are allowed beside the "clear", since the null device may lead to another
    // rate being chosen; a system error fails the test.
    for (const auto& [t, x] : errors)
        EXPECT_TRUE(t == error_type::clear || t == error_type::config) << x;
    // A HOME that was not set before is removed again, not left as an empty string, so later tests
    // find the environment as it was.
    if (old_home)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
}

} // namespace
} // namespace osr::audio
