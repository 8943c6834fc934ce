// The master devices' fast paths (wavefronts, spans of vectorised exp and
// log, resting shortcuts) against plain frame-by-frame transcriptions of
// their arithmetic, sample by sample, at every vector width and at blocks of
// 1 to 4096 frames, on full-scale signals.

#include "osr/dsp/eq_params.hpp"
#include "osr/dsp/eq_state.hpp"
#include "osr/dsp/limiter_params.hpp"
#include "osr/dsp/limiter_state.hpp"
#include "osr/model/arrangement/devices.hpp"
#include "tests/dsp/reference_eq.hpp"
#include "tests/dsp/reference_limiter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

namespace {

using osr::dsp::vector_isa;
using osr::model::device::eq_param_id;
using osr::model::device::limiter_param_id;
namespace reference = osr::test::reference;

// A parameter value sent before the block that starts at `frame`.
struct event
{
    // Frames count from the start of the signal, not of a block. A list of events must be in
    // ascending frame order, because in_blocks walks it once with a single cursor.
    std::int64_t frame;
    // The device's parameter enum as an integer, so that one event type serves both devices; the
    // callback that receives it casts it back. The chain test adds 100 to limiter ids.
    int id;
    double value;
};

// One equally long buffer per channel. The run functions take it by value and process that copy in
// place, so the same input can feed run after run.
struct stereo
{
    std::vector<float> left, right;
};

// Sines at full scale, one set per channel, gated to [from, to).
struct tone
{
    double frequency;
    // Tones on one channel simply add up, so the sum may pass 1.0: two tones of 0.8 can come close
    // to 1.6.
    double amplitude;
    std::int64_t from = 0;
    // Far beyond the length of the signals here, so a tone with no explicit end sounds until the
    // last frame.
    std::int64_t to = 1 << 30;
};

// Phase follows the absolute frame, not the start of the gate, so a gated tone may enter in
// mid-cycle. At 48000 Hz, 1900 Hz gated from frame 3000 has turned 118.75 times by then, so at
// amplitude 0.5 it starts with a jump to -0.5.
stereo make_signal(std::int64_t frames, double rate, const std::vector<tone>& left,
                   const std::vector<tone>& right)
{
    stereo s{std::vector<float>(static_cast<std::size_t>(frames)),
             std::vector<float>(static_cast<std::size_t>(frames))};
    auto fill = [&](std::vector<float>& out, const std::vector<tone>& tones) {
        for (std::int64_t i = 0; i < frames; ++i) {
            // Summed in double and rounded to float once, so the order of the tones hardly matters
            // to the sample.
            double v = 0;
            for (const auto& t : tones)
                if (i >= t.from && i < t.to)
                    v += t.amplitude * std::sin(2 * std::numbers::pi * t.frequency *
                                                static_cast<double>(i) / rate);
            out[static_cast<std::size_t>(i)] = static_cast<float>(v);
        }
    };
    fill(s.left, left);
    fill(s.right, right);
    return s;
}

// Runs `process(from, frames)` over the signal in blocks of `block` frames,
// cut where an event falls, each event applied by `apply` before its block.
template <class Apply, class Process>
void in_blocks(std::int64_t frames, std::int64_t block, const std::vector<event>& events,
               Apply apply, Process process)
{
    // Index of the first event not yet applied. It only moves forward, which is why the list has
    // to be sorted.
    std::size_t next = 0;
    for (std::int64_t at = 0; at < frames;) {
        // Events that share a frame are applied together, in list order, with no empty block
        // between them. One placed at or after `frames` is never applied.
        while (next < events.size() && events[next].frame <= at)
            apply(events[next++]);
        // Blocks restart at each event rather than keeping to a fixed grid. With blocks of 256 and
        // an event at 3000, the run from 2816 is cut to 184 frames and the next block starts at
        // 3000.
        std::int64_t end = std::min(frames, at + block);
        // The loop above has consumed everything up to `at`, so this event lies strictly ahead and
        // the block keeps at least one frame. The loop therefore always advances, provided `block`
        // is positive.
        if (next < events.size())
            end = std::min(end, events[next].frame);
        process(at, end - at);
        at = end;
    }
}

// The largest deviation found so far and where it occurred. A frame of -1 means that no sample
// differed at all.
struct worst
{
    double difference = 0;
    std::int64_t frame = -1;
    int channel = 0;
    float got = 0, expected = 0;
};

// Scans the whole left channel, then the right, and keeps the first sample with the largest
// difference. The length comes from `got`, so `expected` must be at least as long.
worst compare(const stereo& got, const stereo& expected)
{
    worst w;
    for (int c = 0; c < 2; ++c) {
        const auto& a = c == 0 ? got.left : got.right;
        const auto& b = c == 0 ? expected.left : expected.right;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const double d = std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i]));
            // Written as a negated <= so that a NaN difference also enters the branch; a plain >
            // would be false for NaN and let it pass unnoticed.
            if (!(d <= w.difference)) {
                w = {d, static_cast<std::int64_t>(i), c, a[i], b[i]};
                // Returns at once, because every later comparison against a stored NaN would also
                // enter the branch and overwrite the place where it first appeared. The NaN then
                // fails the tests' EXPECT_LE, as it should.
                if (std::isnan(d))
                    return w;
            }
        }
    }
    return w;
}

