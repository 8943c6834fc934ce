// The stereo equaliser runs as a wavefront over the block; it must give the
// same bits as running every frame through every section in turn.

#include "osr/dsp/eq_params.hpp"
#include "osr/dsp/eq_state.hpp"
#include "osr/model/arrangement/devices.hpp"
#include "tests/support/users_chain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace {

using osr::dsp::eq::filter_section;
using osr::dsp::eq::processor_state;
using osr::dsp::eq::vector_isa;
using osr::model::device::eq_param_id;
namespace params = osr::model::device::eq_params;

using setting = std::pair<eq_param_id, double>;

// The values are applied over the defaults in list order, so a chain names just the parameters it
// changes. The name goes into the failure trace.
struct chain
{
    const char* name;
    double rate;
    std::vector<setting> values;
};

// make_eq applies the list from front to back, so the out_gain appended here wins over an earlier
// one in the shared settings.
std::vector<setting> users_settings_with_out_gain()
{
    std::vector<setting> v(std::begin(osr::test::users_eq_settings),
                           std::end(osr::test::users_eq_settings));
    v.push_back({eq_param_id::out_gain, -1});
    return v;
}

// Chains of different lengths (odd and even) and every section kind.
const std::vector<chain>& chains()
{
    // Built at the first call and kept until the program ends, so the reference returned stays
    // valid while the test loops over it.
    static const std::vector<chain> c = {
        {"nine_sections", 48000, users_settings_with_out_gain()},
        {"every_section_at_96k",
         96000,
         {{eq_param_id::analog_lf, 1},
          {eq_param_id::hpf_in, 1},
          {eq_param_id::ls_in, 1},
          {eq_param_id::ls_gain_db, -4},
          {eq_param_id::bell_1_in, 1},
          {eq_param_id::bell_1_gain_db, 6},
          {eq_param_id::bell_2_in, 1},
          {eq_param_id::bell_3_in, 1},
          {eq_param_id::hs_in, 1},
          {eq_param_id::hs_gain_db, -3},
          {eq_param_id::lpf_in, 1},
          {eq_param_id::lpf_order, 4},
          {eq_param_id::air_in, 1},
          {eq_param_id::air_gain_db, -1},
          {eq_param_id::analog_hf, 1}}},
        {"shelving_low_pass",
         44100,
         {{eq_param_id::lpf_in, 1},
          {eq_param_id::lpf_order, 0},
          {eq_param_id::lpf_freq, 9000},
          {eq_param_id::hs_in, 1}}},
        {"first_order_low_pass_alone",
         44100,
         {{eq_param_id::lpf_in, 1}, {eq_param_id::lpf_order, 1}}},
        {"third_order_low_pass",
         48000,
         {{eq_param_id::lpf_in, 1}, {eq_param_id::lpf_order, 3}, {eq_param_id::bell_2_in, 1}}},
    };
    return c;
}

// Gives a fresh state to each combination, so no filter memory carries over from one to the next.
// The defaults go in before the chain's values; the other way round they would wipe the chain out.
std::unique_ptr<processor_state> make_eq(const chain& c, bool frame_by_frame,
                                         vector_isa isa = vector_isa::avx512)
{
    auto s = std::make_unique<processor_state>();
    s->design(c.rate);
    for (const auto& [id, d] : params::parameters)
        s->set_parameter(id, d.default_value);
    for (auto [id, v] : c.values)
        s->set_parameter(id, v);
    // The two equalisers under comparison get the same rate and parameters and differ just in
    // these two fields, so a difference in their bits comes from the way the frames are run.
    s->frame_by_frame = frame_by_frame;
    s->widest_vectors = isa;
    return s;
}

enum class signal { tone, noise, silence, non_finite };

// The same kind, length and seed give the same samples. The generator steps once per frame even
// for kinds that ignore it, so non_finite carries the same noise as noise does, apart from the
// frames it overwrites.
std::vector<float> make_signal(signal kind, std::size_t n, unsigned seed)
{
    std::vector<float> x(n);
    unsigned r = seed;
    for (std::size_t i = 0; i < n; ++i) {
        r = r * 1664525u + 1013904223u;
        // The top 24 bits of r fit a float exactly: 0 gives -1, 8388608 gives 0 and 16777215 gives
        // just under 1.
        const float noise = static_cast<float>(r >> 8) / 8388608.0f - 1.0f;
        switch (kind) {
        case signal::tone:
            // The seed scales the frequency: seeds 3 and 5 give 0.093 and 0.155 radians a frame,
            // so left and right carry different tones and swapped channels would show.
            x[i] = 0.5f * std::sin(0.031f * static_cast<float>(i) * static_cast<float>(seed));
            break;
        case signal::noise:
            x[i] = noise;
            break;
        case signal::silence:
            break;
        case signal::non_finite:
            x[i] = noise;
            // In 1500 frames NaN falls on 13 and 1010, infinity on 7 and 1238, and 3e38 on 3. The
            // lowest bit of r flips at each step, so with an odd seed frame 7 gets +inf and frame
            // 1238 gets -inf. 3e38 is still finite but close enough to the float limit for a boost
            // to overflow it.
            if (i % 997 == 13)
                x[i] = std::numeric_limits<float>::quiet_NaN();
            else if (i % 1231 == 7)
                x[i] = (r & 1) ? std::numeric_limits<float>::infinity()
                               : -std::numeric_limits<float>::infinity();
            else if (i % 1499 == 3)
                x[i] = 3e38f;
            break;
        }
    }
    return x;
}

