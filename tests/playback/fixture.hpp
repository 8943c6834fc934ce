#pragma once

// Small pieces built in the tests, a back-end driven by the test, and
// decoded audio made of plain numbers so that a sample tells which region and
// which frame of it is playing. The bodies are in fixture.cpp, compiled once
// for every playback test.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "osr/audio/engine.hpp"
#include "osr/audio/io_interface.hpp"
#include "osr/model/arrangement/records.hpp"
#include "osr/model/editor/selection.hpp"
#include "osr/model/settings/recording_settings.hpp"
#include "osr/model/timeline/timeline_state.hpp"
#include "osr/playback/standalone_player.hpp"
#include "osr/store/event_loop.hpp"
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
audio::stereo_buffer ramp_audio(std::int64_t frames, float value, float slope = 0.0f,
                                int rate = 48000);

model::region make_region(std::uint64_t n, double start_beats, double seconds);

// 120 bpm (a beat lasts 0.5 s), 4/4, one form, tracks 1..tracks.
struct piece
{
    model::arrangement a;
    model::audio_cache cache;

    explicit piece(int tracks = 1);

    piece& section(std::uint64_t n, double beats,
                   std::vector<std::pair<std::uint64_t, std::vector<model::region>>> lanes = {});
    piece& audio(std::uint64_t n, audio::stereo_buffer b);
};

persist::flex_vector<util::uuid_for<model::section>>
sections(std::initializer_list<std::uint64_t> ns);

// Three sections of 2 s on two tracks, with alternatives and chances, and a
// form that wanders among them and may end: every seed plays something else.
piece varied_piece(int rate);

// The master chain passes the signal unchanged (but delayed by the
// limiter's look-ahead), so that samples can be compared exactly.
piece bypassed(piece p);

// Parameters that keep a test's timeline as built: no growth, no re-choice.
model::playback_params fixed_params();

// The states a host owns and hands to an arrangement_player, as a host
// would hold them: the piece's arrangement, section 1 on the timeline.
struct host_states
{
    piece p;
    std::shared_ptr<store::manual_event_loop> loop = std::make_shared<store::manual_event_loop>();
    store::state<model::arrangement, store::automatic_tag> arrangement{p.a};
    store::state<model::timeline_state, store::automatic_tag> timeline{
        model::initial_timeline(util::random_engine{1}, p.a, sections({1}))};
    store::state<model::playback_params, store::automatic_tag> params{fixed_params()};
    store::state<model::selection, store::automatic_tag> selection{model::selection{}};
    store::state<model::recording_settings, store::automatic_tag> rec{model::recording_settings{}};

    explicit host_states(piece pc) : p{std::move(pc)} {}
    host_states(piece pc, model::playback_params pp) : p{std::move(pc)}, params{std::move(pp)} {}

    // A player over these states on `engine`, whose timeline actions apply
    // to `timeline` at once, as a host's store would.
    std::unique_ptr<arrangement_player> make_player(audio::engine& engine);
};

// Driven by engine::step; every callback runs in a real-time scope and its
// output is kept.
class test_io final : public audio::io_interface
{
public:
    class handle;

    std::unique_ptr<handle_impl> start(audio::settings s, prepare_fn prepare, process_fn process,
                                       error_fn) override;
    bool is_realtime() const override { return false; }

    std::vector<std::vector<float>> recorded;
    std::function<float(int, std::int64_t)> input;
};

audio::settings test_settings(int channels = 2, std::int64_t buffer = 256, int rate = 48000);

// An engine over test_io, started; render() steps it block by block so that
// the user side's requests run between blocks as they would at commits.
struct rig
{
    test_io io;
    store::state<audio::settings, store::automatic_tag> settings;
    audio::engine engine;

    explicit rig(audio::settings s = test_settings());
    ~rig();

    void start() { engine.start(); }
    void render(std::int64_t frames);
    const std::vector<float>& out(int c) const { return io.recorded[static_cast<std::size_t>(c)]; }
};

} // namespace osr::playback::testing