// Turns a failed expectation into a message that names the sample to look at, with both values.
std::ostream& operator<<(std::ostream& os, const worst& w)
{
    return os << "off by " << w.difference << " at frame " << w.frame << " channel " << w.channel
              << ": " << w.got << " where the reference gives " << w.expected;
}

// Blocks of 1 make the state carry over at every frame, while 4096 takes the shorter signals in
// one piece unless an event cuts them.
constexpr std::int64_t blocks[] = {1, 64, 256, 4096};
constexpr vector_isa widths[] = {vector_isa::sse2, vector_isa::avx2, vector_isa::avx512};

// ---------------------------------------------------------------- limiter

struct limiter_case
{
    const char* name;
    double rate;
    std::int64_t frames;
    std::vector<tone> left, right;
    std::vector<event> events; // frame 0: the settings before the first block
};

// Builds a limiter with every parameter at its default, so a case lists only what it changes. The
// sample rate goes in before the parameters, the same order as in reference_limiter, so that both
// sides start from the same sequence of calls.
std::unique_ptr<osr::dsp::limiter::processor_state> library_limiter(double rate, std::int64_t block,
                                                                    vector_isa isa)
{
    auto s = std::make_unique<osr::dsp::limiter::processor_state>();
    s->update_coefficients(rate);
    // The block size announced here is also the upper bound in_blocks keeps to, so process_block
    // is never handed more frames than were prepared for.
    s->prepare_block_size(block);
    // Parameter ids run from 0 to 12. A parameter added to the enum needs this bound raised here,
    // in reference_limiter and in preset, or it will not be set to its default or picked up from a
    // preset.
    for (int id = 0; id < 13; ++id) {
        const auto p = static_cast<limiter_param_id>(id);
        s->set_parameter(p, osr::model::device::limiter_params::parameters.at(p).default_value);
    }
    s->widest_vectors = isa;
    return s;
}

// One processor lives through the whole signal, so its state has to carry over correctly from
// block to block; only the buffer pointers move on.
stereo run_library(const limiter_case& c, std::int64_t block, vector_isa isa, stereo x)
{
    auto s = library_limiter(c.rate, block, isa);
    in_blocks(
        c.frames, block, c.events,
        [&](const event& e) { s->set_parameter(static_cast<limiter_param_id>(e.id), e.value); },
        [&](std::int64_t at, std::int64_t n) {
            float* ch[2] = {x.left.data() + at, x.right.data() + at};
            s->process_block(ch, 2, n);
        });
    return x;
}

reference::limiter reference_limiter(double rate)
{
    reference::limiter s;
    s.update_coefficients(rate);
    for (int id = 0; id < 13; ++id) {
        const auto p = static_cast<limiter_param_id>(id);
        s.set_parameter(p, osr::model::device::limiter_params::parameters.at(p).default_value);
    }
    return s;
}

