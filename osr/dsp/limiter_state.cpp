#include "osr/dsp/limiter_state.hpp"

#include "osr/dsp/denormals.hpp"
#include "osr/dsp/limiter_params.hpp"
#include "osr/model/arrangement/devices.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include <immintrin.h>
#include <sleef.h>

// sleef.h declares its AVX and AVX-512 variants only to code compiled for
// them; here they are called only where the processor has them.
extern "C" {
__m256d Sleef_cinz_expd4_u10avx(__m256d);
__m512d Sleef_cinz_expd8_u10avx512fnofma(__m512d);
}

namespace osr::dsp::limiter {

namespace {

inline double one_pole(double seconds, double rate) noexcept
{
    const double t = seconds * rate;
    return t > 0.0 ? std::exp(-time_constant / t) : 0.0;
}

// exp as the limiter's vector passes compute it (see exp_span below):
// without fused multiply-adds, the same bits at every vector width.
double exp_one(double x) noexcept
{
    return _mm_cvtsd_f64(Sleef_cinz_expd2_u10sse2(_mm_set1_pd(x)));
}

} // namespace

double coefficient(double seconds, double rate) noexcept
{
    return one_pole(seconds, rate);
}

double reduction_gain(double db) noexcept
{
    // The limiter's own exp, a third of the cost of pow; the two differ by a
    // few units in the last place of a double.
    return exp_one(db * -0.11512925464970229);
}

namespace {

// A new value among a window's falling candidates: the newer ones below it
// go (the last one's place is taken over), and it becomes the newest.
inline void place_candidate(double* cand, std::int32_t& position, std::int32_t& count,
                            double e) noexcept
{
    constexpr std::int32_t mask = 2047;
    if (count > 0) {
        for (;;) {
            if (!(cand[position] < e)) {
                position = (position + 1) & mask;
                break;
            }
            if (count == 1) {
                count = 0;
                break;
            }
            --count;
            position = (position - 1) & mask;
        }
    }
    cand[position] = e;
    ++count;
}

} // namespace

void windowed_max::rebuild(std::int32_t length)
{
    count = 0;
    length = std::min(length, filled);
    const std::int32_t vmask = values.mask();
    for (std::int32_t age = length - 1; age >= 0; --age)
        place_candidate(candidates.data(), position, count,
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

void processor_state::set_parameter(model::device::limiter_param_id id, double value)
{
    using model::device::limiter_param_id;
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

namespace {

// A delay line's hot fields, held in registers for one block.
struct ring
{
    double* buf;
    std::int32_t index;
    std::int32_t delay;
    std::int32_t mask;

    explicit ring(delay_line& d)
        : buf(d.buffer.data()), index(d.index), delay(d.delay), mask(d.mask())
    {
    }
    void write(double v)
    {
        index = (index + 1) & mask;
        buf[index] = v;
    }
    double read() const { return buf[(index - delay) & mask]; }
    void store(delay_line& d) const { d.index = index; }

    // n entries from position `from` (modulo the size) into out, and back.
    void copy_from(std::int64_t from, double* out, std::int64_t n) const
    {
        const std::int64_t start = from & mask;
        const std::int64_t first = std::min(n, std::int64_t{mask} + 1 - start);
        std::copy_n(buf + start, first, out);
        std::copy_n(buf, n - first, out + first);
    }
    void copy_to(std::int64_t to, const double* v, std::int64_t n)
    {
        const std::int64_t start = to & mask;
        const std::int64_t first = std::min(n, std::int64_t{mask} + 1 - start);
        std::copy_n(v, first, buf + start);
        std::copy_n(v + first, n - first, buf);
    }

    // n writes of v, each followed by a read into out, as block copies (n
    // and the delay below the ring's size): the first `delay` reads give
    // what the ring held, the others the values written `delay` before.
    void exchange(const double* v, double* out, std::int64_t n)
    {
        const std::int64_t size = std::int64_t{mask} + 1;
        if (delay >= size || n > size) {
            for (std::int64_t i = 0; i < n; ++i) {
                write(v[i]);
                out[i] = read();
            }
            return;
        }
        const std::int64_t kept = std::min<std::int64_t>(delay, n);
        copy_from(index + 1 - delay, out, kept);
        std::copy_n(v, n - kept, out + kept);
        append(v, n);
    }
    // The values the next n reads give (n at most the delay): in place
    // where they do not wrap, else copied into scratch.
    const double* held(std::int64_t n, double* scratch) const
    {
        const std::int64_t start = (index + 1 - delay) & mask;
        if (start + n <= std::int64_t{mask} + 1)
            return buf + start;
        copy_from(start, scratch, n);
        return scratch;
    }
    // n writes of v, with no read (n at most the ring's size).
    void append(const double* v, std::int64_t n)
    {
        copy_to(index + 1, v, n);
        index = static_cast<std::int32_t>((index + n) & mask);
    }
    // n writes of v (n at most the ring's size).
    void fill(double v, std::int64_t n)
    {
        const std::int64_t start = (index + 1) & mask;
        const std::int64_t first = std::min(n, std::int64_t{mask} + 1 - start);
        std::fill_n(buf + start, first, v);
        std::fill_n(buf, n - first, v);
        index = static_cast<std::int32_t>((index + n) & mask);
    }
    // The next `delay` reads would all give v.
    bool holds_only(double v) const
    {
        for (std::int32_t k = 0; k < delay; ++k)
            if (buf[(index - k) & mask] != v)
                return false;
        return true;
    }
};

struct ramp_cursor
{
    double current;
    double target;
    double step;
    std::int32_t remaining;

    explicit ramp_cursor(const gain_ramp& r)
        : current(r.current), target(r.target), step(r.step), remaining(r.remaining)
    {
    }
    double next()
    {
        if (remaining >= 1) {
            --remaining;
            current += step;
        } else {
            current = target;
        }
        return current;
    }
    // The next n values; a ramp at its target stays there, and says so.
    bool run(double* out, std::int64_t n)
    {
        if (remaining == 0 && current == target) {
            std::fill_n(out, n, target);
            return true;
        }
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = next();
        return false;
    }
    void store(gain_ramp& r) const
    {
        r.current = current;
        r.remaining = remaining;
    }
};

struct max_cursor
{
    static constexpr std::int32_t mask = 2047;
    double* cand;
    std::int32_t position;
    std::int32_t count;
    ring values;

    explicit max_cursor(windowed_max& w)
        : cand(w.candidates.data()), position(w.position), count(w.count), values(w.values)
    {
    }

    // One value in, and the value leaving the window, from the value ring
    // (which the caller moved).
    double push(double e, double leaving)
    {
        place_candidate(cand, position, count, e);
        const double m = cand[(position - (count - 1)) & mask];
        if (leaving == m)
            --count;
        return m;
    }
    // The window holds only zeros: its largest (oldest) candidate is 0, no
    // value is below 0, and the values leaving it are 0 too.
    bool at_rest() const
    {
        return count >= 1 && cand[(position - (count - 1)) & mask] == 0.0 && values.holds_only(0.0);
    }
    // n calls of push(0) on a window at rest, which stays at rest (n at
    // most the buffers' size).
    void push_rest(std::int64_t n)
    {
        values.fill(0.0, n);
        const std::int64_t start = (position + 1) & mask;
        const std::int64_t first = std::min<std::int64_t>(n, mask + 1 - start);
        std::fill_n(cand + start, first, 0.0);
        std::fill_n(cand, n - first, 0.0);
        position = static_cast<std::int32_t>((position + n) & mask);
    }
    // Both windows hold the same candidates and will release the same
    // values: pushed the same values, they give the same maxima.
    bool same_as(const max_cursor& o) const
    {
        if (count != o.count || values.delay != o.values.delay)
            return false;
        for (std::int32_t k = 0; k < count; ++k)
            if (cand[(position - k) & mask] != o.cand[(o.position - k) & mask])
                return false;
        for (std::int32_t age = 0; age < values.delay; ++age)
            if (values.buf[(values.index - age) & values.mask] !=
                o.values.buf[(o.values.index - age) & o.values.mask])
                return false;
        return true;
    }
    // The state `o`, which was the same as this one, reached by pushing the
    // n values e.
    void take_over(const max_cursor& o, const double* e, std::int64_t n)
    {
        position = o.position;
        count = o.count;
        for (std::int32_t k = 0; k < count; ++k)
            cand[(position - k) & mask] = o.cand[(position - k) & mask];
        values.append(e, n);
    }
    void store(windowed_max& w) const
    {
        w.position = position;
        w.count = count;
        values.store(w.values);
    }
};

// One meter's recurrence over a block.
struct meter_cursor
{
    level_meter& m;
    double value, highest, ca, cr;

    explicit meter_cursor(level_meter& meter)
        : m(meter), value(meter.value), highest(meter.highest), ca(meter.attack_coef),
          cr(meter.release_coef)
    {
    }
    void next(double x)
    {
        const double a = std::fabs(x);
        value = value < a ? ca * value + (1.0 - ca) * a : cr * value;
        highest = std::max(highest, value);
    }
    void store(std::int64_t frames)
    {
        m.value = value;
        m.highest = highest;
        if (m.reset) {
            m.reset = false;
            m.highest = frames > 0 ? value : 0.0;
        }
    }
};

// A pair of meters in one loop, so that their recurrences overlap.
void run_meters(level_meter& ml, level_meter& mr, const double* l, const double* r,
                std::int64_t frames) noexcept
{
    meter_cursor a(ml), b(mr);
    for (std::int64_t i = 0; i < frames; ++i) {
        a.next(l[i]);
        b.next(r[i]);
    }
    a.store(frames);
    b.store(frames);
}

// std::max(a, b) and std::min(a, b) of every lane, NaN and signed zeros
// included: the operands go in swapped.
inline __m128d max2(__m128d a, __m128d b) noexcept
{
    return _mm_max_pd(b, a);
}
inline __m128d min2(__m128d a, __m128d b) noexcept
{
    return _mm_min_pd(b, a);
}
// c ? a : b, lane by lane.
inline __m128d select2(__m128d c, __m128d a, __m128d b) noexcept
{
    return _mm_or_pd(_mm_and_pd(c, a), _mm_andnot_pd(c, b));
}
inline __m128d abs2(__m128d x) noexcept
{
    return _mm_and_pd(x, _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff)));
}

// A left and a right meter as the lanes of one vector, with no branch on
// whether a sample rises over the value: the same recurrence as
// meter_cursor's.
struct meter_pair
{
    meter_cursor& l;
    meter_cursor& r;
    __m128d value, highest, ca, rest, cr;

    meter_pair(meter_cursor& left, meter_cursor& right)
        : l(left), r(right), value(_mm_set_pd(r.value, l.value)),
          highest(_mm_set_pd(r.highest, l.highest)), ca(_mm_set_pd(r.ca, l.ca)),
          rest(_mm_set_pd(1.0 - r.ca, 1.0 - l.ca)), cr(_mm_set_pd(r.cr, l.cr))
    {
    }
    void next(double x_l, double x_r) noexcept
    {
        const __m128d a = abs2(_mm_set_pd(x_r, x_l));
        value =
            select2(_mm_cmplt_pd(value, a), _mm_add_pd(_mm_mul_pd(ca, value), _mm_mul_pd(rest, a)),
                    _mm_mul_pd(cr, value));
        highest = max2(highest, value);
    }
    ~meter_pair()
    {
        _mm_storel_pd(&l.value, value);
        _mm_storeh_pd(&r.value, value);
        _mm_storel_pd(&l.highest, highest);
        _mm_storeh_pd(&r.highest, highest);
    }
    meter_pair(const meter_pair&) = delete;
    meter_pair& operator=(const meter_pair&) = delete;
};

// The crest detector's squared peak and mean as the lanes of one vector:
// both follow s2 by the same step, the peak never below s2 (the mean's
// lane is held against -infinity, which changes nothing).
struct crest_pair
{
    double& peak2;
    double& mean2;
    __m128d v, step;

    crest_pair(double& peak, double& mean, double k)
        : peak2(peak), mean2(mean), v(_mm_set_pd(mean, peak)), step(_mm_set1_pd(k))
    {
    }
    void next(double s2) noexcept
    {
        const __m128d s = _mm_set1_pd(s2);
        v = max2(_mm_set_pd(-std::numeric_limits<double>::infinity(), s2),
                 _mm_add_pd(v, _mm_mul_pd(_mm_sub_pd(s, v), step)));
    }
    ~crest_pair()
    {
        _mm_storel_pd(&peak2, v);
        _mm_storeh_pd(&mean2, v);
    }
    crest_pair(const crest_pair&) = delete;
    crest_pair& operator=(const crest_pair&) = delete;
};

// The gains of the reductions, 10^(-R / 20), over whole spans of frames, as
// vectors of two, four or eight lanes, the widest the processor has. The
// variants without fused multiply-adds give the same bits on every width
// (and every machine), and a lane's result does not depend on its
// neighbours, so neither do the bits on where a span starts or ends. Only
// the output takes these gains, and a unit in their last place moves it by
// as little.
constexpr std::int64_t span = 128;
// Room for the lanes past a span's end that the widest vector reads.
constexpr std::int64_t padded = span + 8;

using span_fn = void (*)(const double*, double*, std::int64_t) noexcept;

void exp_sse2(const double* x, double* out, std::int64_t n) noexcept
{
    for (std::int64_t i = 0; i < n; i += 2)
        _mm_storeu_pd(out + i, Sleef_cinz_expd2_u10sse2(_mm_loadu_pd(x + i)));
}

__attribute__((target("avx"))) void exp_avx(const double* x, double* out, std::int64_t n) noexcept
{
    for (std::int64_t i = 0; i < n; i += 4)
        _mm256_storeu_pd(out + i, Sleef_cinz_expd4_u10avx(_mm256_loadu_pd(x + i)));
}

__attribute__((target("avx512f"))) void exp_avx512(const double* x, double* out,
                                                   std::int64_t n) noexcept
{
    for (std::int64_t i = 0; i < n; i += 8)
        _mm512_storeu_pd(out + i, Sleef_cinz_expd8_u10avx512fnofma(_mm512_loadu_pd(x + i)));
}

// The divisions and square roots of the release coefficients' arguments
// and of the smoothing's steps, over spans as vectors: exact in any width,
// they give the scalar formulas' bits, and kept out of the loops that carry
// the recurrences they would slow.
struct span_arithmetic
{
    // The peak release's argument, -0.477121254715 * crest2 / (peak
    // release * rate).
    void (*peak_args)(const double* crest2, double time_rate, double* out, std::int64_t n) noexcept;
    // The slow release's, -log10(9) / t with t = release_ms * 0.3 /
    // sqrt(crest2) / 1000 * rate, or -1e300 (whose exp is 0, the
    // coefficient of a time of 0) where t is not positive.
    void (*slow_args)(const double* crest2, double scaled, double rate, double* out,
                      std::int64_t n) noexcept;
    // (g - leaving) / k.
    void (*steps)(const double* g, const double* leaving, double k, double* out,
                  std::int64_t n) noexcept;
};

inline double peak_arg(double crest2, double time_rate) noexcept
{
    return -0.477121254715 * crest2 / time_rate;
}

inline double slow_arg(double crest2, double scaled, double rate) noexcept
{
    const double t = scaled / std::sqrt(crest2) / 1000.0 * rate;
    return t > 0.0 ? -time_constant / t : -1e300;
}

using d2 = double __attribute__((vector_size(16)));
using d4 = double __attribute__((vector_size(32)));
using d8 = double __attribute__((vector_size(64)));

// The arithmetic of span_arithmetic for vectors V of the target's width,
// with the target's square root, then frame by frame for the frames past the
// last whole vector.
#define OSR_LIMITER_KERNELS(name, V, root, target_attr)                                            \
    target_attr void name##_peak_args(const double* c, double d, double* out,                      \
                                      std::int64_t n) noexcept                                     \
    {                                                                                              \
        constexpr std::int64_t w = sizeof(V) / sizeof(double);                                     \
        std::int64_t j = 0;                                                                        \
        for (; j + w <= n; j += w) {                                                               \
            V x;                                                                                   \
            __builtin_memcpy(&x, c + j, sizeof x);                                                 \
            const V a = -0.477121254715 * x / d;                                                   \
            __builtin_memcpy(out + j, &a, sizeof a);                                               \
        }                                                                                          \
        for (; j < n; ++j)                                                                         \
            out[j] = peak_arg(c[j], d);                                                            \
    }                                                                                              \
    target_attr void name##_slow_args(const double* c, double scaled, double rate, double* out,    \
                                      std::int64_t n) noexcept                                     \
    {                                                                                              \
        constexpr std::int64_t w = sizeof(V) / sizeof(double);                                     \
        std::int64_t j = 0;                                                                        \
        for (; j + w <= n; j += w) {                                                               \
            V x;                                                                                   \
            __builtin_memcpy(&x, c + j, sizeof x);                                                 \
            const V t = scaled / V(root(x)) / 1000.0 * rate;                                       \
            const V a = t > 0.0 ? -time_constant / t : t - t - 1e300;                              \
            __builtin_memcpy(out + j, &a, sizeof a);                                               \
        }                                                                                          \
        for (; j < n; ++j)                                                                         \
            out[j] = slow_arg(c[j], scaled, rate);                                                 \
    }                                                                                              \
    target_attr void name##_steps(const double* g, const double* leaving, double k, double* out,   \
                                  std::int64_t n) noexcept                                         \
    {                                                                                              \
        constexpr std::int64_t w = sizeof(V) / sizeof(double);                                     \
        std::int64_t j = 0;                                                                        \
        for (; j + w <= n; j += w) {                                                               \
            V a, b;                                                                                \
            __builtin_memcpy(&a, g + j, sizeof a);                                                 \
            __builtin_memcpy(&b, leaving + j, sizeof b);                                           \
            const V q = (a - b) / k;                                                               \
            __builtin_memcpy(out + j, &q, sizeof q);                                               \
        }                                                                                          \
        for (; j < n; ++j)                                                                         \
            out[j] = (g[j] - leaving[j]) / k;                                                      \
    }

