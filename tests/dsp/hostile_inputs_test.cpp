// Samples a float file or a document's gains can put into the master devices:
// nothing that is not a number may reach the output or stay in their state.

#include "osr/dsp/eq_params.hpp"
#include "osr/dsp/eq_state.hpp"
#include "osr/dsp/limiter_params.hpp"
#include "osr/dsp/limiter_state.hpp"
#include "osr/model/arrangement/devices.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

using osr::model::device::eq_param_id;
using osr::model::device::limiter_param_id;

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();
constexpr float huge_f = std::numeric_limits<float>::max();
// Shared by the signals, the limiter's prepared size and the process_block calls, so they agree on
// the length.
constexpr std::int64_t block = 256;

struct bad_sample
{
    const char* name;
    float value;
};
// The largest float is the one finite entry, so the tests branch on isfinite to give it its own
// expectations.
const bad_sample bad_samples[] = {
    {"NaN", nan_f}, {"-NaN", -nan_f}, {"+inf", inf_f}, {"-inf", -inf_f}, {"largest float", huge_f},
};

// The seed is the block's number, which keeps the sines continuous: block 2 ends at frame 767 and
// block 3 starts at 768. ch points into this object's own vectors, so a copy would still point at
// the original's samples; use it where it was made.
struct stereo_block
{
    std::vector<float> l, r;
    float* ch[2];
    explicit stereo_block(int seed) : l(block), r(block)
    {
        for (std::int64_t i = 0; i < block; ++i) {
            l[i] = 0.4f * std::sin(0.05f * static_cast<float>(i + seed * block));
            r[i] = 0.4f * std::sin(0.07f * static_cast<float>(i + seed * block));
        }
        ch[0] = l.data();
        ch[1] = r.data();
    }
    bool finite() const
    {
        for (std::int64_t i = 0; i < block; ++i)
            if (!std::isfinite(l[i]) || !std::isfinite(r[i]))
                return false;
        return true;
    }
};

// The hit and the reference limiter both come from here, so they start out equal and can differ
// only through their input.
std::unique_ptr<osr::dsp::limiter::processor_state> loud_limiter()
{
    auto s = std::make_unique<osr::dsp::limiter::processor_state>();
    s->update_coefficients(48000);
    s->prepare_block_size(block);
    for (const auto& [id, d] : osr::model::device::limiter_params::parameters)
        s->set_parameter(id, d.default_value);
    s->set_parameter(limiter_param_id::out_ceiling_db, -1.0);
    // 40 dB is a factor of 100, which takes the sines' peak of 0.4 to 40, far above the ceiling of
    // about 0.89, so the bad sample meets a limiter that is reducing.
    s->set_parameter(limiter_param_id::input_gain_db, 40.0);
    return s;
}

TEST(hostile_inputs, the_limiter_treats_non_finite_samples_as_silence)
{
    for (const auto& bad : bad_samples) {
        SCOPED_TRACE(bad.name);
        auto hit = loud_limiter();
        auto reference = loud_limiter(); // gets 0 where `hit` gets the bad sample
        for (int k = 0; k < 40; ++k) {
            stereo_block a(k), b(k);
            // By block 3 the limiter has history to spoil. The channels are hit at different
            // frames and with opposite signs, so both signs are tried on each pass.
            if (k == 3) {
                a.l[17] = bad.value;
                a.r[200] = -bad.value;
                // Non-finite values are replaced by 0 in the reference. The largest float is a
                // legitimate sample, so both limiters get it, and what is tested is that the
                // output stays finite.
                if (!std::isfinite(bad.value))
                    b.l[17] = b.r[200] = 0.0f;
                else {
                    b.l[17] = bad.value;
                    b.r[200] = -bad.value;
                }
            }
            hit->process_block(a.ch, 2, block);
            reference->process_block(b.ch, 2, block);
            ASSERT_TRUE(a.finite()) << "block " << k;
            ASSERT_EQ(a.l, b.l) << "block " << k;
            ASSERT_EQ(a.r, b.r) << "block " << k;
        }
        // Finite output alone could hide a bad value in the envelopes or meters, so they are read
        // directly after the last block.
        for (double v : {hit->slow_envelope, hit->reduction_left, hit->reduction_right,
                         hit->smoothed_left, hit->smoothed_right, hit->crest.peak2,
                         hit->crest.mean2, hit->meter_in_left.value, hit->meter_out_right.value})
            EXPECT_TRUE(std::isfinite(v));
    }
}

// Switches on the sections listed and asks for 20 dB, a factor of 10, from five of them, so that a
// huge sample grows on its way through the chain.
std::unique_ptr<osr::dsp::eq::processor_state> boosting_eq()
{
    auto s = std::make_unique<osr::dsp::eq::processor_state>();
    s->design(48000);
    for (const auto& [id, d] : osr::model::device::eq_params::parameters)
        s->set_parameter(id, d.default_value);
    for (auto id :
         {eq_param_id::hpf_in, eq_param_id::ls_in, eq_param_id::bell_1_in, eq_param_id::bell_2_in,
          eq_param_id::bell_3_in, eq_param_id::hs_in, eq_param_id::lpf_in, eq_param_id::air_in})
        s->set_parameter(id, 1);
    for (auto id :
         {eq_param_id::ls_gain_db, eq_param_id::bell_1_gain_db, eq_param_id::bell_2_gain_db,
          eq_param_id::bell_3_gain_db, eq_param_id::hs_gain_db})
        s->set_parameter(id, 20.0);
    s->set_parameter(eq_param_id::lpf_order, 2);
    s->set_parameter(eq_param_id::out_gain, 20.0);
    return s;
}

TEST(hostile_inputs, the_equaliser_keeps_its_memory_finite)
{
    for (const auto& bad : bad_samples) {
        SCOPED_TRACE(bad.name);
        auto s = boosting_eq();
        for (int k = 0; k < 20; ++k) {
            stereo_block a(k);
            // One sample a channel, a frame apart, after five ordinary blocks have filled the
            // filters' memory.
            if (k == 5)
                a.l[40] = a.r[41] = bad.value;
            s->process_block(a.ch, 2, block);
            // The block that holds the sample may carry it on (the limiter
            // after the equaliser silences it); after a non-finite one the
            // next blocks are finite again, and the largest float, boosted
            // beyond the float range, dies away with the filters' memory.
            const bool overflowing = std::isfinite(bad.value) && k < 12;
            // For a non-finite sample every block but 5 is checked, so block 6 must already be
            // finite. For the largest float the checks start at block 12, which gives the filters
            // blocks 6 to 11, 1536 frames or 32 ms, to decay.
            if (k != 5 && !overflowing) {
                EXPECT_TRUE(a.finite()) << "block " << k;
            }
        }
        // A section feeds its memory back into later frames, so a NaN left there would not fade.
        // Both channels are checked, as each has its own s1 and s2.
        for (const auto* sec : {&s->hpf_first, &s->hpf_second, &s->low_shelf, &s->bell_1,
                                &s->bell_2, &s->bell_3, &s->high_shelf, &s->lpf_second_a, &s->air})
            for (int c = 0; c < 2; ++c)
                EXPECT_TRUE(std::isfinite(sec->s1[c]) && std::isfinite(sec->s2[c]));
    }
}

} // namespace