stereo run_reference(const limiter_case& c, stereo x)
{
    auto s = reference_limiter(c.rate);
    // The whole length serves as the block size, so the reference is cut at events and nowhere
    // else. Its result thus stands for every block size the library is run at.
    in_blocks(
        c.frames, c.frames, c.events,
        [&](const event& e) { s.set_parameter(static_cast<limiter_param_id>(e.id), e.value); },
        [&](std::int64_t at, std::int64_t n) {
            s.process(x.left.data() + at, x.right.data() + at, n);
        });
    return x;
}

// Turns a preset into events at frame 0. It walks the ids in ascending order instead of iterating
// the unordered map, so the settings arrive in the same order on every run; parameters the preset
// leaves out keep their defaults.
std::vector<event> preset(const std::unordered_map<limiter_param_id, double>& p)
{
    std::vector<event> e;
    for (int id = 0; id < 13; ++id)
        if (auto it = p.find(static_cast<limiter_param_id>(id)); it != p.end())
            e.push_back({0, id, it->second});
    return e;
}

// The table is built on the first call and kept, so the returned reference stays valid. The tone
// lists below are ordinary locals that are copied into it.
const std::vector<limiter_case>& limiter_cases()
{
    using id = limiter_param_id;
    namespace lp = osr::model::device::limiter_params;
    // At 44100 Hz this is silence for 50 ms, then sound until 300 ms. Only the case of 16000
    // frames sees it end, with 2770 frames of silence to release into; the cases of 12000 frames
    // stop while it still sounds.
    const std::vector<tone> burst = {{440, 0.8, 2205, 13230}, {1250, 0.8, 2205, 13230}};
    const std::vector<tone> quiet = {{660, 0.3}};
    // Layers enter and leave in mid-signal, so the level to be limited rises and falls: the
    // amplitudes add up to 0.9, then 1.4 from frame 3000, 1.8 from 6000, 1.3 from 9000 and 0.9
    // again from 12000.
    const std::vector<tone> drums = {{97, 0.9}, {1900, 0.5, 3000, 9000}, {4100, 0.4, 6000, 12000}};
    const std::vector<tone> bass = {{61, 0.9}, {233, 0.6}};
    auto ev = [](std::int64_t frame, id p, double v) {
        return event{frame, static_cast<int>(p), v};
    };
    static const std::vector<limiter_case> cases = {
        {"defaults_on_a_burst", 44100, 16000, burst, quiet, {}},
        {"transient_preset", 48000, 12000, drums, bass, preset(lp::transient_preset)},
        {"smooth_preset", 44100, 12000, drums, bass, preset(lp::smooth_preset)},
        {"punchy",
         44100,
         12000,
         burst,
         drums,
         {ev(0, id::punchy, 1), ev(0, id::out_ceiling_db, -3)}},
        {"fixed_releases",
         44100,
         12000,
         drums,
         burst,
         {ev(0, id::auto_release_peak, 0), ev(0, id::auto_release_slow, 0),
          ev(0, id::out_ceiling_db, -2)}},
        {"automatic_peak_release_only",
         48000,
         12000,
         burst,
         bass,
         {ev(0, id::auto_release_slow, 0), ev(0, id::peak_release, 80)}},
        {"automatic_slow_release_only",
         48000,
         12000,
         bass,
         burst,
         {ev(0, id::auto_release_peak, 0), ev(0, id::release, 120)}},
        {"unlinked", 44100, 12000, burst, quiet, {ev(0, id::stereo_link, 0)}},
        {"half_linked", 44100, 12000, burst, drums, {ev(0, id::stereo_link, 0.5)}},
        {"input_gain_and_ceiling_steps",
         44100,
         16000,
         drums,
         bass,
         {ev(0, id::out_ceiling_db, -1), ev(3000, id::input_gain_db, 9),
          ev(7000, id::out_ceiling_db, -12), ev(9100, id::input_gain_db, 2),
          ev(12000, id::out_ceiling_db, 0)}},
        {"long_look_ahead_no_output_delay",
         44100,
         12000,
         drums,
         burst,
         {ev(0, id::lookahead, 5), ev(0, id::attack, 40)}},
    };
    return cases;
}

