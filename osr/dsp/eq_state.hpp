#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "osr/audio/context.hpp"
#include "osr/audio/settings.hpp"
#include "osr/dsp/vector_isa.hpp"

namespace osr::model::device {
enum class eq_param_id : std::int32_t;
}

namespace osr::dsp::eq {

inline constexpr float pi_f = 3.1415927f;
inline constexpr double pi_d = 3.141592653589793;

// The smoothing of one value: a linear glide over a fixed time.
struct ramp
{
    double sample_rate = 44100.0;
    double time_ms = 20.0;
    float current = 0.0f;
    float target = 0.0f;
    float step = 0.0f;
    std::int32_t remaining = 0;
    std::int32_t length = 0;

    void set_target(float v);
    void set_rate(double rate);
    // Jumps to v without a glide.
    void reset(float v);
    // One sample's advance, as the output gain and the section's gain and
    // damping use it.
    float advance()
    {
        if (remaining > 0) {
            --remaining;
            current += step;
        } else {
            current = target;
        }
        return current;
    }
};

// How a section turns g, k and its gain into the coefficients of its kernel.
enum class design_kind : std::uint8_t {
    plain, // g1 = g, k1 = k
    first, // first-order: b = g / (g + 1)
    low_shelf,
    bell,
    high_shelf,
    lpf_shelf,
    air,
    analog_hf,
};

// Which mix of x, hp, bp and lp the section outputs.
enum class output_kind : std::uint8_t {
    highpass,       // hp
    lowpass,        // lp
    first_highpass, // x - lp
    first_lowpass,  // lp
    low_shelf,      // x + m_hp * lp
    bell,           // hp + m_bp * bp + lp
    high_shelf,     // x + m_hp * hp
    mix,            // m_hp * hp + m_bp * bp + lp
};

// One state-variable filter section in trapezoidal form, with memory for two
// channels.
struct filter_section
{
    float rate = 44100.0f;
    float pi_over_rate = pi_f / 44100.0f;
    float g = 0.0f;
    float g1 = 0.0f;
    float b = 0.0f;
    float h = 0.0f;
    float k1 = 0.0f;
    float m_bp = 0.0f;
    float m_hp = 0.0f;
    float s1[2] = {0.0f, 0.0f};
    float s2[2] = {0.0f, 0.0f};
    ramp cutoff_ramp;
    ramp gain_ramp;
    ramp damping_ramp;
    float frequency = 1000.0f;
    float q = 0.7071068f;
    float k = 1.0f / 0.7071068f;
    float gain_db = 0.0f;
    bool enabled = false;

    design_kind design_as = design_kind::plain;
    output_kind output_as = output_kind::highpass;

    filter_section() = default;
    filter_section(design_kind d, output_kind o) : design_as(d), output_as(o) {}

    // Coefficients from g, k and gain_db.
    void design();
    // The power of ten the kind's design takes from gain_db (1 for kinds
    // without a gain). Inlined into the equaliser's loops.
    float design_power();
    // One frame's advance of the ramps into g, gain_db and k, without the
    // design; false (and nothing moved) when no ramp runs.
    bool advance_ramps();
    // Up to n frames' advance of the ramps, into g, k, gain_db and the four
    // arrays, the last with the exponent of 10 each frame's design takes
    // (0 for kinds without a gain); stops where no ramp runs and returns the
    // frames advanced.
    int advance_frames(int n, float* gs, float* ks, float* gains_db, float* exponents);
    // Rate, memory and cut-off for a stream's rate.
    void prepare(float sample_rate);
    void clear_memory();
    // Sets the frequency field and glides the cut-off toward it.
    void set_frequency(float f);
    // Turns the section on or off; memory starts from zero when it turns on.
    void enable(bool on);
    // Sets the damping and its ramp without a glide (constant designs).
    void set_damping(float value);
    void set_gain(float db);

