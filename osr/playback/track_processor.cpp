#include "osr/playback/track_processor.hpp"
#include "osr/playback/track_binding.hpp"
#include "osr/playback/track_meter.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "osr/audio/buffer_ops.hpp"
#include "osr/model/arrangement/lanes.hpp"
#include "osr/playback/frame_math.hpp"
#include "osr/util/log.hpp"

namespace osr::playback {

using audio::frames_t;
using rt_context = audio::communicator::rt_context;

bool multi_buffer_reader::play(audio::stereo_buffer b, frames_t start, frames_t end, float gain,
                               std::chrono::duration<double> fade_in,
                               std::chrono::duration<double> fade_out, frames_t delay,
                               frames_t length)
{
    for (auto& r : readers)
        if (r.idle()) {
            r.set(std::move(b), start, end, gain, fade_in, fade_out, delay, length);
            return true;
        }
    return false;
}

void prepare(const std::shared_ptr<track_processor_state>& s, const audio::settings& st)
{
    auto copy = st;
    copy.channels = std::clamp(st.channels, 0, 2);
    for (auto& r : s->readers.readers)
        r.prepare(copy);
    const auto n = static_cast<std::size_t>(copy.channels);
    const auto size = static_cast<std::size_t>(std::max<std::int64_t>(0, st.buffer_size));
    s->mix.assign(n * size, 0.0f);
    s->mix_channels.resize(n);
    for (std::size_t c = 0; c < n; ++c)
        s->mix_channels[c] = s->mix.data() + c * size;
    // One channel each for a left and a right that reach no output: the
    // meter reads them as the two channels they are.
    s->spare.assign(2 * size, 0.0f);
}

namespace {

// A region of a document may carry any numbers: only a finite span that starts
// inside its audio can be played.
bool playable_numbers(const model::region& r)
{
    return std::isfinite(r.buffer_start) && std::isfinite(r.duration_raw) &&
           std::isfinite(r.start_time) && r.buffer_start >= 0.0;
}

// The frames over which region k of an item's lane sounds, counted from
// time 0: from its start's frame to the frame where it ends or the lane's
// next region cuts it. Continuous play and an overhang picked up after a
// jump both take them from here, so a region ends on one frame whichever
// started it. The times are written as the item's own end is, so that a
// region that ends with its section ends on the section's frame.
struct region_frames
{
    frames_t from, to;
};

region_frames frames_of(const model::timeline_item& item, const model::lane& lane, std::size_t k,
                        double sr)
{
    const double bpm = item.bpm;
    const double start = item.start.count();
    const double beats = lane[k].start_time;
    return {frame_at(beats / bpm * 60.0 + start, sr),
            frame_at((beats + model::region_duration(lane, k, bpm)) / bpm * 60.0 + start, sr)};
}

// The place in its item's lane of an overhang's region, or none when the
// lane no longer holds it.
std::optional<std::size_t> find_in_lane(const model::lane& lane,
                                        const util::uuid_for<model::region>& id)
{
    for (std::size_t k = lane.size(); k-- > 0;)
        if (lane[k].id == id)
            return k;
    return std::nullopt;
}

struct step_player
{
    track_processor_state& s;
    const audio::context& ctx; // the copy with the track's channels
    int n;

    // Plays r over the output frames [from, to), counted from time 0, in a
    // step whose first frame is `at`. The frames come from the region's own
    // times, so a region that ends where the next one starts leaves no frame
    // between them and shares none.
    void start(const model::region& r, frames_t from, frames_t to, frames_t at)
    {
        const auto* buffer = model::find_audio(s.audio, r.audio_id);
        if (!buffer) {
            s.audio_missing.store(true, std::memory_order_relaxed);
            return;
        }
        const double rate = buffer->sample_rate();
        const frames_t first = nearest_frames(r.buffer_start * rate);
        const frames_t length = std::max(frames_t{0}, to - from);
        // The reader plays exactly `length` frames: the file's own frames
        // when the rates match, else the converter's output cut there.
        const frames_t last =
            nearest_frames((r.buffer_start + seconds_at(length, ctx.sample_rate)) * rate);
        if (!s.readers.play(*buffer, first, last, r.gain,
                            std::chrono::duration<double>{r.fade_in_duration},
                            std::chrono::duration<double>{r.fade_out_duration}, from - at, length))
            s.dropped.fetch_add(1, std::memory_order_relaxed);
    }