TEST(master_chain_reference, the_limiter_follows_its_arithmetic)
{
    for (const auto& c : limiter_cases()) {
        SCOPED_TRACE(c.name);
        const stereo in = make_signal(c.frames, c.rate, c.left, c.right);
        // Computed once per case, since the reference depends on neither the width nor the block
        // size; the twelve library runs below are all held against it.
        const stereo expected = run_reference(c, in);
        for (vector_isa isa : widths)
            for (std::int64_t block : blocks) {
                const worst w = compare(run_library(c, block, isa, in), expected);
                // Between 0.5 and 1 neighbouring floats lie about 6e-8 apart, so this allows one
                // step of rounding but not two. Above 1 the spacing is about 1.2e-7, and the
                // samples have to be identical.
                EXPECT_LE(w.difference, 1e-7)
                    << "width " << static_cast<int>(isa) << ", blocks of " << block << ": " << w;
            }
    }
}

// -------------------------------------------------------------- equaliser

struct eq_case
{
    const char* name;
    double rate;
    std::int64_t frames;
    std::vector<tone> left, right;
    std::vector<event> events;
};

// Same scheme as library_limiter: design for the rate first, then all 30 parameters at their
// defaults, as reference_eq does. No block size is announced to the equaliser.
std::unique_ptr<osr::dsp::eq::processor_state> library_eq(double rate, vector_isa isa,
                                                          bool frame_by_frame)
{
    auto s = std::make_unique<osr::dsp::eq::processor_state>();
    s->design(rate);
    for (int id = 0; id < 30; ++id) {
        const auto p = static_cast<eq_param_id>(id);
        s->set_parameter(p, osr::model::device::eq_params::parameters.at(p).default_value);
    }
    s->widest_vectors = isa;
    // Set before the first block, so the whole run takes the chosen path.
    s->frame_by_frame = frame_by_frame;
    return s;
}

reference::equaliser reference_eq(double rate)
{
    reference::equaliser s;
    s.design(rate);
    for (int id = 0; id < 30; ++id) {
        const auto p = static_cast<eq_param_id>(id);
        s.set_parameter(p, osr::model::device::eq_params::parameters.at(p).default_value);
    }
    return s;
}

stereo run_library(const eq_case& c, std::int64_t block, vector_isa isa, bool frame_by_frame,
                   stereo x)
{
    auto s = library_eq(c.rate, isa, frame_by_frame);
    in_blocks(
        c.frames, block, c.events,
        [&](const event& e) { s->set_parameter(static_cast<eq_param_id>(e.id), e.value); },
        [&](std::int64_t at, std::int64_t n) {
            float* ch[2] = {x.left.data() + at, x.right.data() + at};
            s->process_block(ch, 2, n);
        });
    return x;
}

stereo run_reference(const eq_case& c, stereo x)
{
    auto s = reference_eq(c.rate);
    in_blocks(
        c.frames, c.frames, c.events,
        [&](const event& e) { s.set_parameter(static_cast<eq_param_id>(e.id), e.value); },
        [&](std::int64_t at, std::int64_t n) {
            float* ch[2] = {x.left.data() + at, x.right.data() + at};
            s.process(ch, 2, n);
        });
    return x;
}