// The masked square root: GCC's plain one starts from an undefined vector,
// which it warns of as uninitialised.
__attribute__((target("avx512f"))) inline __m512d sqrt8(__m512d x)
{
    return _mm512_maskz_sqrt_pd(0xff, x);
}

OSR_LIMITER_KERNELS(sse2, d2, _mm_sqrt_pd, )
OSR_LIMITER_KERNELS(avx, d4, _mm256_sqrt_pd, __attribute__((target("avx"))))
OSR_LIMITER_KERNELS(avx512, d8, sqrt8, __attribute__((target("avx512f"))))
#undef OSR_LIMITER_KERNELS

struct span_math : span_arithmetic
{
    span_fn exp;
    std::int64_t width;
};

// By instruction set, narrowest first.
constexpr span_math math_by_isa[3] = {
    {{sse2_peak_args, sse2_slow_args, sse2_steps}, exp_sse2, 2},
    {{avx_peak_args, avx_slow_args, avx_steps}, exp_avx, 4},
    {{avx512_peak_args, avx512_slow_args, avx512_steps}, exp_avx512, 8},
};

vector_isa machine_isa() noexcept
{
    __builtin_cpu_init(); // may run before the runtime's own initialisation
    if (__builtin_cpu_supports("avx512f"))
        return vector_isa::avx512;
    return __builtin_cpu_supports("avx") ? vector_isa::avx2 : vector_isa::sse2;
}

