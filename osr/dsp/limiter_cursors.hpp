// The limiter state's delay lines, ramps, windows and meters as one block
// holds them: their hot fields in registers, written back once at the end.
// Internal to the limiter.
#pragma once

#include "osr/dsp/limiter_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace osr::dsp::limiter::detail {

// Of internal linkage: each unit that includes them has its own copy, which
// the compiler inlines as it would its own code, and none is exported.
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

// A delay line's hot fields.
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

} // namespace

} // namespace osr::dsp::limiter::detail
