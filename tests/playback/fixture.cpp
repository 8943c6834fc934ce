/*
 * Builds numbered arrangements with matching audio, and runs an engine over them without a sound
 * device. A piece is filled by chained calls, and the same number ties a region to its audio. The
 * rig steps the engine, which drives the handle made by test_io; the handle feeds the input
 * function, calls the engine's process function on the caller's thread and appends the output to
 * the recorded channels, which tests then read.
 */
#include "tests/playback/fixture.hpp"

#include "osr/store/constant.hpp"

#include <string>
#include <type_traits>
#include <utility>

namespace osr::playback::testing {

// The callback captures this, so the host_states must outlive the player. Timeline actions are
// applied at once to the current timeline; other action types are dropped.
std::unique_ptr<arrangement_player> host_states::make_player(audio::engine& engine)
{
    arrangement_player::context_type ctx{
        [this](auto a) {
            if constexpr (std::is_same_v<decltype(a), model::timeline_state_action>)
                timeline.set(model::update(timeline.get(), a, arrangement.get()));
        },
        loop};
    return std::make_unique<arrangement_player>(engine, ctx, timeline, arrangement, params,
                                                store::constant{p.cache}, selection,
                                                store::constant{std::string{}}, rec);
}

// Frame i is computed from its index, not by adding up, so rounding errors do not build up. With a
// slope of 1/2^20 and value 0, a sample times 2^20 gives its frame number back.
audio::stereo_buffer ramp_audio(std::int64_t frames, float value, float slope, int rate)
{
    std::vector<float> v(static_cast<std::size_t>(frames));
    for (std::int64_t i = 0; i < frames; ++i)
        v[static_cast<std::size_t>(i)] = value + slope * static_cast<float>(i);
    return audio::make_mono_buffer(persist::array<float>(v.begin(), v.end()), rate);
}

// The start is in beats but the length in seconds: make_region(2, 2.0, 1.5) at 120 bpm plays from
// 1 s to 2.5 s. Region n looks for audio n, which piece::audio(n, ...) has to supply.
model::region make_region(std::uint64_t n, double start_beats, double seconds)
{
    model::region r;
    r.id = rid(n);
    r.audio_id = aid(n);
    r.start_time = start_beats;
    r.duration_raw = seconds;
    return r;
}

piece::piece(int tracks)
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

// Adds the section to the table and to the end of the order, but leaves the form's probabilities
// alone. A track number given twice in lanes keeps just its last lane.
piece& piece::section(std::uint64_t n, double beats,
                      std::vector<std::pair<std::uint64_t, std::vector<model::region>>> lanes)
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

piece& piece::audio(std::uint64_t n, audio::stereo_buffer b)
{
    cache.entries = cache.entries.set(aid(n), {"", b});
    return *this;
}

persist::flex_vector<util::uuid_for<model::section>>
sections(std::initializer_list<std::uint64_t> ns)
{
    persist::flex_vector<util::uuid_for<model::section>> out;
    for (auto n : ns)
        out = out.push_back(sid(n));
    return out;
}

piece varied_piece(int rate)
{
    piece p{2};
    for (std::uint64_t s = 1; s <= 3; ++s) {
        // Ids are spread by section, so section 2 has regions 21, 22 and 23. The first region's
        // level, 0.05 times s, also tells the sections apart.
        auto a = make_region(10 * s + 1, 0.0, 2.0);
        auto b = make_region(10 * s + 2, 0.0, 2.0);
        a.group.value = b.group.value = 1;
        auto c = make_region(10 * s + 3, 1.0, 1.0);
        c.probability = 50.0f;
        p.section(s, 4.0, {{1, {a, b}}, {2, {c}}});
        p.audio(10 * s + 1, ramp_audio(2 * rate, 0.05f * static_cast<float>(s), 1e-5f, rate))
            .audio(10 * s + 2, ramp_audio(2 * rate, -0.1f, 2e-5f, rate))
            .audio(10 * s + 3, ramp_audio(rate, 0.15f, -1e-5f, rate));
    }
    model::form f = p.a.forms[id<model::form>(1)];
    f.start_probabilities = f.start_probabilities.set(sid(1), 50.0f).set(sid(2), 50.0f);
    struct edge
    {
        std::uint64_t from, to; // 0: the end of the form
        float chance;
    };
    // The chances leaving each section add up to 100: 50 + 50 from 1, 100 from 2, and 60 + 40 from
    // 3.
    for (const edge e : {edge{1, 2, 50.0f}, edge{1, 3, 50.0f}, edge{2, 3, 100.0f},
                         edge{3, 1, 60.0f}, edge{3, 0, 40.0f}}) {
        // The end is marked by a default id; sid(0) would not do, as it gives {0, 1}.
        const auto to = e.to ? sid(e.to) : util::uuid_for<model::section>{};
        f.transition_probabilities = f.transition_probabilities.set({sid(e.from), to}, e.chance);
    }
    p.a.forms = p.a.forms.insert(f);
    return p;
}

piece bypassed(piece p)
{
    p.a.master_chain.equaliser.values =
        p.a.master_chain.equaliser.values.set(model::device::eq_param_id::global_bypass, 1.0);
    p.a.master_chain.limiter.values =
        p.a.master_chain.limiter.values.set(model::device::limiter_param_id::global_bypass, 1.0);
    return p;
}

model::playback_params fixed_params()
{
    model::playback_params p;
    p.expand = false;
    p.dynamic = false;
    return p;
}

class test_io::handle final : public handle_impl
{
public:
    // The buffers get their full size here and are not resized later, so the channel pointers
    // taken from them stay valid. Negative sizes count as zero.
    handle(test_io& io, audio::settings s, prepare_fn prepare, process_fn process)
        : io_{io}, settings_{std::move(s)}, process_{std::move(process)}
    {
        const auto n = static_cast<std::size_t>(std::max<std::int64_t>(0, settings_.buffer_size));
        out_.assign(static_cast<std::size_t>(std::max(0, settings_.channels)),
                    std::vector<float>(n));
        in_.assign(static_cast<std::size_t>(std::max(0, settings_.in_channels)),
                   std::vector<float>(n));
        for (auto& c : out_)
            out_ptrs_.push_back(c.data());
        for (auto& c : in_)
            in_ptrs_.push_back(c.data());
        // Each start drops what an earlier run recorded.
        io_.recorded.assign(out_.size(), {});
        prepare(settings_);
    }
    bool running() const override { return true; }
    void close() override {}
    void run_realtime(util::function_ref<void()> f) override
    {
        test::realtime_scope rt;
        f();
    }
    // Splits the request into blocks of at most buffer_size: 1000 frames at 256 run as 256, 256,
    // 256 and 232. Without an input function the input buffers stay at zero.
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
                // The scope covers the callback alone; the recording below can allocate as it
                // grows, so it stays outside.
                test::realtime_scope rt;
                process_(n, out_ptrs_.empty() ? nullptr : out_ptrs_.data(),
                         in_ptrs_.empty() ? nullptr : in_ptrs_.data());
            }
            for (std::size_t c = 0; c < out_.size(); ++c)
                io_.recorded[c].insert(io_.recorded[c].end(), out_[c].begin(), out_[c].begin() + n);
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
    // Frames processed since this handle was made; it keeps the input function's frame index
    // running on across blocks and steps.
    std::int64_t fed_ = 0;
};

std::unique_ptr<audio::io_interface::handle_impl>
test_io::start(audio::settings s, prepare_fn prepare, process_fn process, error_fn)
{
    return std::make_unique<handle>(*this, std::move(s), std::move(prepare), std::move(process));
}

audio::settings test_settings(int channels, std::int64_t buffer, int rate)
{
    audio::settings s;
    s.channels = channels;
    s.buffer_size = buffer;
    s.sample_rate = rate;
    s.in_channels = 2;
    return s;
}

// Engine errors are ignored here, so a test sees them only through missing or wrong output.
rig::rig(audio::settings s)
    : settings{std::move(s)}, engine{io, settings, [](audio::error_type, const std::string&) {}}
{
}

rig::~rig() = default;

void rig::render(std::int64_t frames)
{
    const auto block = settings.get().buffer_size;
    // The last block is cut short, so the recording grows by exactly the frames asked for.
    for (std::int64_t done = 0; done < frames; done += block)
        engine.step(std::min(block, frames - done));
}

} // namespace osr::playback::testing