// Known when the library loads, so the audio thread never waits on a first
// use.
const vector_isa machine_span_isa = machine_isa();

const span_math& math_for(vector_isa widest) noexcept
{
    return math_by_isa[static_cast<int>(std::min(widest, machine_span_isa))];
}

// n values of x from x[0], padded with copies of the last to a whole
// number of vectors; returns that number of lanes.
std::int64_t pad(const span_math& m, double* x, std::int64_t n) noexcept
{
    const std::int64_t w = m.width;
    const std::int64_t lanes = (n + w - 1) / w * w;
    for (std::int64_t i = n; i < lanes; ++i)
        x[i] = x[n - 1];
    return lanes;
}

void exp_span(const span_math& m, double* x, double* out, std::int64_t n) noexcept
{
    m.exp(x, out, pad(m, x, n));
}

// The release coefficients that follow the crest factor, for the frames
// that use them. They steer the reduction, whose attack and release turn on
// comparisons with the window's maximum: a coefficient one unit in the last
// place off would, at the end of some attack, take an extra step of it and
// release that over hundreds of frames. So they are the scalar formula's own
// numbers, through the standard library's exp. They are computed a run of
// frames ahead (called one frame at a time from the reduction's loop, the
// calls would cost that loop its registers).
struct release_coefficients
{
    static constexpr std::int64_t run = 16;