    bool operator()(const timeline_step_t& ts)
    {
        // Past the last item the walk stays on that item: regions that ring
        // on past its end have been started already.
        std::uint64_t index = ts.index;
        if (!ts.items.empty() && index >= ts.items.size())
            index = ts.items.size() - 1;
        if (index != s.item_index) {
            s.item_index = index;
            s.region_index = 0;
        }
        if (ts.flags != 0) {
            s.audio_missing.store(false, std::memory_order_relaxed);
            s.region_index = -1;
        }
        // A jump or a wrap stops every reader, so that what starts there
        // fades in; a stretch that does not play stops what sounds, and
        // leaves an idle reader's declick running from the stream's start:
        // restarting it at every such step would make a later play fade in
        // by how long the last step was.
        if (ts.flags != 0 && ts.flags != 4)
            for (auto& r : s.readers.readers)
                if (ts.flags != 3 || !r.idle())
                    r.soft_reset();
        if (ts.flags == 4)
            start_in_place(ts, index);
        else if (ts.flags != 3)
            start_regions(ts, index);
        return render(ts);
    }

    // A start in place (a resume, a play from where a pause or a stop left
    // the playhead) while what that pause or stop faded is still fading: the
    // regions it starts rise as those fall, over what is left of their 4 ms,
    // so that nothing sounds twice. Later, what it starts sounds at once.
    void start_in_place(const timeline_step_t& ts, std::uint64_t index)
    {
        auto& readers = s.readers.readers;
        std::int64_t fallen = -1;
        std::uint32_t idle = 0;
        for (std::size_t k = 0; k < readers.size(); ++k) {
            const auto& r = readers[k];
            if (r.idle())
                idle |= 1u << k;
            else if (r.fading_out())
                fallen = fallen < 0 ? r.declick_position() : std::min(fallen, r.declick_position());
        }
        start_regions(ts, index);
        if (fallen < 0)
            return;
        for (std::size_t k = 0; k < readers.size(); ++k)
            if ((idle >> k & 1u) && !readers[k].idle())
                readers[k].rise_from(fallen);
    }

    void start_regions(const timeline_step_t& ts, std::uint64_t index)
    {
        const double sr = ctx.sample_rate;
        const auto& item = *ts.item;
        const auto& id = s.track.id;
        // The step's frames, from time 0.
        const frames_t at = frame_at(ts.start, sr);
        const frames_t stop = at + ts.frames;
        if (s.region_index < 0) {
            for (const auto& o : item.overhangs) {
                if (o.item_index == index || o.item_index >= ts.items.size() ||
                    o.item_index >= ts.choices.size())
                    continue;
                const auto* tail = o.regions.find(id);
                if (!tail)
                    continue;
                // The region as its own item's lane plays it, with the frames
                // continuous play gives it.
                const auto& from_item = ts.items[o.item_index];
                const auto* from_lane = from_item.regions.find(id);
                const auto k = from_lane ? find_in_lane(*from_lane, tail->id) : std::nullopt;
                if (!k)
                    continue;
                const auto& r = (*from_lane)[*k];
                if (!playable_numbers(r))
                    continue;
                const auto [from, to] = frames_of(from_item, *from_lane, *k, sr);
                if (s.premuted || r.mute || !ts.choices[o.item_index].regions.count(r.id) ||
                    at >= to || from > at)
                    continue;
                start(r, from, to, at);
            }
            s.region_index = 0;
        }
        const auto* lane = item.regions.find(id);
        if (!lane)
            return;
        const double item_start = item.start.count();
        const double bpm = item.bpm;
        const double m = 0.01 / bpm * 60.0;
        const auto size = static_cast<std::int32_t>(lane->size());
        auto frames = [&](std::int32_t k) {
            return frames_of(item, *lane, static_cast<std::size_t>(k), sr);
        };
        auto playable = [&](std::int32_t k) {
            const auto& r = (*lane)[static_cast<std::size_t>(k)];
            if (!playable_numbers(r))
                return false;
            const bool inside = item.end.count() - (item_start + r.start_time / bpm * 60.0) >= m;
            return inside && at < frames(k).to && ts.choice->regions.count(r.id) > 0;
        };
        while (true) {
            while (s.region_index < size && !playable(s.region_index))
                ++s.region_index;
            if (s.region_index >= size)
                break;
            const auto k = s.region_index;
            const auto& r = (*lane)[static_cast<std::size_t>(k)];
            // A region is started in the step that holds its first frame.
            const auto [from, to] = frames(k);
            if (from >= stop)
                break;
            ++s.region_index;
            if (s.premuted || r.mute)
                continue;
            start(r, from, to, at);
        }
    }

