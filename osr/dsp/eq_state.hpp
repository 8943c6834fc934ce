#pragma once

#include <cstdint>
#include <limits>
#include <memory>

#include "osr/audio/context.hpp"
#include "osr/audio/settings.hpp"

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

    // 10^e as the last design computed it. A design with the same exponent
    // reuses it (the same bits); while the gain glides, each frame's power
    // is the last one times the glide's ratio, and the glide's last frame
    // computes it afresh.
    struct power_of_ten
    {
        float e = std::numeric_limits<float>::quiet_NaN();
        float value = 1.0f;
        float de = 0.0f;
        float ratio = 1.0f;
    };
    power_of_ten power;
    // The gain ramp has frames left after this frame's design.
    bool gain_gliding = false;

    design_kind design_as = design_kind::plain;
    output_kind output_as = output_kind::highpass;

    filter_section() = default;
    filter_section(design_kind d, output_kind o) : design_as(d), output_as(o) {}

    // Coefficients from g, k and gain_db.
    void design();
    float pow10(float e);
    // Rate, memory and cut-off for a stream's rate (A.2 of the design).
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

// tan(u) by its rational approximation, for cut-off changes.
float tan_approx(float u) noexcept;

// Gain in dB of the upper shelf of the order-0 low-pass for a cut-off f.
float lpf_upper_shelf_gain(double f) noexcept;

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
    // Runs the wavefront four sections to a vector where the processor has
    // AVX2, two otherwise; the output is the same to the bit.
    bool wide_vectors = true;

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