    const span_math& math;
    const double* crest2;
    std::int64_t n;
    double peak_time_rate; // peak release (seconds) * rate
    double release_ms;
    double rate;
    double peak[span];
    double slow[span];
    std::int64_t peak_to = 0, slow_to = 0;

    static double peak_of(double crest2, double peak_time_rate) noexcept
    {
        return std::exp(peak_arg(crest2, peak_time_rate));
    }
    static double slow_of(double crest2, double release_ms, double rate) noexcept
    {
        return std::exp(slow_arg(crest2, release_ms * 0.3, rate));
    }
    [[gnu::noinline]] void compute_peak(std::int64_t from) noexcept
    {
        const std::int64_t to = std::min(n, from + run);
        math.peak_args(crest2 + from, peak_time_rate, peak + from, to - from);
        for (std::int64_t j = from; j < to; ++j)
            peak[j] = std::exp(peak[j]);
        peak_to = to;
    }
    [[gnu::noinline]] void compute_slow(std::int64_t from) noexcept
    {
        const std::int64_t to = std::min(n, from + run);
        math.slow_args(crest2 + from, release_ms * 0.3, rate, slow + from, to - from);
        for (std::int64_t j = from; j < to; ++j)
            slow[j] = std::exp(slow[j]);
        slow_to = to;
    }
    // Frames are asked for in order.
    double peak_at(std::int64_t i) noexcept
    {
        if (i >= peak_to) [[unlikely]]
            compute_peak(i);
        return peak[i];
    }
    double slow_at(std::int64_t i) noexcept
    {
        if (i >= slow_to) [[unlikely]]
            compute_slow(i);
        return slow[i];
    }
};

// f over the frames of both channels, or over the left one alone when the
// right one is the same all through the span (linked sides usually are).
template <class F>
void both_sides(F f, double* left, double* right, double* out_l, double* out_r,
                std::int64_t n) noexcept
{
    if (std::equal(left, left + n, right)) {
        f(left, out_l, n);
        std::copy_n(out_l, n, out_r);
    } else {
        f(left, out_l, n);
        f(right, out_r, n);
    }
}