    // A step with one sounding reader on a plain stretch, at a steady gain
    // and panning: its samples go through mix, gain and panning in one pass
    // straight from the buffer, with the bits of the steps below. Returns
    // the frames produced, or -1 where the step takes the general path.
    frames_t render_plain(const timeline_step_t& ts, audio::context& mix_ctx)
    {
        if (s.gain_current != s.track.gain || s.panning_current != s.track.panning)
            return -1;
        audio::processors::buffer_reader* sounding = nullptr;
        for (auto& r : s.readers.readers)
            if (!r.idle()) {
                if (sounding)
                    return -1;
                sounding = &r;
            }
        if (!sounding)
            return -1;
        const auto stretch = sounding->take_plain(ctx.rt, ts.frames);
        if (stretch.frames <= 0)
            return -1;
        for (auto& r : s.readers.readers)
            if (&r != sounding)
                r.work(mix_ctx, ts.offset, ts.frames); // keeps its declick moving
        const float* src[2] = {stretch.left, stretch.right};
        audio::mix_gain_pan(src, stretch.gain, ctx.output, ts.offset, stretch.frames, n,
                            s.track.gain, s.track.panning);
        return stretch.frames;
    }

    bool render(const timeline_step_t& ts)
    {
        audio::context mix_ctx = ctx;
        mix_ctx.output = s.mix_channels.data();
        mix_ctx.channels = n;
        if (const frames_t plain = render_plain(ts, mix_ctx); plain >= 0)
            return plain != 0;
        struct span
        {
            std::int64_t from = 0, to = 0;
        };
        std::array<span, multi_buffer_reader::size> spans;
        std::size_t count = 0;
        frames_t produced = 0;
        for (auto& r : s.readers.readers) {
            const bool idle = r.idle();
            const frames_t delay = std::min(r.delay(), ts.frames);
            // A reader writes every frame after its delay up to what it
            // returns, so only the delay needs clearing; a converter may
            // write fewer channels, so its block is cleared whole.
            if (!idle)
                audio::zero(s.mix_channels.data(), ts.offset,
                            r.needs_resampling() ? ts.frames : delay, n);
            const frames_t p = r.work(mix_ctx, ts.offset, ts.frames);
            if (idle || p <= 0)
                continue;
            audio::mix(s.mix_channels.data(), ctx.output, ts.offset, p, n);
            produced = std::max(produced, p);
            spans[count++] = {(ts.offset + delay).value, (ts.offset + p).value};
        }
        if (produced == 0)
            return false;
        // The ramps move on over the frames where a region sounds, wherever
        // the steps begin and end: the silence before a region that starts
        // inside the step does not count.
        for (std::size_t i = 1; i < count; ++i)
            for (std::size_t j = i; j > 0 && spans[j].from < spans[j - 1].from; --j)
                std::swap(spans[j], spans[j - 1]);
        std::size_t merged = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (merged > 0 && spans[i].from <= spans[merged - 1].to)
                spans[merged - 1].to = std::max(spans[merged - 1].to, spans[i].to);
            else
                spans[merged++] = spans[i];
        }
        for (std::size_t i = 0; i < merged; ++i) {
            const frames_t from = spans[i].from;
            const frames_t frames = spans[i].to - spans[i].from;
            s.gain_current = audio::gain(s.gain_start, s.gain_current, s.track.gain, ctx.output,
                                         from, frames, n, ctx.sample_rate, 4.0);
            s.panning_current =
                audio::panning(s.panning_start, s.panning_current, s.track.panning, ctx.output,
                               from, frames, n, ctx.sample_rate, 4.0);
        }
        return true;
    }
};

// The output named by `entry`, or null when the device has no such channel.
float* output_for(const persist::flex_vector<int>& outputs, std::size_t entry,
                  const audio::context& ctx)
{
    if (entry >= outputs.size())
        return nullptr;
    const int c = outputs[entry];
    return c >= 0 && c < ctx.channels ? ctx.output[c] : nullptr;
}

} // namespace

