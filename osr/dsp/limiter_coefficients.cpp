// The limiter state's coefficients: their values for a stream's rate, the
// parameters that set them, and the look-ahead changes that move the samples
// in flight between the delay lines.
#include "osr/dsp/limiter_state.hpp"

#include "osr/dsp/limiter_cursors.hpp"
#include "osr/dsp/limiter_params.hpp"
#include "osr/model/arrangement/devices.hpp"

#include <algorithm>
#include <cmath>

namespace osr::dsp::limiter {

double coefficient(double seconds, double rate) noexcept
{
    const double t = seconds * rate;
    return t > 0.0 ? std::exp(-time_constant / t) : 0.0;
}

void windowed_max::rebuild(std::int32_t length)
{
    count = 0;
    length = std::min(length, filled);
    const std::int32_t vmask = values.mask();
    for (std::int32_t age = length - 1; age >= 0; --age)
        detail::place_candidate(
            candidates.data(), position, count,
            values.buffer[static_cast<std::size_t>((values.index - age) & vmask)]);
}

double windowed_max::largest(std::int32_t length) const
{
    double m = 0.0;
    length = std::min(length, filled);
    const std::int32_t vmask = values.mask();
    for (std::int32_t age = 0; age < length; ++age)
        m = std::max(m, values.buffer[static_cast<std::size_t>((values.index - age) & vmask)]);
    return m;
}

void gain_ramp::set_target(double v)
{
    if (v == target)
        return;
    target = v;
    remaining = length;
    if (length <= 0)
        current = v;
    else
        step = (v - current) / length;
}

processor_state::processor_state()
{
    timing.attack_time = attack_half_ms / 1000.0;
    timing.release_time = release_ms / 1000.0;
    crest.time = 0.125;
    update_coefficients(44100.0);
    // Room for the default block until the engine prepares the state.
    work.assign(2 * 1024, 0.0);
}

void processor_state::update_lookahead()
{
    const double r = sample_rate;
    // One sample at least: the attack and the smoothing divide by N.
    auto n = std::max<long>(1, std::lround(lookahead * r));
    attack_length = 0.75 * static_cast<double>(n);
    attack_length_inv = 1.0 / attack_length;
    auto m = std::max<long>(0, std::lround(0.005 * r) - n);
    // The smoothing averages the K gains its history holds, so it divides by
    // K: by 0.25 * N it would settle off target whenever N is not a multiple
    // of 4 (over the ceiling, or below 0 and flipping the polarity). For
    // multiples of 4 both are the same number. A single-sample look-ahead
    // still smooths over one sample.
    auto k = std::max<long>(1, std::lround(0.25 * static_cast<double>(n)));
    smoothing_inv = 1.0 / static_cast<double>(k);
    input_left.delay = input_right.delay = static_cast<std::int32_t>(n);
    max_left.values.delay = max_right.values.delay = static_cast<std::int32_t>(n);
    output_left.delay = output_right.delay = static_cast<std::int32_t>(m);
    gain_history_left.delay = gain_history_right.delay = static_cast<std::int32_t>(k);
}

void processor_state::update_coefficients(double rate)
{
    sample_rate = rate;
    timing.sample_rate = rate;
    for (auto* ramp : {&ceiling, &input_gain}) {
        ramp->sample_rate = rate;
        ramp->length = static_cast<std::int32_t>(std::floor(ramp->time * rate));
    }
    for (auto* m : {&meter_in_left, &meter_in_right, &meter_out_left, &meter_out_right}) {
        m->sample_rate = rate;
        m->attack_coef = coefficient(m->attack_time, rate);
        m->release_coef = coefficient(m->release_time, rate);
    }
    update_lookahead();
    timing.attack_coef = coefficient(timing.attack_time, rate);
    timing.release_coef = coefficient(timing.release_time, rate);
    crest.coef = coefficient(crest.time, rate);
    peak_release_inv = 1.0 / (peak_release * rate);
    peak_release_coef = std::exp(-time_constant / (peak_release * rate));

    std::fill(gain_history_left.buffer.begin(), gain_history_left.buffer.end(), 1.0);
    std::fill(gain_history_right.buffer.begin(), gain_history_right.buffer.end(), 1.0);
    std::fill(max_left.values.buffer.begin(), max_left.values.buffer.end(), 1.0);
    std::fill(max_right.values.buffer.begin(), max_right.values.buffer.end(), 1.0);
    // Candidates left from an earlier stream would wait for values that no
    // longer leave the window, and hold their reduction for good: the
    // window starts empty.
    max_left.count = max_right.count = 0;
    max_left.filled = max_right.filled = 0;
    smoothed_left = smoothed_right = 1.0;
    for (auto& pair : further_pairs)
        pair.update_coefficients(rate);
}

void processor_state::realign(std::int32_t old_n, std::int32_t old_m)
{
    const std::int32_t n = input_left.delay, m = output_left.delay, k = gain_history_left.delay;
    // Every sample in flight, raw in the input line or gained in the output
    // line, comes out once and when it would have: the look-ahead moves
    // only the boundary between the two lines.
    const std::int32_t moved = old_n - n;
    const bool same_delay = old_n + old_m == n + m;

    // The reduction every sample still to be gained needs: the most of its
    // window's values, held until the windows, rebuilt for the new
    // look-ahead, take over.
    const std::int32_t pending = std::max(old_n, n);
    auto hold = [&](windowed_max& w, double& red, double& slope, double& smoothed,
                    delay_line& history) {
        w.rebuild(n);
        const double needed = w.largest(pending);
        if (red < needed) {
            red = needed;
            slope = 0.0;
        }
        const double g = std::min({smoothed, 1.0, reduction_gain(red)});
        for (std::int32_t j = 0; j < k; ++j)
            history.buffer[static_cast<std::size_t>((history.index - j) & history.mask())] = g;
        smoothed = g;
        return g;
    };
    const double g_l = hold(max_left, reduction_left, slope_left, smoothed_left, gain_history_left);
    const double g_r =
        hold(max_right, reduction_right, slope_right, smoothed_right, gain_history_right);
    if (!same_delay)
        return;

    const double gain = input_gain.current;
    auto move = [&](delay_line& in, delay_line& out, double g) {
        if (moved > 0) {
            // A shorter look-ahead: the oldest raw samples take their gain
            // now and join the output line.
            for (std::int32_t age = old_n - 1; age >= n; --age) {
                const double y = in.buffer[static_cast<std::size_t>((in.index - age) & in.mask())];
                out.write(bypass ? y : y * g * gain);
            }
        } else {
            // A longer one: the newest gained samples leave the output line,
            // to be read raw from the input line again and gained anew.
            out.index = (out.index + moved) & out.mask();
        }
    };
    move(input_left, output_left, g_l);
    move(input_right, output_right, g_r);
}

void processor_state::prepare_block_size(std::int64_t buffer_size)
{
    work.assign(static_cast<std::size_t>(2 * std::max<std::int64_t>(buffer_size, 1)), 0.0);
}

processor_state processor_state::silent_copy() const
{
    processor_state p;
    p.bypass = bypass;
    p.ceiling = ceiling;
    p.input_gain = input_gain;
    p.timing.attack_time = timing.attack_time;
    p.timing.release_time = release_ms / 1000.0;
    p.crest.time = crest.time;
    p.lookahead = lookahead;
    p.peak_release = peak_release;
    p.attack_half_ms = attack_half_ms;
    p.release_ms = release_ms;
    p.slow_env_amount = slow_env_amount;
    p.stereo_link = stereo_link;
    p.auto_release_peak = auto_release_peak;
    p.auto_release_slow = auto_release_slow;
    p.punchy = punchy;
    p.widest_vectors = widest_vectors;
    p.update_coefficients(sample_rate);
    std::vector<double>().swap(p.work);
    return p;
}

void processor_state::prepare_channels(int channel_count)
{
    const auto wanted = static_cast<std::size_t>(std::max(0, channel_count - 1) / 2);
    if (further_pairs.size() > wanted)
        further_pairs.erase(further_pairs.begin() + static_cast<std::ptrdiff_t>(wanted),
                            further_pairs.end());
    further_pairs.reserve(wanted);
    while (further_pairs.size() < wanted)
        further_pairs.push_back(silent_copy());
}

void processor_state::set_parameter(model::device::limiter_param_id id, double value)
{
    using model::device::limiter_param_id;
    for (auto& pair : further_pairs)
        pair.set_parameter(id, value);
    const auto* d = model::device::limiter_params::find_descriptor(id);
    if (!d)
        return;
    const double v = model::device::clamp_to_range(*d, value);
    const double r = sample_rate;
    switch (id) {
    case limiter_param_id::global_bypass:
        bypass = v > 0.0;
        break;
    case limiter_param_id::input_gain_db:
        input_gain.set_target(std::pow(10.0, v / 20.0));
        break;
    case limiter_param_id::out_ceiling_db:
        ceiling.set_target(std::pow(10.0, -v / 20.0));
        break;
    case limiter_param_id::lookahead: {
        const std::int32_t old_n = input_left.delay, old_m = output_left.delay;
        lookahead = v / 1000.0;
        update_lookahead();
        if (input_left.delay != old_n)
            realign(old_n, old_m);
        break;
    }
    case limiter_param_id::peak_release:
        peak_release = v / 1000.0;
        peak_release_inv = 1.0 / (peak_release * r);
        peak_release_coef = std::exp(-time_constant / (peak_release * r));
        break;
    case limiter_param_id::attack:
        attack_half_ms = v / 2.0;
        timing.attack_time = v / 2000.0;
        timing.attack_coef = coefficient(timing.attack_time, r);
        break;
    case limiter_param_id::release:
        release_ms = v;
        timing.release_time = v / 1000.0;
        timing.release_coef = coefficient(timing.release_time, r);
        break;
    case limiter_param_id::crest_rms_time:
        crest.time = v / 1000.0;
        crest.coef = coefficient(crest.time, r);
        break;
    case limiter_param_id::slow_env_amount:
        slow_env_amount = v;
        break;
    case limiter_param_id::punchy:
        punchy = v > 0.0;
        break;
    case limiter_param_id::auto_release_peak:
        auto_release_peak = v > 0.0;
        break;
    case limiter_param_id::auto_release_slow:
        auto_release_slow = v > 0.0;
        if (!auto_release_slow) {
            timing.release_time = release_ms / 1000.0;
            timing.release_coef = coefficient(timing.release_time, r);
        }
        break;
    case limiter_param_id::stereo_link:
        stereo_link = v;
        break;
    }
}

void prepare(const std::shared_ptr<processor_state>& s, const audio::settings& settings)
{
    s->update_coefficients(static_cast<double>(settings.sample_rate));
    s->prepare_block_size(settings.buffer_size);
    s->prepare_channels(settings.channels);
}

} // namespace osr::dsp::limiter
