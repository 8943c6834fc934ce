#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "osr/audio/context.hpp"
#include "osr/audio/settings.hpp"
#include "osr/dsp/vector_isa.hpp"

namespace osr::model::device {
enum class limiter_param_id : std::int32_t;
}

namespace osr::dsp::limiter {

// log10(9): a time constant t reaches 90% of a step after t seconds.
inline constexpr double time_constant = 0.95424250943;

// One-pole coefficient of a time in seconds at a rate; 0 for a zero time.
double coefficient(double seconds, double rate) noexcept;

// The gain of a reduction of `db` decibels, 10^(-db / 20).
double reduction_gain(double db) noexcept;

// A ring of doubles with a fixed power-of-two size; reads return the value
// written `delay` writes ago.
struct delay_line
{
    std::vector<double> buffer;
    std::int32_t index = 0;
    std::int32_t delay = 0;

    explicit delay_line(std::size_t size) : buffer(size, 0.0) {}
    std::int32_t mask() const { return static_cast<std::int32_t>(buffer.size()) - 1; }
    void write(double v)
    {
        index = (index + 1) & mask();
        buffer[static_cast<std::size_t>(index)] = v;
    }
    double read() const { return buffer[static_cast<std::size_t>((index - delay) & mask())]; }
};

// The maximum over the current value and the `delay` values before it, kept
// as a ring of falling candidates.
struct windowed_max
{
    std::vector<double> candidates = std::vector<double>(2048, 0.0);
    std::int32_t position = 0;
    std::int32_t count = 0;
    delay_line values{2048};
    // How many of the values were pushed since the coefficients were last
    // set (up to the line's size); the older ones are only its filling.
    std::int32_t filled = 0;

    // The candidates of the last `length` values pushed, as the window
    // holds them after a frame when its delay is `length`.
    void rebuild(std::int32_t length);
    // The largest of the last `length` values pushed, or 0.
    double largest(std::int32_t length) const;
};

struct envelope_timing
{
    double sample_rate = 44100.0;
    double attack_time = 0.0;
    double release_time = 0.0;
    double attack_coef = 0.0;
    double release_coef = 0.0;
};

struct crest_detector
{
    double peak2 = 0.0;
    double mean2 = 0.0;
    double time = 0.0;
    double coef = 0.0;
};

// A linear glide of a gain factor toward its target.
struct gain_ramp
{
    double sample_rate = 44100.0;
    double time = 0.020;
    double current = 1.0;
    double target = 1.0;
    double step = 0.0;
    std::int32_t remaining = 0;
    std::int32_t length = 882;

    void set_target(double v);
};

struct level_meter
{
    double sample_rate = 44100.0;
    double attack_time = 0.0;
    double release_time = 0.5;
    double value = 0.0;
    double attack_coef = 0.0;
    double release_coef = 0.0;
    double highest = 0.0;
    bool reset = false;
};

// The real-time half of the look-ahead limiter; it runs in place on the
// summed output. Parameter fields start at their table defaults.
struct processor_state
{
    bool bypass = false;

    delay_line input_left{2048};
    delay_line input_right{2048};
    delay_line output_left{2048};
    delay_line output_right{2048};
    delay_line gain_history_left{1024};
    delay_line gain_history_right{1024};

    windowed_max max_left;
    windowed_max max_right;

    double slow_envelope = 0.0;
    envelope_timing timing;
    crest_detector crest;

    gain_ramp ceiling;
    gain_ramp input_gain;

    level_meter meter_in_left;
    level_meter meter_in_right;
    level_meter meter_out_left;
    level_meter meter_out_right;

    double sample_rate = 44100.0;

    double reduction_left = 0.0;
    double reduction_right = 0.0;
    double slope_left = 0.0;
    double slope_right = 0.0;
    double smoothed_left = 1.0;
    double smoothed_right = 1.0;

    double lookahead = 0.001; // seconds
    double attack_length = 0.0;
    double attack_length_inv = 0.0;
    double smoothing_inv = 0.0;

    double peak_release = 0.030; // seconds
    double peak_release_inv = 0.0;
    double peak_release_coef = 0.0;

    double attack_half_ms = 100.0;
    double release_ms = 400.0;
    double slow_env_amount = 1.0;
    double stereo_link = 1.0;

    double max_reduction_left = 0.0;
    double max_reduction_right = 0.0;
    double max_slow_envelope = 0.0;

    bool auto_release_peak = true;
    bool auto_release_slow = true;
    bool punchy = false;
    bool reset_maxima = false;

    std::vector<double> work;

    // The channels past the first two, a pair to a state of its own with
    // this one's parameters (a last odd channel as a pair with itself), so
    // that every output leaves as late as the first two and under the same
    // ceiling. Made when a stream is prepared; their work buffer is this
    // state's.
    std::vector<processor_state> further_pairs;

    // The widest vectors the spans' exp and log may use, where the processor
    // has them (two, four or eight lanes); the bits are the same.
    vector_isa widest_vectors = vector_isa::avx512;

    // Buffers allocated and zeroed, coefficients for 44,100 Hz.
    processor_state();

    // For this state and the further pairs.
    void update_coefficients(double rate);
    // Applies one parameter value, clamped to its table range, here and to
    // the further pairs; ids outside the enumeration are ignored.
    void set_parameter(model::device::limiter_param_id id, double value);

    // Limits `frames` samples of every channel in place: the first two as a
    // pair (a single channel as a pair with itself), the rest by the further
    // pairs. Channels past those prepared for pass unchanged.
    void process_block(float* const* channels, int channel_count, std::int64_t frames) noexcept;

    // The delays derived from the look-ahead: N, M and K.
    std::int32_t lookahead_samples() const { return input_left.delay; }
    std::int32_t output_delay() const { return output_left.delay; }

    // Sizes the work buffer for blocks of up to `buffer_size` frames.
    void prepare_block_size(std::int64_t buffer_size);
    // Keeps a further pair for every two channels past the first two (one
    // for a last odd channel): the pairs already there keep what they hold,
    // new ones start silent with this state's parameters.
    void prepare_channels(int channel_count);

private:
    void update_lookahead();
    // Moves the samples in flight between the delay lines for the delays
    // of a new look-ahead, rebuilds the windows for it and holds enough
    // reduction for every sample in flight.
    void realign(std::int32_t old_n, std::int32_t old_m);
    // `buffer` holds 2 * frames doubles.
    void process_chunk(float* left, float* right, std::int64_t frames, double* buffer) noexcept;
    // A state with nothing in flight and this one's parameters, ramps and
    // coefficients.
    processor_state silent_copy() const;
};

// Coefficients for the stream's rate, a work buffer for its block size and
// the further pairs for its channels; allocates, so it runs only outside the
// audio blocks.
void prepare(const std::shared_ptr<processor_state>& s, const audio::settings& settings);

// Limits one block in place; false (and nothing touched) without channels.
bool process(const std::shared_ptr<processor_state>& s, const audio::context& ctx) noexcept;

} // namespace osr::dsp::limiter