bool process(const std::shared_ptr<track_processor_state>& s, const audio::context& ctx)
{
    const frames_t frames = ctx.frames;
    const int n = std::min(ctx.channels, 2);
    // Without output channels there is nowhere to write, and the mix scratch
    // was sized for none.
    const auto spare_size = static_cast<std::int64_t>(s->spare.size() / 2);
    if (n < 1 || ctx.output == nullptr || static_cast<int>(s->mix_channels.size()) < n ||
        spare_size < frames.value) {
        auto fall = static_cast<float>(frames.value) *
                    (0.75f / static_cast<float>(std::max(1, ctx.sample_rate)));
        s->level.exchange(std::max(0.0f, s->level.load(std::memory_order_relaxed) - fall));
        return false;
    }
    float* left = output_for(s->track.audio_outputs, 0, ctx);
    float* right = output_for(s->track.audio_outputs, 1, ctx);
    const bool fold = left && left == right;
    float* spare_left = s->spare.data();
    float* spare_right = spare_left + spare_size;
    if (fold || !right) {
        right = spare_right;
        std::fill(right, right + frames.value, 0.0f);
    }
    if (!left) {
        left = spare_left;
        std::fill(left, left + frames.value, 0.0f);
    }

    float* saved0 = ctx.output[0];
    float* saved1 = ctx.channels >= 2 ? ctx.output[1] : nullptr;
    ctx.output[0] = left;
    if (ctx.channels >= 2)
        ctx.output[1] = right;

    audio::context track_ctx = ctx;
    track_ctx.channels = n;
    step_player player{*s, track_ctx, n};
    const bool produced =
        step(*s->timeline, track_ctx, [&](timeline_step_t ts) { return player(ts); });

    if (produced) {
        if (s->metering)
            detail::meter_track(s->level, s->clipped, ctx.output, frames, n, ctx.sample_rate);
    } else if (s->metering) {
        auto [level, clip] = audio::meter(s->level.load(std::memory_order_relaxed), nullptr, frames,
                                          n, ctx.sample_rate);
        (void)clip;
        s->level.exchange(level);
    }
    // The audibility fade moves on over every frame of the block, sounding or
    // not (silence at any gain is silence): a mute made in silence is over
    // before a region starts 4 ms later. A block that wrote nothing has
    // nothing to scale.
    s->gate_current = audio::gain(s->gate_start, s->gate_current, s->audible ? 1.0f : 0.0f,
                                  ctx.output, 0, frames, produced ? n : 0, ctx.sample_rate, 4.0);
    if (fold && frames > 0)
        for (std::int64_t i = 0; i < frames.value; ++i)
            left[i] = 0.5f * left[i] + 0.5f * right[i];

    ctx.output[0] = saved0;
    if (ctx.channels >= 2)
        ctx.output[1] = saved1;
    return produced;
}

track_processor::track_processor(audio::engine& e, const timeline_processor& timeline,
                                 store::reader<model::track> track,
                                 store::reader<model::audio_cache> audio,
                                 store::reader<bool> audible, store::reader<bool> premuted,
                                 store::writer<std::pair<float, bool>> meter, bool metering)
    : track_processor{e,
                      timeline,
                      std::move(track),
                      std::move(audio),
                      std::move(audible),
                      std::move(premuted),
                      std::make_shared<track_meter>(std::move(meter)),
                      metering}
{
}

track_processor::track_processor(audio::engine& e, const timeline_processor& timeline,
                                 store::reader<model::track> track,
                                 store::reader<model::audio_cache> audio,
                                 store::reader<bool> audible, store::reader<bool> premuted,
                                 std::shared_ptr<track_meter> meter, bool metering)
    : processor{e}, track_{std::move(track)}, audio_{std::move(audio)},
      audible_{std::move(audible)}, premuted_{std::move(premuted)},
      meter_{track_meter::seat_track(std::move(meter))}
{
    auto s = state();
    s->metering = metering;
    s->timeline = timeline.state();
    s->track = track_.get();
    s->gain_start = s->gain_current = s->track.gain;
    s->panning_start = s->panning_current = s->track.panning;
    s->audio = audio_.get();
    s->audible = audible_.get();
    s->premuted = premuted_.get();
    s->gate_start = s->gate_current = s->audible ? 1.0f : 0.0f;
    bind_();
}

void track_processor::bind_()
{
    auto s = state();
    const auto u = user();
    track_watch_ = detail::watch_track(track_, s, u);
    audio_watch_ = audio_.watch([s, u](const model::audio_cache& c) {
        u.send_rt([s, v = c](rt_context) mutable {
            std::swap(s->audio, v);
            if (s->audio_missing.load(std::memory_order_relaxed)) {
                s->audio_missing.store(false, std::memory_order_relaxed);
                s->region_index = -1;
                for (auto& r : s->readers.readers)
                    r.soft_reset();
            }
        });
    });
    audible_watch_ = audible_.watch([s, u](bool a) {
        u.send_rt([s, a](rt_context) {
            s->gate_start = s->gate_current;
            s->audible = a;
        });
    });
    premuted_watch_ =
        premuted_.watch([s, u](bool p) { u.send_rt([s, p](rt_context) { s->premuted = p; }); });
}

void track_processor::commit()
{
    auto s = state();
    meter_.get()->publish(*s, *get_engine());
    const auto dropped = s->dropped.load(std::memory_order_relaxed);
    if (dropped != dropped_logged_) {
        dropped_logged_ = dropped;
        util::logger()->warn("full multi_buffer_reader!");
    }
}

} // namespace osr::playback
