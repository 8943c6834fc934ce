/*
 * Keeps two relaxed atomic totals for each warning kind, so the audio thread pays for one
 * increment only, while formatting and logging happen wherever log_rt_warnings is called.
 */
#include "osr/audio/rt_warnings.hpp"
#include "osr/util/log.hpp"

#include <array>
#include <atomic>

namespace osr::audio {

namespace {

struct counter
{
    const char* text;
    std::atomic<std::uint64_t> seen{0};
    std::atomic<std::uint64_t> logged{0};
};

// Indexed by the enum's value, so the texts must stay in the order of rt_warning.
std::array<counter, 3> counters{{
    {"full multi_buffer_reader!"},
    {"buffer_reader released a replaced buffer on the audio thread"},
    {"a closure on the audio thread failed"},
}};

counter& get(rt_warning w)
{
    return counters[static_cast<std::size_t>(w)];
}

} // namespace

void count_rt_warning(rt_warning w) noexcept
{
    get(w).seen.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t rt_warning_count(rt_warning w) noexcept
{
    return get(w).seen.load(std::memory_order_relaxed);
}

void log_rt_warnings()
{
    for (auto& c : counters) {
        auto now = c.seen.load(std::memory_order_relaxed);
        // With seen at 5 and logged at 3, this stores 5 and the line below reports 2 times.
        auto before = c.logged.exchange(now, std::memory_order_relaxed);
        if (now == before)
            continue;
        if (now - before == 1)
            util::logger()->warn("{}", c.text);
        else
            util::logger()->warn("{} ({} times)", c.text, now - before);
    }
}

} // namespace osr::audio