const std::vector<eq_case>& eq_cases()
{
    using id = eq_param_id;
    // Each list of events must be written in ascending frame order, since these cases go to
    // in_blocks unsorted.
    auto ev = [](std::int64_t frame, id p, double v) {
        return event{frame, static_cast<int>(p), v};
    };
    const std::vector<tone> high = {{16000, 0.5}, {7000, 0.45}};
    const std::vector<tone> middle = {{1000, 0.6}, {2600, 0.35}};
    const std::vector<tone> low = {{70, 0.55}, {180, 0.4}};
    const std::vector<tone> wide = {{45, 0.3}, {700, 0.3}, {5200, 0.2}, {13000, 0.15}};
    // Many events fall off the block grid, so glides also begin after a shortened block: with
    // blocks of 64, an event at 1500 follows a block of only 28 frames. The event at 4096 is the
    // opposite, landing exactly on an edge at every block size.
    static const std::vector<eq_case> cases = {
        {"high_shelf_boost_from_the_start",
         44100,
         4000,
         high,
         middle,
         {ev(0, id::hs_in, 1), ev(0, id::hs_freq, 6000), ev(0, id::hs_gain_db, 6)}},
        {"bell_boost_mid_signal",
         44100,
         6000,
         middle,
         wide,
         {ev(0, id::bell_1_in, 1), ev(4096, id::bell_1_gain_db, 12)}},
        {"bell_cuts_mid_signal",
         48000,
         5000,
         wide,
         middle,
         {ev(0, id::bell_2_in, 1), ev(0, id::bell_2_freq, 2600), ev(0, id::bell_3_in, 1),
          ev(0, id::bell_3_freq, 180), ev(0, id::bell_3_q, 3), ev(1500, id::bell_2_gain_db, -9),
          ev(2300, id::bell_3_gain_db, -14), ev(3100, id::bell_2_gain_db, 4)}},
        {"low_shelf_boost_then_cut",
         44100,
         5000,
         low,
         wide,
         {ev(0, id::ls_in, 1), ev(0, id::ls_gain_db, 8), ev(2500, id::ls_gain_db, -10)}},
        {"high_shelf_cut_mid_signal",
         48000,
         4000,
         wide,
         high,
         {ev(0, id::hs_in, 1), ev(1000, id::hs_gain_db, -12)}},
        {"low_pass_shelves_glide",
         44100,
         5000,
         high,
         wide,
         {ev(0, id::lpf_in, 1), ev(0, id::lpf_freq, 4000), ev(2000, id::lpf_freq, 600)}},
        {"air_boost_then_cut",
         44100,
         5000,
         high,
         middle,
         {ev(0, id::air_in, 1), ev(0, id::air_gain_db, 7), ev(2200, id::air_gain_db, -6)}},
        {"frequency_and_q_glides",
         48000,
         6000,
         wide,
         low,
         {ev(0, id::bell_1_in, 1), ev(0, id::bell_1_gain_db, 5), ev(0, id::ls_in, 1),
          ev(0, id::ls_gain_db, -4), ev(0, id::hs_in, 1), ev(0, id::hs_gain_db, 3),
          ev(0, id::hpf_in, 1), ev(1200, id::bell_1_freq, 3100), ev(1200, id::bell_1_q, 4),
          ev(2000, id::ls_freq, 300), ev(2600, id::hs_freq, 3000), ev(3000, id::hpf_freq, 120),
          ev(4000, id::bell_1_q, 0.3), ev(4500, id::bell_1_freq, 250)}},
        {"low_pass_order_changes",
         44100,
         6000,
         wide,
         high,
         {ev(0, id::lpf_in, 1), ev(0, id::lpf_order, 2), ev(0, id::lpf_freq, 3000),
          ev(1500, id::lpf_order, 3), ev(3000, id::lpf_order, 4), ev(4500, id::lpf_order, 1),
          ev(5200, id::lpf_order, 0)}},
        {"output_gain_ramps",
         44100,
         4000,
         middle,
         wide,
         {ev(0, id::bell_2_in, 1), ev(0, id::bell_2_gain_db, -3), ev(1000, id::out_gain, -6),
          ev(2500, id::out_gain, 4)}},
        {"every_section_at_96_khz",
         96000,
         6000,
         wide,
         high,
         {ev(0, id::analog_lf, 1), ev(0, id::analog_hf, 1), ev(0, id::hpf_in, 1),
          ev(0, id::ls_in, 1), ev(0, id::ls_gain_db, 3), ev(0, id::bell_1_in, 1),
          ev(0, id::bell_2_in, 1), ev(0, id::bell_3_in, 1), ev(0, id::hs_in, 1),
          ev(0, id::lpf_in, 1), ev(0, id::lpf_order, 4), ev(0, id::air_in, 1),
          ev(2000, id::bell_1_gain_db, -5), ev(2000, id::bell_2_gain_db, 6),
          ev(2000, id::air_gain_db, 2), ev(3500, id::lpf_freq, 9000)}},
    };
    return cases;
}

