// The recorder's costs: `process` per 512-frame block beside a memcpy of the
// same samples, the drain of one second of 48 kHz audio (the ring pops, the
// appends and the per-chunk bookkeeping), both at 2 and 32 inputs; and
// finalising a 10-minute stereo take into a WAV file beside a bare
// libsndfile 16-bit write, with the peak of resident memory each adds.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include "osr/playback/recording_processor.hpp"
#include "osr/store/event_loop.hpp"

namespace {

using namespace osr;
using namespace osr::playback;

constexpr std::int64_t block = 512;
constexpr int rate = 48000;

// The callback swallows whatever is dispatched, and no code here steps the manual event loop, so
// work posted to it stays queued.
recording_context null_context()
{
    return recording_context{[](auto) {}, std::make_shared<store::manual_event_loop>()};
}

// A recorder with its inputs, outputs and context wired up by hand, so that `process` and the
// drain can be called without a device. `ctx` and `ptrs` hold raw pointers into the rig's own
// members, `ctx.output` even to the array `out` inside it: use a rig where it was built, never a
// copy.
struct rig
{
    audio::communicator comm;
    std::shared_ptr<recording_processor_state> s =
        std::make_shared<recording_processor_state>(null_context());
    std::shared_ptr<playhead_processor_state> playhead =
        std::make_shared<playhead_processor_state>();
    std::vector<std::vector<float>> in;
    std::vector<float*> ptrs;
    std::vector<float> out0, out1;
    float* out[2];
    audio::context ctx;

    explicit rig(int inputs)
    {
        audio::settings st;
        st.sample_rate = rate;
        st.buffer_size = block;
        st.in_channels = inputs;
        prepare(s, st);
        // Both statuses are set to playing, so the blocks start in the middle of playback with no
        // change between the two.
        playhead->status = play_status::playing;
        playhead->last_status = play_status::playing;
        s->playhead = playhead;
        s->rt_recording = true;
        model::arrangement a;
        persist::set<util::uuid_for<model::track>> armed;
        // One armed track for each pair of inputs: 32 inputs give 16 tracks, the last (p = 15)
        // reading inputs 30 and 31. An odd count would leave its last input without a track.
        for (int p = 0; p < inputs / 2; ++p) {
            model::track t;
            t.id = {static_cast<std::uint64_t>(p + 1), 1};
            t.audio_inputs = persist::flex_vector<int>{2 * p, 2 * p + 1};
            a.tracks = a.tracks.insert(t);
            a.track_order = a.track_order.push_back(t.id);
            armed = armed.insert(t.id);
        }
        s->arrangement = store::state<model::arrangement, store::automatic_tag>{a};
        s->armed_tracks = store::state<decltype(armed), store::automatic_tag>{armed};
        s->document_path = store::state<std::string, store::automatic_tag>{std::string{}};
        s->recording_settings = store::state<model::recording_settings, store::automatic_tag>{
            model::recording_settings{}};
        in.assign(static_cast<std::size_t>(inputs), std::vector<float>(block, 0.25f));
        for (auto& c : in)
            ptrs.push_back(c.data());
        out0.assign(block, 0.0f);
        out1.assign(block, 0.0f);
        out[0] = out0.data();
        out[1] = out1.data();
        ctx.rt = comm.rt();
        ctx.sample_rate = rate;
        ctx.channels = 2;
        ctx.frames = block;
        ctx.output = out;
        ctx.in_channels = inputs;
        ctx.input = ptrs.data();
    }
    // The user side: the messages, each chunk drained.
    void drain()
    {
        // The order follows the messages: the real-time side's are published first, then the async
        // handlers run, then the user side's.
        comm.publish_rt();
        comm.process_async();
        comm.process_user();
    }
    // Clears what an earlier take gathered, so that every iteration drains into empty bookkeeping.
    // It needs the queues to be set up already, since `channels` gets one fresh entry per input
    // queue.
    void start_take()
    {
        s->unsaved_recordings_count = 1;
        s->channels.assign(s->input_queues.size(), {});
        s->silence = {};
        s->track_regions.clear();
        s->recording_files.clear();
        s->recording_inputs.clear();
    }
};

void process_block(benchmark::State& state)
{
    rig r{static_cast<int>(state.range(0))};
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(process(r.s, r.ctx));
        // A drain every 64 blocks (32,768 frames per input) keeps the queued audio bounded, and
        // its cost stays out of the timing.
        if (++n == 64) {
            state.PauseTiming();
            r.drain(); // no take: the rings are emptied
            n = 0;
            state.ResumeTiming();
        }
    }
    // Items are samples over all inputs, 1,024 per iteration at 2 inputs, counted as in
    // `memcpy_block` so that the two rates compare directly.
    state.SetItemsProcessed(state.iterations() * block * state.range(0));
}

