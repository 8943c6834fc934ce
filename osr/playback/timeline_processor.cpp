#include "osr/playback/timeline_processor.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "osr/playback/frame_math.hpp"

namespace osr::playback {

using audio::frames_t;
using rt_context = audio::communicator::rt_context;
using user_context = audio::communicator::user_context;

namespace {

const model::timeline_item default_item{};
const model::timeline_choice default_choice{};

const model::timeline_choice& choice_at(const model::timeline_choices& choices, std::size_t i)
{
    if (choices.empty())
        return default_choice;
    return i < choices.size() ? choices[i] : choices.back();
}

const model::timeline_item& item_at(const model::timeline_items& items, std::size_t i)
{
    return i < items.size() ? items[i] : default_item;
}

// Makes `curr` the next choices without releasing the old ones on the audio
// thread: they may hold the last reference.
void switch_to_next(timeline_processor_state& s, rt_context rt)
{
    struct release
    {
        model::timeline_choices old;
        void operator()(audio::communicator::async_context) {}
    };
    model::timeline_choices old = s.next;
    std::swap(old, s.curr);
    if (!rt.emplace_async<release>(std::move(old)))
        std::swap(s.retired, old);
}

// Keeps a re-choice's promise on the user side without asking the store;
// a promise the queue cannot take goes unkept, as a dropped request's does.
void keep_unasked(const std::shared_ptr<timeline_processor_state>& s, rt_context rt,
                  store::promise done)
{
    struct keep
    {
        std::weak_ptr<const bool> owner;
        store::promise done;
        void operator()(user_context)
        {
            if (!owner.expired())
                done();
        }
    };
    struct forward
    {
        keep k;
        void operator()(audio::communicator::async_context c) { c.send_user(std::move(k)); }
    };
    rt.emplace_async<forward>(keep{s->owner, std::move(done)});
}

// Asks for the timeline to reach a second past `position` when it does not.
void expand_if_wanted(const std::shared_ptr<timeline_processor_state>& s, rt_context rt,
                      double position, double now)
{
    if (wants_expansion(playback_params(*s->playhead), s->items, s->done, position))
        request_expand_timeline(s, rt, std::chrono::duration<double>{position + 1.0}, now);
}

} // namespace

bool step(const timeline_processor_state& s, const audio::context& ctx,
          util::function_ref<bool(timeline_step_t)> f)
{
    model::timeline_items items = s.items;
    model::timeline_choices choices = s.curr;
    std::uint64_t cursor = s.index.load(std::memory_order_relaxed);
    const playhead_processor_state& ph = *s.playhead;
    bool restart = status(ph) == play_status::playing && (s.choices_changed || s.item_changed);
    const auto& params = playback_params(ph);
    const double sr = static_cast<double>(ctx.sample_rate);
    // The next choices are there for one wrap while the store has answered
    // every request to advance them; a later wrap plays its pass again.
    bool next_drawn = s.advances_unanswered == 0;

    auto on_step = [&](playhead_step_t ps) -> bool {
        std::int32_t kind = ps.flags;
        bool advances = false;
        if (kind == 2 && params.dynamic && next_drawn) {
            choices = s.next;
            next_drawn = false;
            advances = true;
        }
        if (restart && ps.start != 0.0) {
            restart = false;
            cursor = 0;
            kind = 1;
        } else if (kind >= 1 && kind <= 4) {
            cursor = 0;
        }
        if (kind == 3) {
            if (ps.frames <= 0)
                return false;
            return f({ps.offset, ps.frames, ps.start, ps.end, kind,
                      items.empty() ? &default_item : &items[0], &choice_at(choices, 0), 0, items,
                      choices});
        }
        // In frames: the playhead reports whole frames' times, and each item
        // ends at its end's frame, so the step that ends an item and the step
        // that starts the next meet at that frame whatever the blocks are.
        bool any = false;
        frames_t offset = ps.offset;
        frames_t remaining = ps.frames;
        frames_t at = frame_at(ps.start, sr);
        double start = ps.start;
        while (remaining > 0) {
            if (cursor >= items.size())
                break;
            const auto& it = items[cursor];
            const frames_t item_end = frame_at(it.end.count(), sr);
            if (at >= item_end) {
                ++cursor;
                continue;
            }
            if (frame_at(it.start.count(), sr) > at)
                break;
            const frames_t count = std::min(remaining, item_end - at);
            const double sub_end = count == remaining ? ps.end : seconds_at(item_end, sr);
            any = f({offset, count, start, sub_end, kind, &it, &choice_at(choices, cursor), cursor,
                     items, choices, advances}) ||
                  any;
            // The stretch's start, jump or wrap happens once, where it
            // lands: the steps after its first continue it, so that what
            // started there is neither started nor stopped again at the
            // next item's first frame.
            kind = 0;
            advances = false;
            offset += count;
            remaining -= count;
            at += count;
            start = sub_end;
        }
        if (remaining > 0) {
            const model::timeline_item* item = cursor < items.size() ? &items[cursor]
                                               : items.empty()       ? &default_item
                                                                     : &items[items.size() - 1];
            any = f({offset, remaining, start, ps.end, kind, item, &choice_at(choices, cursor),
                     cursor, items, choices, advances}) ||
                  any;
        }
        return any;
    };
    return playback::step(ph, ctx, on_step);
}

void prepare(const std::shared_ptr<timeline_processor_state>&, const audio::settings&)
{
}

bool process(const std::shared_ptr<timeline_processor_state>& s, const audio::context& ctx)
{
    const auto rt = ctx.rt;
    if (s->rechoose_retry) {
        s->rechoose_retry = false;
        store::promise p = std::move(s->rechoose_promise);
        request_rechoose_timeline(s, rt, std::move(p));
    }
    if (s->item_changed || s->choices_changed)
        rt.send_rt([s](rt_context) {
            s->item_changed = false;
            s->choices_changed = false;
        });

    auto on_step = [&](timeline_step_t ts) -> bool {
        const bool restarts = ts.flags == 1 || ts.flags == 2;
        if (restarts || ts.advances)
            rt.send_rt([s, restarts, advances = ts.advances](rt_context r) {
                if (restarts)
                    s->index.store(0, std::memory_order_relaxed);
                if (advances) {
                    switch_to_next(*s, r);
                    request_rechoose_timeline(s, r);
                }
            });
        rt.send_rt([s, i = ts.index](rt_context) { s->index.store(i, std::memory_order_relaxed); });
        return ts.flags != 3;
    };
    const double p = position(*s->playhead);
    if (!step(*s, ctx, on_step)) {
        // In frames, as the steps are cut: a position on an item's first
        // frame lies in that item, also where its start rounds down to it.
        const double sr = static_cast<double>(ctx.sample_rate);
        rt.send_rt([s, p, sr](rt_context) {
            auto i = s->index.load(std::memory_order_relaxed);
            const auto n = s->items.size();
            const frames_t at = frame_at(p, sr);
            if (!s->done && i >= n)
                i = 0;
            while (i < n && frame_at(s->items[i].end.count(), sr) <= at)
                ++i;
            while (i > 0 && i < n && at < frame_at(s->items[i].start.count(), sr))
                --i;
            s->index.store(i, std::memory_order_relaxed);
        });
    }

    s->time = ctx.time;
    if (s->expanding && ctx.time - s->expanding_since > expansion_retry_seconds)
        s->expanding = false;
    if (s->advances_unanswered > 0 && ctx.time - s->advances_since > expansion_retry_seconds)
        rt.send_rt([s](rt_context) { s->advances_unanswered = 0; });
    if (status(*s->playhead) != play_status::stopped)
        expand_if_wanted(s, rt, p, ctx.time);
    return false;
}

std::int64_t block_limit(const timeline_processor_state& s, const audio::settings& st)
{
    constexpr auto none = std::numeric_limits<std::int64_t>::max();
    if (!s.playhead || !playback_params(*s.playhead).dynamic)
        return none;
    const frames_t second = wrap_offset(*s.playhead, static_cast<double>(st.sample_rate), 2);
    return second.value > 0 ? second.value : none;
}

bool wants_expansion(const model::playback_params& params, const model::timeline_items& items,
                     bool done, double position)
{
    const double last_end = items.empty() ? 0.0 : items[items.size() - 1].end.count();
    const bool loop_allows =
        !params.loop_enabled || params.loop_start_time + params.loop_duration >= last_end + 0.001;
    return params.expand && !done && loop_allows && position + 1.0 >= last_end;
}

void request_rechoose_timeline(const std::shared_ptr<timeline_processor_state>& s, rt_context rt)
{
    request_rechoose_timeline(s, rt, store::promise{});
}

void request_rechoose_timeline(const std::shared_ptr<timeline_processor_state>& s, rt_context rt,
                               store::promise done)
{
    struct ask
    {
        std::shared_ptr<timeline_processor_state> s;
        store::promise done;
        void operator()(user_context u)
        {
            // Asked by a processor gone since: the promise goes unkept with
            // it.
            if (s->owner.expired())
                return;
            auto f = s->context.dispatch(
                model::timeline_state_action{model::rechoose_timeline_action{}});
            // The store has notified its readers before the future
            // completes: the choices it drew reach the audio side before the
            // answer does. The processor and its engine may be gone by then.
            f.then([d = done, w = std::weak_ptr{s}, owner = s->owner, u] {
                if (d.valid())
                    d();
                const auto s = w.lock();
                if (!s || owner.expired())
                    return;
                u.send_rt([s](rt_context) {
                    if (s->advances_unanswered > 0)
                        --s->advances_unanswered;
                });
            });
        }
    };
    // Built only when it fits, so that a dropped request keeps its promise.
    struct forward
    {
        ask a;
        void operator()(audio::communicator::async_context c) { c.send_user(std::move(a)); }
    };
    if (!rt.emplace_async<forward>(ask{s, done})) {
        // Asked again at the next block rather than lost.
        s->rechoose_retry = true;
        s->rechoose_promise = std::move(done);
        return;
    }
    if (s->advances_unanswered++ == 0)
        s->advances_since = s->time;
}

void request_expand_timeline(const std::shared_ptr<timeline_processor_state>& s, rt_context rt,
                             std::chrono::duration<double> d, double now)
{
    if (s->expanding)
        return;
    s->expanding = true;
    s->expanding_since = now;
    const bool sent = rt.send_user([s, d](user_context u) {
        if (s->owner.expired())
            return;
        const auto& p = s->params.get();
        const model::timeline_items before =
            s->timeline ? s->timeline->get().items : model::timeline_items{};
        model::expand_timeline_action action{d, {p.repeat, p.repeat_on_end, p.random_form}};
        // The store may run this after the processor and its engine have
        // gone: it holds the state weakly and gives up once its owner has
        // expired (while the owner lives, the state and `u` do).
        auto then = [w = std::weak_ptr{s}, owner = s->owner, u, d, before] {
            const auto s = w.lock();
            if (!s || owner.expired())
                return;
            // An expansion that grew the timeline and still ends before `d`
            // stopped at its bound of work: the position is too far away, and
            // the playhead lands at the end reached instead of asking again
            // and again, each time for as much. A timeline that an edit cut
            // meanwhile no longer holds what it held before, and is asked
            // again as usual.
            bool bounded = false;
            double end = 0.0;
            if (s->timeline) {
                const auto& t = s->timeline->get();
                const bool grown =
                    t.items.size() > before.size() &&
                    (before.empty() || t.items[before.size() - 1] == before.back());
                bounded = grown && !t.done && t.items.back().end < d;
                end = bounded ? t.items.back().end.count() : 0.0;
            }
            u.send_rt([s, bounded, end](rt_context rt) {
                s->expanding = false;
                if (!bounded)
                    return;
                land_at(*s->playhead, end);
                // The landing is a fresh play from there: what its first
                // block would ask for is asked now, so that offline that
                // block finds the timeline reaching past it.
                if (status(*s->playhead) != play_status::stopped)
                    expand_if_wanted(s, rt, position(*s->playhead), s->time);
            });
        };
        s->context.dispatch(model::timeline_state_action{action}).then(std::move(then));
    });
    if (!sent)
        s->expanding = false;
}

timeline_processor::timeline_processor(audio::engine& e, const playhead_processor& playhead,
                                       store::context<model::timeline_state_action> context,
                                       store::reader<model::timeline_state> timeline,
                                       store::reader<model::timeline_choices> curr,
                                       store::reader<model::timeline_choices> next)
    : processor{e, std::move(context)}, timeline_state{std::move(timeline)}, index{[s = state()] {
          return s->index.load(std::memory_order_relaxed);
      }},
      playhead_{playhead}, items_{timeline_state[&model::timeline_state::items]},
      curr_{std::move(curr)},
      next_{std::move(next)}, done_{timeline_state[&model::timeline_state::done]}
{
    auto s = state();
    s->playhead = playhead.state();
    s->params = playhead.params_reader;
    s->timeline = timeline_state;
    s->owner = alive_;
    s->items = items_.get();
    s->curr = curr_.get();
    s->next = next_.get();
    // A timeline that is already complete must not be asked to grow.
    s->done = done_.get();
    last_items_ = s->items;

    const auto u = user();
    items_watch_ = items_.watch([this, s, u](const model::timeline_items& items) {
        const auto i = index.get();
        const bool changed = item_at(last_items_, i) != item_at(items, i);
        last_items_ = items;
        // Kept until a block has seen it: two updates may reach the audio
        // thread before the next block, and the later one alone may not
        // change the current item.
        u.send_rt([s, changed, v = items](rt_context) mutable {
            s->item_changed = s->item_changed || changed;
            std::swap(s->items, v);
        });
    });
    curr_watch_ = curr_.watch([s, u](const model::timeline_choices& c) {
        u.send_rt([s, v = c](rt_context) mutable {
            // Only a new choice for the item playing now restarts the walk:
            // the choices of a grown timeline, or of items not reached yet,
            // are taken as they are, so that the playing regions go on
            // untouched whenever the timeline grows.
            const auto i = static_cast<std::size_t>(s->index.load(std::memory_order_relaxed));
            if (choice_at(v, i) != choice_at(s->curr, i))
                s->choices_changed = true;
            std::swap(s->curr, v);
        });
    });
    next_watch_ = next_.watch([s, u](const model::timeline_choices& c) {
        u.send_rt([s, v = c](rt_context) mutable { std::swap(s->next, v); });
    });
    done_watch_ = done_.watch([s, u](bool d) { u.send_rt([s, d](rt_context) { s->done = d; }); });
    playhead_.on_landing([this] { expand_at_playhead_(); });
}

timeline_processor::~timeline_processor()
{
    playhead_.on_landing({});
}

store::future timeline_processor::rechoose()
{
    auto s = state();
    auto [p, f] = store::promise::with_loop(s->context.loop());
    user().send_rt([s, p = p](rt_context rt) {
        s->index.store(0, std::memory_order_relaxed);
        if (s->advances_unanswered > 0) {
            // The next choices are not drawn yet: the play starts on those
            // the last wrap took, fresh ones too, and asks nothing more, so
            // that the store stays on the pass that plays. Kept as a
            // completed re-choice.
            keep_unasked(s, rt, p);
            return;
        }
        switch_to_next(*s, rt);
        request_rechoose_timeline(s, rt, p);
    });
    return f;
}

void timeline_processor::expand_ahead(double position)
{
    user().send_rt(
        [s = state(), position](rt_context rt) { expand_if_wanted(s, rt, position, s->time); });
}

void timeline_processor::expand_at_playhead_()
{
    user().send_rt([s = state()](rt_context rt) {
        if (status(*s->playhead) != play_status::stopped)
            expand_if_wanted(s, rt, position(*s->playhead), s->time);
    });
}

void timeline_processor::commit()
{
    store::commit(index);
}

} // namespace osr::playback
