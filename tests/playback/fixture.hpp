#pragma once

// Small pieces built in the tests, a back-end driven by the test, and
// decoded audio made of plain numbers so that a sample tells which region and
// which frame of it is playing.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "osr/audio/engine.hpp"
#include "osr/audio/io_interface.hpp"
#include "osr/model/arrangement/records.hpp"
#include "osr/model/timeline/timeline_state.hpp"
#include "osr/playback/inputs.hpp"
#include "osr/playback/standalone_player.hpp"
#include "osr/store/state.hpp"
#include "tests/support/realtime_scope.hpp"

namespace osr::playback::testing {

template <class Tag> util::uuid_for<Tag> id(std::uint64_t n)
{
    return {n, n * 7919u + 1};
}
inline util::uuid_for<model::section> sid(std::uint64_t n)
{
    return id<model::section>(n);
}
inline util::uuid_for<model::track> tid(std::uint64_t n)
{
    return id<model::track>(n);
}
inline util::uuid_for<model::region> rid(std::uint64_t n)
{
    return id<model::region>(n);
}
inline util::uuid_for<model::audio_file_tag> aid(std::uint64_t n)
{
    return id<model::audio_file_tag>(n);
}

// Audio whose frame i holds value + i * slope on both channels.
inline audio::stereo_buffer ramp_audio(std::int64_t frames, float value, float slope = 0.0f,
                                       int rate = 48000)
{
    std::vector<float> v(static_cast<std::size_t>(frames));
    for (std::int64_t i = 0; i < frames; ++i)
        v[static_cast<std::size_t>(i)] = value + slope * static_cast<float>(i);
    return audio::make_mono_buffer(persist::array<float>(v.begin(), v.end()), rate);
}

inline model::region make_region(std::uint64_t n, double start_beats, double seconds)
{
    model::region r;
    r.id = rid(n);
    r.audio_id = aid(n);
    r.start_time = start_beats;
    r.duration_raw = seconds;
    return r;
}

// 120 bpm (a beat lasts 0.5 s), 4/4, one form, tracks 1..tracks.
struct piece
{
    model::arrangement a;
    model::audio_cache cache;

    explicit piece(int tracks = 1)
    {
        a.bpm = 120.0;
        for (int t = 1; t <= tracks; ++t) {
            model::track tr;
            tr.id = tid(static_cast<std::uint64_t>(t));
            tr.name = "track " + std::to_string(t);
            a.tracks = a.tracks.insert(tr);
            a.track_order = a.track_order.push_back(tr.id);
        }
        model::form f;
        f.id = id<model::form>(1);
        a.forms = a.forms.insert(f);
        a.form_order = a.form_order.push_back(f.id);
        a.current_form = f.id;
    }

    piece& section(std::uint64_t n, double beats,
                   std::vector<std::pair<std::uint64_t, std::vector<model::region>>> lanes = {})
    {
        model::section s;
        s.id = sid(n);
        s.duration = beats;
        for (auto& [t, regions] : lanes) {
            model::lane l;
            for (auto& r : regions)
                l = l.push_back(r);
            s.regions = s.regions.set(tid(t), l);
        }
        a.sections = a.sections.insert(s);
        a.section_order = a.section_order.push_back(s.id);
        return *this;
    }

    piece& audio(std::uint64_t n, audio::stereo_buffer b)
    {
        cache.entries = cache.entries.set(aid(n), {"", b});
        return *this;
    }
};

inline persist::flex_vector<util::uuid_for<model::section>>
sections(std::initializer_list<std::uint64_t> ns)
{
    persist::flex_vector<util::uuid_for<model::section>> out;
    for (auto n : ns)
        out = out.push_back(sid(n));
    return out;
}

// Parameters that keep a test's timeline as built: no growth, no re-choice.
inline model::playback_params fixed_params()
{
    model::playback_params p;
    p.expand = false;
    p.dynamic = false;
    return p;
}

// Driven by engine::step; every callback runs in a real-time scope and its
// output is kept.
class test_io final : public audio::io_interface
{
public:
    class handle final : public handle_impl
    {
    public:
        handle(test_io& io, audio::settings s, prepare_fn prepare, process_fn process)
            : io_{io}, settings_{std::move(s)}, process_{std::move(process)}
        {
            const auto n =
                static_cast<std::size_t>(std::max<std::int64_t>(0, settings_.buffer_size));
            out_.assign(static_cast<std::size_t>(std::max(0, settings_.channels)),
                        std::vector<float>(n));
            in_.assign(static_cast<std::size_t>(std::max(0, settings_.in_channels)),
                       std::vector<float>(n));
            for (auto& c : out_)
                out_ptrs_.push_back(c.data());
            for (auto& c : in_)
                in_ptrs_.push_back(c.data());
            io_.recorded.assign(out_.size(), {});
            prepare(settings_);
        }
        bool running() const override { return true; }
        void close() override {}
        void step(audio::frames_t frames) override
        {
            for (std::int64_t left = frames.value; left > 0;) {
                const auto n = std::min(left, settings_.buffer_size);
                if (io_.input)
                    for (std::size_t c = 0; c < in_.size(); ++c)
                        for (std::int64_t i = 0; i < n; ++i)
                            in_[c][static_cast<std::size_t>(i)] =
                                io_.input(static_cast<int>(c), fed_ + i);
                {
                    test::realtime_scope rt;
                    process_(n, out_ptrs_.empty() ? nullptr : out_ptrs_.data(),
                             in_ptrs_.empty() ? nullptr : in_ptrs_.data());
                }
                for (std::size_t c = 0; c < out_.size(); ++c)
                    io_.recorded[c].insert(io_.recorded[c].end(), out_[c].begin(),
                                           out_[c].begin() + n);
                fed_ += n;
                left -= n;
            }
        }

    private:
        test_io& io_;
        audio::settings settings_;
        process_fn process_;
        std::vector<std::vector<float>> out_, in_;
        std::vector<float*> out_ptrs_, in_ptrs_;
        std::int64_t fed_ = 0;
    };

    std::unique_ptr<handle_impl> start(audio::settings s, prepare_fn prepare, process_fn process,
                                       error_fn) override
    {
        return std::make_unique<handle>(*this, std::move(s), std::move(prepare),
                                        std::move(process));
    }
    bool is_realtime() const override { return false; }

    std::vector<std::vector<float>> recorded;
    std::function<float(int, std::int64_t)> input;
};

inline audio::settings test_settings(int channels = 2, std::int64_t buffer = 256, int rate = 48000)
{
    audio::settings s;
    s.channels = channels;
    s.buffer_size = buffer;
    s.sample_rate = rate;
    s.in_channels = 2;
    return s;
}

// An engine over test_io, started; render() steps it block by block so that
// the user side's requests run between blocks as they would at commits.
struct rig
{
    test_io io;
    store::state<audio::settings, store::automatic_tag> settings;
    audio::engine engine;

    explicit rig(audio::settings s = test_settings())
        : settings{std::move(s)}, engine{io, settings, [](audio::error_type, const std::string&) {}}
    {
    }

    void start() { engine.start(); }
    void render(std::int64_t frames)
    {
        const auto block = settings.get().buffer_size;
        for (std::int64_t done = 0; done < frames; done += block)
            engine.step(std::min(block, frames - done));
    }
    const std::vector<float>& out(int c) const { return io.recorded[static_cast<std::size_t>(c)]; }
};

} // namespace osr::playback::testing