// Into buffers as large as the rings, which the recorder walks through.
void memcpy_block(benchmark::State& state)
{
    const auto inputs = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t blocks = 256;
    std::vector<std::vector<float>> in(inputs, std::vector<float>(block, 0.25f));
    std::vector<std::vector<float>> ring(inputs, std::vector<float>(block * blocks));
    std::size_t at = 0;
    for (auto _ : state) {
        for (std::size_t c = 0; c < inputs; ++c)
            std::memcpy(ring[c].data() + at, in[c].data(), block * sizeof(float));
        benchmark::ClobberMemory();
        // The ring's length is a whole number of blocks (131,072 samples), so the offset wraps to
        // 0 exactly and no copy runs past the end.
        at = (at + block) % (block * blocks);
    }
    state.SetItemsProcessed(state.iterations() * block * state.range(0));
}

void drain_one_second(benchmark::State& state)
{
    rig r{static_cast<int>(state.range(0))};
    // Rounded up to whole blocks: 48,000 / 512 = 93.75 gives 94 blocks, or 48,128 frames.
    const int blocks = (rate + block - 1) / block;
    for (auto _ : state) {
        state.PauseTiming();
        // Filling the queues is untimed; only the drain below counts. The take must be reset
        // before the blocks are processed.
        r.start_take();
        for (int b = 0; b < blocks; ++b)
            process(r.s, r.ctx);
        state.ResumeTiming();
        r.drain();
    }
}

// A 10-minute take of two channels.
constexpr std::size_t take_frames = 10u * 60u * rate;

recording_save ten_minute_take(const std::string& path)
{
    std::vector<float> chunk(block);
    persist::vector<float> left, right;
    // The take is exactly 56,250 blocks (28,800,000 / 512). With a block size that does not divide
    // it, the last chunk would overshoot the length, as each one is appended whole.
    for (std::size_t i = 0; i < take_frames; i += block) {
        for (std::size_t k = 0; k < chunk.size(); ++k)
            chunk[k] = static_cast<float>((i + k) % 1000) / 2000.0f;
        const persist::vector<float> part(chunk.begin(), chunk.end());
        left = left + part;
        right = right + part;
    }
    return recording_save{left, right, {1, 1}, path, rate};
}

// Resident memory now and its peak since the last reset, in bytes.
long long status_kb(const char* key)
{
    std::ifstream f{"/proc/self/status"};
    std::string line;
    // The key must start the line and include its colon. `stoll` skips the padding and stops at
    // the unit, so "VmRSS:  2048 kB" returns 2,097,152 bytes; a key that is not found returns 0.
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0)
            return std::stoll(line.substr(std::strlen(key))) * 1024;
    return 0;
}
void reset_peak()
{
    // Writing 5 here makes Linux set the peak (VmHWM) back to the current resident size. The
    // temporary stream closes at the end of the statement, so the reset is done before the caller
    // reads VmRSS.
    std::ofstream{"/proc/self/clear_refs"} << "5";
}

// About 219.7 MiB: 28,800,000 frames of two 4-byte floats.
const double take_mib = 2.0 * take_frames * sizeof(float) / (1 << 20);

void finalize_ten_minutes(benchmark::State& state)
{
    const auto path = (std::filesystem::temp_directory_path() / "osr_bench_take.wav").string();
    const auto take = ten_minute_take(path);
    const auto context = null_context();
    double peak = 0;
    for (auto _ : state) {
        reset_peak();
        // Read after the take is built, so the difference below holds only what saving adds.
        const auto before = status_kb("VmRSS:");
        save_recording(take, context);
        // Overwritten by each iteration, so the counter shows the last one; the benchmark is
        // registered with a single iteration.
        peak = static_cast<double>(status_kb("VmHWM:") - before) / (1 << 20);
    }
    std::filesystem::remove(path);
    state.counters["take_MiB"] = take_mib;
    state.counters["peak_added_MiB"] = peak;
    // The take itself stays resident throughout: the peak in takes.
    state.counters["peak_in_takes"] = (take_mib + peak) / take_mib;
}

void bare_sndfile_write(benchmark::State& state)
{
    const auto path = (std::filesystem::temp_directory_path() / "osr_bench_bare.wav").string();
    // Filled before the loop, so this buffer is already part of `before` and does not count as
    // added memory.
    std::vector<float> interleaved(2 * take_frames);
    for (std::size_t i = 0; i < take_frames; ++i)
        interleaved[2 * i] = interleaved[2 * i + 1] = static_cast<float>(i % 1000) / 2000.0f;
    double peak = 0;
    for (auto _ : state) {
        reset_peak();
        const auto before = status_kb("VmRSS:");
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        // The count is in frames, not samples: each frame takes two floats from the buffer, which
        // libsndfile converts to 16 bits as it writes.
        sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(take_frames));
        sf_close(f);
        peak = static_cast<double>(status_kb("VmHWM:") - before) / (1 << 20);
    }
    std::filesystem::remove(path);
    state.counters["peak_added_MiB"] = peak;
}

} // namespace

// The argument is the number of inputs, the same for the recorder and its memcpy baseline.
BENCHMARK(process_block)->Arg(2)->Arg(32);
BENCHMARK(memcpy_block)->Arg(2)->Arg(32);
BENCHMARK(drain_one_second)->Arg(2)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(finalize_ten_minutes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(bare_sndfile_write)->Iterations(1)->Unit(benchmark::kMillisecond);