// The detector of two frames: the over-amounts of the input scaled by the
// ceiling and the input gain, linked, into over_l and over_r (their larger
// raising top), and the crest detector's input s2 from the delayed samples,
// returned.
inline __m128d detect_two(__m128d x_l, __m128d x_r, __m128d y_l, __m128d y_r, __m128d ceil,
                          __m128d gain, double link, double* over_l, double* over_r,
                          __m128d& top) noexcept
{
    const __m128d one = _mm_set1_pd(1.0), k = _mm_set1_pd(link);
    const __m128d d_l = _mm_mul_pd(_mm_mul_pd(abs2(x_l), ceil), gain);
    const __m128d d_r = _mm_mul_pd(_mm_mul_pd(abs2(x_r), ceil), gain);
    const __m128d o_l = max2(d_l, one), o_r = max2(d_r, one);
    const __m128d hi = max2(o_l, o_r);
    const __m128d left_lower = _mm_cmplt_pd(o_l, o_r);
    const __m128d linked_l =
        select2(left_lower, _mm_add_pd(o_l, _mm_mul_pd(_mm_sub_pd(hi, o_l), k)), o_l);
    const __m128d linked_r =
        select2(left_lower, o_r, _mm_add_pd(o_r, _mm_mul_pd(_mm_sub_pd(hi, o_r), k)));
    _mm_storeu_pd(over_l, linked_l);
    _mm_storeu_pd(over_r, linked_r);
    top = _mm_max_pd(top, _mm_max_pd(linked_l, linked_r));
    const __m128d sq = max2(max2(abs2(y_l), abs2(y_r)), _mm_set1_pd(0.000001));
    return _mm_mul_pd(sq, sq);
}

// Stands in for the output meters where they run later.
struct no_meter
{
};