// Values that start glides of cut-offs, gains, dampings and the output gain.
void start_glides(processor_state& s, int round)
{
    // Even and odd rounds aim at different values, so a call moves the targets again instead of
    // repeating the last ones: the gains go to 4, then -5, then 4.
    const bool up = round % 2 == 0;
    for (auto id :
         {eq_param_id::ls_gain_db, eq_param_id::bell_1_gain_db, eq_param_id::bell_2_gain_db,
          eq_param_id::bell_3_gain_db, eq_param_id::hs_gain_db, eq_param_id::air_gain_db})
        s.set_parameter(id, up ? 4.0 : -5.0);
    // Adding the round keeps even rounds apart as well: round 0 aims at 900 and round 2 at 902.
    for (auto id : {eq_param_id::bell_1_freq, eq_param_id::bell_2_freq, eq_param_id::bell_3_freq,
                    eq_param_id::ls_freq, eq_param_id::hs_freq})
        s.set_parameter(id, up ? 900.0 + round : 3100.0);
    for (auto id : {eq_param_id::bell_1_q, eq_param_id::bell_2_q, eq_param_id::bell_3_q})
        s.set_parameter(id, up ? 0.8 : 1.7);
    s.set_parameter(eq_param_id::hpf_freq, up ? 30.0 : 80.0);
    s.set_parameter(eq_param_id::lpf_freq, up ? 12000.0 : 17000.0);
    s.set_parameter(eq_param_id::out_gain, up ? -2.0 : 1.0);
}

// Bit for bit, except that a NaN matches any NaN: where two NaNs meet, the
// processor keeps the first operand's, and the compiler may swap the operands
// of a sum or a product, so the sign and payload of a NaN are not the
// arithmetic's to fix.
bool same_sample(float a, float b)
{
    // Comparing bytes tells 0 from -0, which == would take as equal.
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// Returns a.size() when nothing differs. It reads b at the indices of a, so b must be at least as
// long.
std::size_t first_difference(const std::vector<float>& a, const std::vector<float>& b)
{
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_sample(a[i], b[i]))
            return i;
    return a.size();
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b)
{
    // The sizes are compared first, and a mismatch stops there, before first_difference can read
    // past the end of a shorter b.
    return a.size() == b.size() && first_difference(a, b) == a.size();
}

// Every instruction set the processor has (two or four sections to a vector)
// against the chain.
TEST(eq_wavefront, gives_the_bits_of_the_frame_by_frame_chain)
{
    // Blocks of a few frames can be shorter than the chain has sections, the rest straddle powers
    // of two, and 1000 and 4096 are long runs.
    const std::size_t blocks[] = {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 63, 256, 1000, 4096};
    for (const auto& c : chains())
        for (signal kind : {signal::tone, signal::noise, signal::silence, signal::non_finite})
            for (bool glide : {false, true})
                for (vector_isa isa : {vector_isa::sse2, vector_isa::avx2, vector_isa::avx512})
                    for (std::size_t block : blocks) {
                        SCOPED_TRACE(::testing::Message()
                                     << c.name << " signal " << static_cast<int>(kind) << " glide "
                                     << glide << " isa " << static_cast<int>(isa) << " block " << block);
                        // Leaves room for two whole blocks and a short one: 4096 gives 8197
                        // frames, run as 4096, 4096 and 5. The floor of 1500 lets small blocks
                        // reach a second glide and the later non-finite samples.
                        const std::size_t n = std::max<std::size_t>(2 * block + 5, 1500);
                        auto fast = make_eq(c, false, isa);
                        auto slow = make_eq(c, true);
                        std::vector<float> l[2] = {make_signal(kind, n, 3), {}};
                        std::vector<float> r[2] = {make_signal(kind, n, 5), {}};
                        // Processing is in place, so each equaliser needs its own copy of the same
                        // input: index 0 belongs to fast, index 1 to slow.
                        l[1] = l[0];
                        r[1] = r[0];
                        processor_state* eqs[2] = {fast.get(), slow.get()};
                        for (int e = 0; e < 2; ++e) {
                            // Both counters start again for each equaliser, so the two get the
                            // same glides at the same frames.
                            int round = 0;
                            std::size_t next_glide = 0;
                            for (std::size_t at = 0; at < n; at += block) {
                                // A glide can start only between blocks, at the first boundary 700
                                // frames or more after the last one. With blocks of 256 that means
                                // frames 0 and 768; the next would be due at 1468, past the last
                                // block's start at 1280.
                                if (glide && at >= next_glide) {
                                    start_glides(*eqs[e], round++);
                                    next_glide = at + 700;
                                }
                                const auto len = std::min(block, n - at);
                                float* ch[2] = {l[e].data() + at, r[e].data() + at};
                                eqs[e]->process_block(ch, 2, static_cast<std::int64_t>(len));
                            }
                        }
                        ASSERT_TRUE(same_bits(l[0], l[1]))
                            << "left from " << first_difference(l[0], l[1]);
                        ASSERT_TRUE(same_bits(r[0], r[1]))
                            << "right from " << first_difference(r[0], r[1]);
                        // Equal output does not prove equal state: a difference left by the last
                        // frames would show only in a later block. The sections picked lie at
                        // different places in the chain.
                        for (auto member :
                             {&processor_state::low_shelf, &processor_state::bell_2,
                              &processor_state::lpf_second_a, &processor_state::air}) {
                            const filter_section& a = fast.get()->*member;
                            const filter_section& b = slow.get()->*member;
                            // No allowance for NaN here, unlike in same_sample: what a section
                            // keeps must match byte for byte, also after non-finite input.
                            ASSERT_EQ(0, std::memcmp(a.s1, b.s1, sizeof a.s1));
                            ASSERT_EQ(0, std::memcmp(a.s2, b.s2, sizeof a.s2));
                            ASSERT_EQ(0, std::memcmp(&a.g1, &b.g1, sizeof a.g1));
                        }
                    }
}

} // namespace