TEST(master_chain_reference, the_equaliser_follows_its_arithmetic)
{
    for (const auto& c : eq_cases()) {
        SCOPED_TRACE(c.name);
        const stereo in = make_signal(c.frames, c.rate, c.left, c.right);
        const stereo expected = run_reference(c, in);
        // One run with frame_by_frame set, checked apart from the others. If it fails too, the
        // arithmetic itself has drifted from the reference; if only the runs below fail, look at
        // the faster paths.
        const worst slow = compare(run_library(c, 256, vector_isa::avx512, true, in), expected);
        // Looser than the limiter's bound: 2e-6 is about 16 float steps for samples just above 1.
        EXPECT_LE(slow.difference, 2e-6) << "frame by frame: " << slow;
        for (vector_isa isa : widths)
            for (std::int64_t block : blocks) {
                const worst w = compare(run_library(c, block, isa, false, in), expected);
                EXPECT_LE(w.difference, 2e-6)
                    << "width " << static_cast<int>(isa) << ", blocks of " << block << ": " << w;
            }
    }
}

// ------------------------------------------------------------ both devices

struct chain_case
{
    const char* name;
    double rate;
    std::int64_t frames;
    std::vector<tone> left, right;
    // Kept apart because the two devices' ids overlap: both start at 0. The test merges them into
    // one list before running.
    std::vector<event> eq_events, limiter_events;
};