// The per-frame limiting loop, over spans in four passes: the detector
// (delays, ramps, crest factor, over-amounts), the over-amounts'
// logarithms, the reduction's recurrence, and the gains with their
// smoothing. Only the recurrence waits on the frame before; the other
// passes run over the span (the gains' exponentials as vectors), and only
// in spans that need them. The switches are template arguments so the loop
// carries no test of them.
template <bool AutoPeak, bool AutoSlow, bool Punchy>
void limit(processor_state& s, double* left, double* right, std::int64_t frames) noexcept
{
    ramp_cursor ceiling(s.ceiling);
    ramp_cursor input_gain(s.input_gain);
    ring in_l(s.input_left), in_r(s.input_right);
    ring out_l(s.output_left), out_r(s.output_right);
    ring hist_l(s.gain_history_left), hist_r(s.gain_history_right);
    max_cursor max_l(s.max_left), max_r(s.max_right);
    // The level meters ride along in the passes that read their samples,
    // where their recurrences overlap the limiter's own.
    meter_cursor in_meter_l(s.meter_in_left), in_meter_r(s.meter_in_right);
    meter_cursor out_meter_l(s.meter_out_left), out_meter_r(s.meter_out_right);

    const span_math& math = math_for(s.widest_vectors);
    const double r = s.sample_rate;
    const double link = s.stereo_link;
    const double amount = s.slow_env_amount;
    const double attack_length = s.attack_length;
    // The smoothing averages the K gains its history holds.
    const double smoothing = s.gain_history_left.delay;
    const double release_ms = s.release_ms;
    const double c_att = s.timing.attack_coef;
    const double c_crest = s.crest.coef;

    double peak2 = s.crest.peak2;
    double mean2 = s.crest.mean2;
    double env = s.slow_envelope;
    double red_l = s.reduction_left, red_r = s.reduction_right;
    double slope_l = s.slope_left, slope_r = s.slope_right;
    double sm_l = s.smoothed_left, sm_r = s.smoothed_right;
    double max_red_l = s.max_reduction_left, max_red_r = s.max_reduction_right;
    double max_env = s.max_slow_envelope;
    bool reset = s.reset_maxima;

    // Without the automatic releases their coefficients do not change
    // within a block.
    double p = s.peak_release_coef;
    double release_time = s.timing.release_time;
    double c_rel = s.timing.release_coef;
    if constexpr (!AutoPeak)
        p = std::exp(-time_constant / (s.peak_release * r));
    if constexpr (!AutoSlow) {
        release_time = release_ms * 0.9 / 1000.0;
        c_rel = coefficient(release_time, r);
    }

    // Nothing to release: no reduction, no envelope, both windows holding
    // only zeros and both gain histories only ones.
    auto at_rest = [&] {
        return red_l == 0.0 && red_r == 0.0 && slope_l == 0.0 && slope_r == 0.0 && env == 0.0 &&
               sm_l == 1.0 && sm_r == 1.0 && max_l.at_rest() && max_r.at_rest() &&
               hist_l.holds_only(1.0) && hist_r.holds_only(1.0);
    };

    const double crest_step = 1.0 - c_crest;
    double crest2 = 0.0;
    bool resting = false;
    for (std::int64_t base = 0; base < frames; base += span) {
        const std::int64_t n = std::min(span, frames - base);
        double* const L = left + base;
        double* const R = right + base;
        double y_l[span], y_r[span], ceil[span], gain[span];
        double over_l[padded], over_r[padded], crest[padded];
        double peaks[span], means[span];

        // The ramps, then the look-ahead delay as block copies.
        ceiling.run(ceil, n);
        const bool unity_gain = input_gain.run(gain, n) && gain[0] == 1.0;
        in_l.exchange(L, y_l, n);
        in_r.exchange(R, y_r, n);

        // When every read of the output delay in this span gives what it
        // holds now (a delay of at least the span), the span's output is
        // known before its gains: it replaces the input, which only the
        // detector reads, in the detector's loop, and the output meters run
        // there too.
        const bool early_out = out_l.delay >= n;
        double scratch_l[span], scratch_r[span];
        const double* held_l = early_out ? out_l.held(n, scratch_l) : nullptr;
        const double* held_r = early_out ? out_r.held(n, scratch_r) : nullptr;

        // The span's recurrences (the crest detector's, the meters') in one
        // loop with the detector, whose frames wait on no other frame: its
        // work fills the recurrences' latencies. Every over-amount is at
        // least 1, so the span goes over when their largest does.
        __m128d top = _mm_set1_pd(1.0);
        {
            meter_pair in(in_meter_l, in_meter_r);
            crest_pair c(peak2, mean2, crest_step);
            auto scan = [&](auto& out) {
                auto one_frame = [&](std::int64_t i, double s) {
                    in.next(L[i], R[i]);
                    c.next(s);
                    if constexpr (!std::is_same_v<std::decay_t<decltype(out)>, no_meter>) {
                        L[i] = held_l[i];
                        R[i] = held_r[i];
                        out.next(L[i], R[i]);
                    }
                    _mm_storel_pd(peaks + i, c.v);
                    _mm_storeh_pd(means + i, c.v);
                };
                std::int64_t i = 0;
                for (; i + 2 <= n; i += 2) {
                    const __m128d sq =
                        detect_two(_mm_loadu_pd(L + i), _mm_loadu_pd(R + i), _mm_loadu_pd(y_l + i),
                                   _mm_loadu_pd(y_r + i), _mm_loadu_pd(ceil + i),
                                   _mm_loadu_pd(gain + i), link, over_l + i, over_r + i, top);
                    one_frame(i, _mm_cvtsd_f64(sq));
                    one_frame(i + 1, _mm_cvtsd_f64(_mm_unpackhi_pd(sq, sq)));
                }
                if (i < n) {
                    double o_l[2], o_r[2];
                    const __m128d sq =
                        detect_two(_mm_load_sd(L + i), _mm_load_sd(R + i), _mm_load_sd(y_l + i),
                                   _mm_load_sd(y_r + i), _mm_load_sd(ceil + i),
                                   _mm_load_sd(gain + i), link, o_l, o_r, top);
                    over_l[i] = o_l[0];
                    over_r[i] = o_r[0];
                    one_frame(i, _mm_cvtsd_f64(sq));
                }
            };
            if (early_out) {
                meter_pair out(out_meter_l, out_meter_r);
                scan(out);
            } else {
                no_meter out;
                scan(out);
            }
        }
        const bool over = _mm_movemask_pd(_mm_cmpneq_pd(top, _mm_set1_pd(1.0))) != 0;

        // The gained samples into the output delay; where the span's output
        // was not known early, it and the output meters come from there.
        auto to_output = [&](const double* v_l, const double* v_r) {
            if (early_out) {
                out_l.append(v_l, n);
                out_r.append(v_r, n);
                return;
            }
            out_l.exchange(v_l, L, n);
            out_r.exchange(v_r, R, n);
            meter_pair out(out_meter_l, out_meter_r);
            for (std::int64_t i = 0; i < n; ++i)
                out.next(L[i], R[i]);
        };
        crest2 = peaks[n - 1] / means[n - 1];

        // Under the ceiling all through the span, with nothing left to
        // release: every over-amount is 1 and its logarithm 0, the windows'
        // maxima stay 0, the reductions and the envelope stay at 0 and every
        // gain at exactly 1. The passes below would compute just that; here
        // only the delay lines and windows move. A span at rest leaves the
        // state at rest.
        if (!over && (resting || at_rest())) {
            resting = true;
            red_l = red_l + slope_l;
            red_r = red_r + slope_r;
            max_l.push_rest(n);
            max_r.push_rest(n);
            hist_l.fill(1.0, n);
            hist_r.fill(1.0, n);
            // y * 1 * G, which is y itself where G is 1.
            double v_l[span], v_r[span];
            const double* to_l = y_l;
            const double* to_r = y_r;
            if (!unity_gain) {
                for (std::int64_t i = 0; i < n; ++i) {
                    v_l[i] = y_l[i] * 1.0 * gain[i];
                    v_r[i] = y_r[i] * 1.0 * gain[i];
                }
                to_l = v_l;
                to_r = v_r;
            }
            to_output(to_l, to_r);
            if (reset) {
                reset = false;
                max_red_l = red_l;
                max_red_r = red_r;
                max_env = amount * std::sqrt(env);
            } else {
                max_red_l = std::max(max_red_l, red_l);
                max_red_r = std::max(max_red_r, red_r);
                max_env = std::max(max_env, amount * std::sqrt(env));
            }
            continue;
        }
        resting = false;

        for (std::int64_t i = 0; i < n; ++i)
            crest[i] = peaks[i] / means[i];

        // log10 of the louder side is both its reduction and the envelope's
        // input; the link leaves that side unchanged. Under the ceiling the
        // over-amount is exactly 1 and its logarithm exactly 0. The window's
        // maxima steer the reduction (see release_coefficients), so these
        // are the standard library's log10, not a vector approximation.
        double log_l[span], log_r[span];
        if (over) {
            auto log10_of = [](const double* o, double* out, std::int64_t k) {
                for (std::int64_t i = 0; i < k; ++i)
                    out[i] = o[i] == 1.0 ? 0.0 : std::log10(o[i]);
            };
            if (std::equal(over_l, over_l + n, over_r)) {
                log10_of(over_l, log_l, n);
                std::copy_n(log_l, n, log_r);
            } else {
                log10_of(over_l, log_l, n);
                log10_of(over_r, log_r, n);
            }
        } else {
            std::fill_n(log_l, n, 0.0);
            std::fill_n(log_r, n, 0.0);
        }

        release_coefficients coefs{math, crest, n, s.peak_release * r, release_ms, r, {}, {}};
        double reduced_l[padded], reduced_r[padded];
        bool reducing = false;
        double e_l[span], e_r[span], gone_l[span], gone_r[span];
        for (std::int64_t i = 0; i < n; ++i) {
            e_l[i] = 20.0 * log_l[i];
            e_r[i] = 20.0 * log_r[i];
        }
        // Linked sides usually have the same over-amounts; when their
        // windows and reductions are the same too, the right side's frames
        // would repeat the left's, and take its results.
        const bool one_side = std::equal(log_l, log_l + n, log_r) && red_l == red_r &&
                              slope_l == slope_r && max_l.same_as(max_r);
        max_l.values.exchange(e_l, gone_l, n);
        if (!one_side)
            max_r.values.exchange(e_r, gone_r, n);
        auto frames_of = [&]<bool Both>() {
            for (std::int64_t i = 0; i < n; ++i) {
                const double h = !Both || !(over_l[i] < over_r[i]) ? log_l[i] : log_r[i];
                const double m_l = max_l.push(e_l[i], gone_l[i]);
                const double m_r = Both ? max_r.push(e_r[i], gone_r[i]) : m_l;

                // The release coefficients follow the crest factor frame by
                // frame, but most frames need neither (a level that is not
                // reducing, an envelope at rest).
                auto slow_release = [&] {
                    if constexpr (AutoSlow)
                        c_rel = coefs.slow_at(i);
                    return c_rel;
                };

                double level;
                if constexpr (!Punchy) {
                    const double q = (20.0 * h) * (20.0 * h);
                    // An envelope at 0 stays at 0 whatever the coefficient.
                    env = q > env ? env * c_att + q * (1.0 - c_att)
                                  : (env == 0.0 ? env : env * slow_release());
                    level = std::sqrt(env);
                } else {
                    const double coef = env < m_l ? c_att : slow_release();
                    env = coef * env + (1.0 - coef) * m_l;
                    level = env;
                }
                const double l = amount * level;

                const bool release_l = !(red_l <= m_l);
                const bool release_r = Both ? !(red_r <= m_r) : release_l;
                if constexpr (AutoPeak)
                    if (release_l || release_r)
                        p = coefs.peak_at(i);
                // A side's reduction attacks along its slope toward the
                // window's maximum, or releases toward it (or the envelope).
                auto follow = [&](double& red, double& slope, double m, bool release) {
                    if (!release) {
                        if (red + slope * attack_length < m)
                            slope = (m - red) / attack_length;
                        red = red + slope;
                    } else {
                        red = red * p + std::max(l, m) * (1.0 - p);
                        slope = 0.0;
                    }
                };
                follow(red_l, slope_l, m_l, release_l);
                if constexpr (Both) {
                    follow(red_r, slope_r, m_r, release_r);
                } else {
                    red_r = red_l;
                    slope_r = slope_l;
                }
                reduced_l[i] = red_l;
                reduced_r[i] = red_r;
                reducing = reducing || red_l != 0.0 || red_r != 0.0;

                if (reset) {
                    reset = false;
                    max_red_l = red_l;
                    max_red_r = red_r;
                    max_env = l;
                } else {
                    max_red_l = std::max(max_red_l, red_l);
                    max_red_r = std::max(max_red_r, red_r);
                    max_env = std::max(max_env, l);
                }
            }
        };
        if (one_side) {
            frames_of.template operator()<false>();
            max_r.take_over(max_l, e_l, n);
        } else {
            frames_of.template operator()<true>();
        }

        // The gain of a reduction in decibels, 10^(-db / 20); no reduction
        // is a gain of exactly 1.
        double g_l[padded], g_r[padded];
        if (reducing) {
            double x_l[padded], x_r[padded];
            for (std::int64_t i = 0; i < n; ++i) {
                x_l[i] = reduced_l[i] * -0.11512925464970229;
                x_r[i] = reduced_r[i] * -0.11512925464970229;
            }
            both_sides([&](double* x, double* out, std::int64_t k) { exp_span(math, x, out, k); },
                       x_l, x_r, g_l, g_r, n);
            for (std::int64_t i = 0; i < n; ++i) {
                g_l[i] = reduced_l[i] == 0.0 ? 1.0 : g_l[i];
                g_r[i] = reduced_r[i] == 0.0 ? 1.0 : g_r[i];
            }
        } else {
            std::fill_n(g_l, n, 1.0);
            std::fill_n(g_r, n, 1.0);
        }

        double leaving_l[span], leaving_r[span];
        hist_l.exchange(g_l, leaving_l, n);
        hist_r.exchange(g_r, leaving_r, n);
        // The smoothing's running sum keeps an error of about 1e-16 from
        // the gains near 1 it summed: a gain far below that (a sample
        // billions of times over the ceiling) would come out as that error,
        // or below 0. There the history's K gains are summed afresh, which
        // holds the gain to what they average.
        auto exact = [&](const ring& h, std::int64_t i) {
            const std::int64_t newest = h.index - (n - 1 - i);
            double sum = 0.0;
            for (std::int32_t j = 0; j < h.delay; ++j)
                sum += h.buf[(newest - j) & h.mask];
            return sum / smoothing;
        };
        constexpr double summed_afresh_below = 1e-7;
        double v_l[span], v_r[span], step_l[span], step_r[span];
        math.steps(g_l, leaving_l, smoothing, step_l, n);
        math.steps(g_r, leaving_r, smoothing, step_r, n);
        for (std::int64_t i = 0; i < n; ++i) {
            sm_l = sm_l + step_l[i];
            sm_r = sm_r + step_r[i];
            if (sm_l < summed_afresh_below) [[unlikely]]
                sm_l = exact(hist_l, i);
            if (sm_r < summed_afresh_below) [[unlikely]]
                sm_r = exact(hist_r, i);
            v_l[i] = y_l[i] * std::min(sm_l, 1.0) * gain[i];
            v_r[i] = y_r[i] * std::min(sm_r, 1.0) * gain[i];
        }
        to_output(v_l, v_r);
    }

    ceiling.store(s.ceiling);
    input_gain.store(s.input_gain);
    in_l.store(s.input_left);
    in_r.store(s.input_right);
    out_l.store(s.output_left);
    out_r.store(s.output_right);
    hist_l.store(s.gain_history_left);
    hist_r.store(s.gain_history_right);
    max_l.store(s.max_left);
    max_r.store(s.max_right);
    for (auto* w : {&s.max_left, &s.max_right})
        w->filled = static_cast<std::int32_t>(std::min<std::int64_t>(2048, w->filled + frames));
    s.crest.peak2 = peak2;
    s.crest.mean2 = mean2;
    s.slow_envelope = env;
    s.reduction_left = red_l;
    s.reduction_right = red_r;
    s.slope_left = slope_l;
    s.slope_right = slope_r;
    s.smoothed_left = sm_l;
    s.smoothed_right = sm_r;
    s.max_reduction_left = max_red_l;
    s.max_reduction_right = max_red_r;
    s.max_slow_envelope = max_env;
    s.reset_maxima = reset;
    in_meter_l.store(frames);
    in_meter_r.store(frames);
    out_meter_l.store(frames);
    out_meter_r.store(frames);
    if (frames > 0) {
        // The coefficients of the block's last frame, whether it used them
        // or not, as the frames compute them.
        if constexpr (AutoPeak)
            p = release_coefficients::peak_of(crest2, s.peak_release * r);
        if constexpr (AutoSlow) {
            release_time = release_ms * 0.3 / std::sqrt(crest2) / 1000.0;
            c_rel = release_coefficients::slow_of(crest2, release_ms, r);
        }
        s.peak_release_coef = p;
        s.timing.release_time = release_time;
        s.timing.release_coef = c_rel;
    }
}