    bool ramping() const
    {
        return cutoff_ramp.remaining > 0 || gain_ramp.remaining > 0 || damping_ramp.remaining > 0;
    }
};

// A section's kernel coefficients as its kind designs them from g, k,
// gain_db and the power of ten A of design_power, for one frame
// (T = float) or for a vector of frames: the same operations in the same
// order, lane by lane, so every width gives the scalar design's bits. The
// fields a kind leaves alone keep the section's values. Always inlined:
// the wavefront's vectors are wider in its AVX2 build than the baseline
// passes between functions.
#pragma GCC diagnostic push
// Only ever inlined, so no call passes the AVX2 build's vectors.
#pragma GCC diagnostic ignored "-Wpsabi"

template <class T> struct designed
{
    T g1, b, h, k1, m_hp, m_bp;
};

template <class T> [[gnu::always_inline]] inline T broadcast(float v)
{
    if constexpr (sizeof(T) == sizeof(float)) {
        return v;
    } else {
        T r{};
        for (std::size_t i = 0; i < sizeof(T) / sizeof(float); ++i)
            r[i] = v;
        return r;
    }
}

// std::clamp(v, lo, hi), lane by lane.
template <class T> [[gnu::always_inline]] inline T clamp_lanes(const T& v, float lo, float hi)
{
    return v < lo ? broadcast<T>(lo) : (hi < v ? broadcast<T>(hi) : v);
}

template <class T>
[[gnu::always_inline]] inline designed<T> design_from(const filter_section& s, const T& g,
                                                      const T& k, const T& gain_db, const T& A)
{
    designed<T> c{broadcast<T>(s.g1), broadcast<T>(s.b),    broadcast<T>(s.h),
                  broadcast<T>(s.k1), broadcast<T>(s.m_hp), broadcast<T>(s.m_bp)};
    const auto boost = gain_db >= 0.0f;
    switch (s.design_as) {
    case design_kind::plain:
        c.g1 = g;
        c.k1 = k;
        break;
    case design_kind::first:
        c.g1 = g;
        c.b = g / (g + 1.0f);
        return c;
    case design_kind::low_shelf:
        c.g1 = boost ? 10.0f * g / A : 10.0f * g;
        c.k1 = broadcast<T>(4.0f);
        c.m_hp = A * A - 1.0f;
        break;
    case design_kind::bell: {
        const T A2 = A * A;
        c.g1 = g;
        c.k1 = boost ? k / A2 : k;
        c.m_bp = A2 * c.k1;
        break;
    }
    case design_kind::high_shelf: {
        const T A2 = A * A;
        c.g1 = boost ? 0.059f * g * A2 : 0.059f * g / A;
        c.k1 = boost ? broadcast<T>(2.5f) : 2.5f * A;
        c.m_hp = A2 - 1.0f;
        break;
    }
    case design_kind::lpf_shelf: {
        const T B2 = A * A;
        c.g1 = A * g;
        c.k1 = k;
        c.m_hp = B2 * B2;
        c.m_bp = B2 * k;
        break;
    }
    case design_kind::air: {
        const T X2 = A * A;
        c.g1 = A * g;
        c.k1 = 1.0f / (0.612f - 0.035f * clamp_lanes(2.0f * gain_db, -1.0f, 0.0f));
        c.m_hp = X2 * X2;
        c.m_bp = (0.964f + 0.014f * clamp_lanes(gain_db, -1.0f, 0.0f)) * X2 * c.k1;
        break;
    }
    case design_kind::analog_hf: {
        const T B2 = A * A;
        const double Q = s.rate > 100000.0f ? 0.7745966692414834 : 0.35355339059327373;
        c.g1 = A * g;
        c.k1 = broadcast<T>(static_cast<float>(1.0 / Q));
        c.m_hp = B2 * B2;
        c.m_bp = B2 * c.k1;
        break;
    }
    }
    c.b = c.k1 + c.g1;
    c.h = 1.0f / ((c.k1 + c.g1) * c.g1 + 1.0f);
    return c;
}

#pragma GCC diagnostic pop

// tan(u) by its rational approximation, for cut-off changes.
float tan_approx(float u) noexcept;

// Gain in dB of the upper shelf of the order-0 low-pass for a cut-off f.
float lpf_upper_shelf_gain(double f) noexcept;

// The wavefront puts two sections to a vector with SSE2, four with AVX2, and
// four with AVX-512's mask registers and twice the registers.
using dsp::vector_isa;

// The real-time half of the master equaliser; runs in place on the output.
struct processor_state
{
    filter_section analog_lf{design_kind::plain, output_kind::highpass};
    filter_section hpf_first{design_kind::first, output_kind::first_highpass};
    filter_section hpf_second{design_kind::plain, output_kind::highpass};
    bool hpf_on = false;
    filter_section low_shelf{design_kind::low_shelf, output_kind::low_shelf};
    filter_section bell_1{design_kind::bell, output_kind::bell};
    filter_section bell_2{design_kind::bell, output_kind::bell};
    filter_section bell_3{design_kind::bell, output_kind::bell};
    filter_section high_shelf{design_kind::high_shelf, output_kind::high_shelf};
    filter_section lpf_shelf_a{design_kind::lpf_shelf, output_kind::mix};
    filter_section lpf_shelf_b{design_kind::lpf_shelf, output_kind::mix};
    bool lpf_shelf_on = false;
    filter_section lpf_first{design_kind::first, output_kind::first_lowpass};
    filter_section lpf_second_a{design_kind::plain, output_kind::lowpass};
    filter_section lpf_second_b{design_kind::plain, output_kind::lowpass};
    std::int32_t lpf_bessel = 1;
    std::int32_t lpf_order = 0;
    bool lpf_on = false;
    filter_section air{design_kind::air, output_kind::mix};
    filter_section analog_hf{design_kind::analog_hf, output_kind::mix};
    ramp output_gain;
    double sample_rate = 44100.0;
    bool oversampling = false;
    bool bypass = false;
    bool analog_hf_on = false;
    // Runs the stereo chain frame by frame through every section instead of
    // as a wavefront over the block; the output is the same to the bit, and
    // the tests compare the two.
    bool frame_by_frame = false;
    // The widest instruction set the wavefront may use, where the processor
    // has it; the output is the same to the bit.
    vector_isa widest_vectors = vector_isa::avx512;

    // The creation design: constant sections, defaults elsewhere, designed
    // for 88,200 Hz and then for 44,100 Hz.
    processor_state();

    // Redesigns the chain for a stream's rate; keeps the gain and damping
    // glides where they are.
    void design(double rate);

    // Applies one value, clamped to its table range; ids outside the
    // enumeration are ignored.
    void set_parameter(model::device::eq_param_id id, double value);

    // Runs the chain in place on the first two channels; further channels
    // pass unchanged. While bypassed the signal passes unchanged.
    void process_block(float* const* channels, int channel_count, std::int64_t frames) noexcept;

private:
    void set_lpf_order(std::int32_t n);
    void update_analog_hf();
};

void prepare(const std::shared_ptr<processor_state>& s, const audio::settings& settings);
bool process(const std::shared_ptr<processor_state>& s, const audio::context& ctx) noexcept;

} // namespace osr::dsp::eq