TEST(master_chain_reference, the_equaliser_into_the_limiter_follows_their_arithmetic)
{
    using e = eq_param_id;
    using l = limiter_param_id;
    auto eq_ev = [](std::int64_t f, e p, double v) { return event{f, static_cast<int>(p), v}; };
    auto lim_ev = [](std::int64_t f, l p, double v) { return event{f, static_cast<int>(p), v}; };
    const chain_case cases[] = {
        {"bell_boost_into_the_limiter",
         44100,
         9000,
         {{1000, 0.5}, {300, 0.3}},
         {{1000, 0.4}, {4100, 0.3}},
         {eq_ev(0, e::bell_1_in, 1), eq_ev(4096, e::bell_1_gain_db, 12)},
         {lim_ev(0, l::out_ceiling_db, -1)}},
        {"gliding_chain_into_a_preset",
         48000,
         9000,
         {{80, 0.5}, {2500, 0.4}},
         {{120, 0.5}, {6000, 0.4}},
         {eq_ev(0, e::ls_in, 1), eq_ev(0, e::ls_gain_db, 6), eq_ev(0, e::hs_in, 1),
          eq_ev(2000, e::hs_gain_db, 5), eq_ev(3000, e::ls_freq, 200), eq_ev(5000, e::out_gain, 3)},
         preset(osr::model::device::limiter_params::transient_preset)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const stereo in = make_signal(c.frames, c.rate, c.left, c.right);
        // Both devices see the events of either at the same block edges.
        std::vector<event> all;
        for (auto ev : c.eq_events)
            all.push_back(ev);
        // Equaliser ids end at 29, so an offset of 100 keeps the two ranges apart: limiter ids 0
        // to 12 become 100 to 112, and the callbacks subtract the offset again.
        for (auto ev : c.limiter_events)
            all.push_back({ev.frame, 100 + ev.id, ev.value});
        // The joined list is out of order. Unsorted, the first case would hold back the limiter's
        // ceiling of frame 0 behind the equaliser's event at 4096 and apply it only there. A
        // stable sort also keeps events of the same frame in the order they were listed.
        std::stable_sort(all.begin(), all.end(),
                         [](const event& a, const event& b) { return a.frame < b.frame; });
        stereo expected = in;
        {
            auto eq = reference_eq(c.rate);
            auto lim = reference_limiter(c.rate);
            in_blocks(
                c.frames, c.frames, all,
                [&](const event& ev) {
                    if (ev.id >= 100)
                        lim.set_parameter(static_cast<limiter_param_id>(ev.id - 100), ev.value);
                    else
                        eq.set_parameter(static_cast<eq_param_id>(ev.id), ev.value);
                },
                [&](std::int64_t at, std::int64_t n) {
                    float* ch[2] = {expected.left.data() + at, expected.right.data() + at};
                    // The equaliser writes its result in place and the limiter reads it from the
                    // same buffers, so these two calls cannot be swapped.
                    eq.process(ch, 2, n);
                    lim.process(ch[0], ch[1], n);
                });
        }
        for (vector_isa isa : widths)
            for (std::int64_t block : blocks) {
                // Fresh devices for each combination, so no filter memory or gain reduction leaks
                // from one run into the next.
                auto eq = library_eq(c.rate, isa, false);
                auto lim = library_limiter(c.rate, block, isa);
                stereo x = in;
                in_blocks(
                    c.frames, block, all,
                    [&](const event& ev) {
                        if (ev.id >= 100)
                            lim->set_parameter(static_cast<limiter_param_id>(ev.id - 100),
                                               ev.value);
                        else
                            eq->set_parameter(static_cast<eq_param_id>(ev.id), ev.value);
                    },
                    [&](std::int64_t at, std::int64_t n) {
                        float* ch[2] = {x.left.data() + at, x.right.data() + at};
                        eq->process_block(ch, 2, n);
                        lim->process_block(ch, 2, n);
                    });
                const worst w = compare(x, expected);
                // The equaliser's tolerance, not the limiter's tighter one, because the
                // equaliser's rounding differences pass on into the limiter.
                EXPECT_LE(w.difference, 2e-6)
                    << "width " << static_cast<int>(isa) << ", blocks of " << block << ": " << w;
            }
    }
}

// ------------------------------------------------------- hostile samples

// Where both are NaN, or the same infinity, the samples match.
worst compare_hostile(const stereo& got, const stereo& expected)
{
    // Works on copies, because the samples that are not finite get replaced before the comparison.
    stereo a = got, b = expected;
    for (auto* v : {&a.left, &a.right, &b.left, &b.right})
        for (float& x : *v)
            if (!std::isfinite(x))
                x = std::isnan(x) ? 1e30f : std::copysign(2e30f, x);
    return compare(a, b);
}

// A NaN, an infinity and a sample that overflows a boosting section: the
// section whose memory or output stops being finite starts again from zero
// at the next frame, whatever the block size.
TEST(master_chain_reference, the_equaliser_clears_a_section_at_the_frame_that_broke_it)
{
    using id = eq_param_id;
    // Everything is set at frame 0, so no event cuts a block later and the block size alone
    // decides where the broken samples fall.
    auto ev = [](id p, double v) { return event{0, static_cast<int>(p), v}; };
    const eq_case base{"boosting",
                       48000,
                       3000,
                       {{500, 0.5}},
                       {{700, 0.5}},
                       {ev(id::ls_in, 1), ev(id::ls_gain_db, 12), ev(id::bell_1_in, 1),
                        ev(id::bell_1_gain_db, 15), ev(id::hs_in, 1), ev(id::hs_gain_db, 9),
                        ev(id::lpf_in, 1), ev(id::lpf_order, 2), ev(id::out_gain, 6)}};
    struct bad
    {
        const char* name;
        float value;
    };
    // The first two are not finite on arrival; the largest float is finite and only overflows once
    // the boosts multiply it.
    for (const bad b : {bad{"NaN", std::numeric_limits<float>::quiet_NaN()},
                        bad{"infinity", -std::numeric_limits<float>::infinity()},
                        bad{"largest float", std::numeric_limits<float>::max()}}) {
        SCOPED_TRACE(b.name);
        stereo in = make_signal(base.frames, base.rate, base.left, base.right);
        // The channels break at different frames, so each has to recover while the other carries
        // on. The position in the block varies too: frame 700 opens a block at sizes 7 and 700 but
        // is the 189th frame of one at 256, and frame 1900 falls inside a block at every size
        // above 1.
        in.left[700] = b.value;
        in.right[1900] = b.value;
        const stereo expected = run_reference(base, in);
        // Past the broken frame the output is finite again.
        for (std::size_t i = 0; i < in.left.size(); ++i) {
            // Checks the reference itself before anything is measured against it: only the broken
            // frame of each channel may be non-finite. ASSERT ends the test here, as comparisons
            // with a reference that never recovered would prove nothing.
            ASSERT_TRUE(i == 700 || std::isfinite(expected.left[i])) << i;
            ASSERT_TRUE(i == 1900 || std::isfinite(expected.right[i])) << i;
        }
        for (vector_isa isa : widths)
            for (std::int64_t block : {1, 7, 64, 256, 700, 4096}) {
                const worst w = compare_hostile(run_library(base, block, isa, false, in), expected);
                EXPECT_LE(w.difference, 2e-6)
                    << "width " << static_cast<int>(isa) << ", blocks of " << block << ": " << w;
            }
    }
}

} // namespace