using limit_fn = void (*)(processor_state&, double*, double*, std::int64_t) noexcept;

constexpr limit_fn limit_variants[8] = {
    limit<false, false, false>, limit<false, false, true>, limit<false, true, false>,
    limit<false, true, true>,   limit<true, false, false>, limit<true, false, true>,
    limit<true, true, false>,   limit<true, true, true>,
};

} // namespace

namespace {

constexpr float largest = std::numeric_limits<float>::max();

// Samples to doubles, a non-finite one as 0, four at a time.
void to_work(const float* in, double* out, std::int64_t n) noexcept
{
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 top = _mm_set1_ps(largest);
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 x = _mm_loadu_ps(in + i);
        // False for NaN too.
        const __m128 kept = _mm_and_ps(x, _mm_cmple_ps(_mm_and_ps(x, magnitude), top));
        _mm_storeu_pd(out + i, _mm_cvtps_pd(kept));
        _mm_storeu_pd(out + i + 2, _mm_cvtps_pd(_mm_movehl_ps(kept, kept)));
    }
    for (; i < n; ++i)
        out[i] = std::fabs(in[i]) <= largest ? in[i] : 0.0f;
}

// Doubles back to samples, clamped to the float range, four at a time; the
// work samples are never NaN.
void from_work(const double* in, float* out, std::int64_t n) noexcept
{
    constexpr double top = largest;
    const __m128d hi = _mm_set1_pd(top), lo = _mm_set1_pd(-top);
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 a = _mm_cvtpd_ps(_mm_max_pd(_mm_min_pd(_mm_loadu_pd(in + i), hi), lo));
        const __m128 b = _mm_cvtpd_ps(_mm_max_pd(_mm_min_pd(_mm_loadu_pd(in + i + 2), hi), lo));
        _mm_storeu_ps(out + i, _mm_movelh_ps(a, b));
    }
    for (; i < n; ++i)
        out[i] = static_cast<float>(std::clamp(in[i], -top, top));
}

} // namespace

