#include "osr/osc_api/status.hpp"

#include "osr/model/arrangement/records.hpp"
#include "osr/model/timeline/timeline_state.hpp"
#include "osr/playback/frame_math.hpp"

#include <algorithm>
#include <mutex>

namespace osr::osc_api {

namespace {

std::string section_name(const model::arrangement& a, const osc_api_spec::osr::v1::section_id& id)
{
    const auto* s = a.sections.find(id);
    return s ? s->name : std::string{};
}

} // namespace

status make_status(bool playing, std::chrono::duration<double> position, unsigned long index,
                   const model::arrangement& arrangement, const model::timeline_state& timeline,
                   double rate)
{
    const auto& items = timeline.items;
    const std::size_t n = items.size();
    const playback::frame_order order{rate};
    const double p = position.count();
    // The position and the index are published by two processors, and just
    // after a start, a jump or a new timeline one of them can still be the
    // old one: an index whose item does not hold the position gives way to
    // the position, so that one status never names an item elsewhere.
    const auto holds = [&](std::size_t k) {
        return k < n && !order.before(p, items[k].start.count()) &&
               order.before(p, items[k].end.count());
    };
    std::size_t i = index;
    if (!playing || !holds(i)) {
        // The ends do not decrease along the items.
        const auto it = std::upper_bound(items.begin(), items.end(), p,
                                         [&](double q, const model::timeline_item& item) {
                                             return order.before(q, item.end.count());
                                         });
        i = static_cast<std::size_t>(it - items.begin());
    }
    status s;
    s.playing = playing ? 1 : 0;
    s.position = static_cast<float>(position.count());
    if (i < n) {
        const auto& item = items[i];
        s.start = static_cast<float>(item.start.count());
        s.end = static_cast<float>(item.end.count());
        s.section = item.section_id;
        s.section_name = section_name(arrangement, item.section_id);
    }
    if (i < n && i + 1 < n) {
        const auto& after = items[i + 1];
        s.next_section = after.section_id;
        s.next_section_name = section_name(arrangement, after.section_id);
    }
    return s;
}

status_ptr status_ptr::make(const status& s)
{
    return status_ptr(new node{{1}, s});
}

void status_ptr::release() noexcept
{
    if (node_ && node_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete node_;
    }
    node_ = nullptr;
}

void status_slot::store(const status& s)
{
    auto fresh = status_ptr::make(s);
    {
        std::lock_guard lock(lock_);
        std::swap(current_, fresh);
    }
    // `fresh` now holds the old node, released here, outside the lock.
}

status_ptr status_slot::load() const
{
    std::lock_guard lock(lock_);
    return current_;
}

status_ptr take_changed(const status_slot& slot, status_ptr& last_sent)
{
    auto current = slot.load();
    if (current == last_sent || (last_sent && *current == *last_sent)) {
        return {};
    }
    last_sent = current;
    return current;
}

} // namespace osr::osc_api