void processor_state::process_block(float* const* channels, int channel_count,
                                    std::int64_t frames) noexcept
{
    if (channel_count < 1)
        return;
    // The engine never hands more frames than it prepared for; should it,
    // the block is limited in pieces rather than overrunning the work buffer.
    const auto capacity = static_cast<std::int64_t>(work.size() / 2);
    if (capacity == 0)
        return;
    flush_denormals guard;
    for (std::int64_t done = 0; done < frames;) {
        const auto n = std::min(capacity, frames - done);
        float* chunk[2] = {channels[0] + done,
                           (channel_count > 1 ? channels[1] : channels[0]) + done};
        process_chunk(chunk[0], chunk[1], n);
        done += n;
    }
}

void processor_state::process_chunk(float* out_left, float* out_right, std::int64_t frames) noexcept
{
    double* left = work.data();
    double* right = left + frames;
    // Non-finite input would stay in the envelopes for good; it counts as
    // silence.
    to_work(out_left, left, frames);
    to_work(out_right, right, frames);

    if (bypass) {
        run_meters(meter_in_left, meter_in_right, left, right, frames);
        ring in_l(input_left), in_r(input_right), o_l(output_left), o_r(output_right);
        for (std::int64_t i = 0; i < frames; ++i) {
            in_l.write(left[i]);
            in_r.write(right[i]);
            o_l.write(in_l.read());
            o_r.write(in_r.read());
            left[i] = o_l.read();
            right[i] = o_r.read();
        }
        in_l.store(input_left);
        in_r.store(input_right);
        o_l.store(output_left);
        o_r.store(output_right);
    } else {
        const int variant =
            (auto_release_peak ? 4 : 0) | (auto_release_slow ? 2 : 0) | (punchy ? 1 : 0);
        // Both pairs of level meters run inside.
        limit_variants[variant](*this, left, right, frames);
    }

    // For a single channel both pointers are the same and the right half,
    // written last, wins; the halves are equal then anyway.
    // Clamped to the float range, which changes no sample that fits it: the
    // input gain could otherwise lift a huge finite sample to infinity.
    from_work(left, out_left, frames);
    from_work(right, out_right, frames);
}

void prepare(const std::shared_ptr<processor_state>& s, const audio::settings& settings)
{
    s->update_coefficients(static_cast<double>(settings.sample_rate));
    s->prepare_block_size(settings.buffer_size);
}

bool process(const std::shared_ptr<processor_state>& s, const audio::context& ctx) noexcept
{
    if (ctx.channels < 1)
        return false;
    s->process_block(ctx.output, ctx.channels, ctx.frames.value);
    return true;
}

} // namespace osr::dsp::limiter
