// The least a host does with the library: build an arrangement of two tracks
// and one section with a form, expand a timeline from a seed, then play the
// arrangement from the same seed on the offline back-end into a WAV file.
//
//   minimal_host OUT.wav [SEED]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "osr/audio/engine.hpp"
#include "osr/audio/file_io.hpp"
#include "osr/model/timeline/timeline_actions.hpp"
#include "osr/model/timeline/timeline_state.hpp"
#include "osr/playback/standalone_player.hpp"
#include "osr/store/state.hpp"
#include "osr/version.hpp"

namespace {

using namespace osr;

constexpr int rate = 48000;
constexpr double bpm = 120.0;
constexpr double section_beats = 8.0; // two bars of 4/4: four seconds

// A decaying sine of `seconds`, the same on both channels.
audio::stereo_buffer sine(double freq, double seconds, float amp)
{
    std::vector<float> v(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        v[i] = amp * static_cast<float>(std::sin(2.0 * 3.14159265358979323846 * freq * t) *
                                        std::exp(-t * 0.5));
    }
    persist::array<float> samples(v.begin(), v.end());
    return {{samples, rate}, {samples, rate}};
}

struct piece
{
    model::arrangement a;
    model::audio_cache cache;
};

piece make_piece()
{
    util::random_engine ids{7}; // identifiers only
    piece p;
    p.a.bpm = bpm;
    p.a.meta.track_title = "Minimal host";

    model::section sec;
    sec.id = util::random_uuid<model::section>(ids);
    sec.name = "loop";
    sec.duration = section_beats;

    // Two tracks, one region each: a tone that always sounds and a fifth
    // above it that a draw keeps or leaves out.
    const struct
    {
        const char* name;
        double freq;
        float probability;
    } voices[] = {{"tone", 220.0, 100.0f}, {"fifth", 330.0, 50.0f}};
    for (const auto& v : voices) {
        model::track t;
        t.id = util::random_uuid<model::track>(ids);
        t.name = v.name;
        p.a.tracks = p.a.tracks.insert(t);
        p.a.track_order = p.a.track_order.push_back(t.id);

        model::region r;
        r.id = util::random_uuid<model::region>(ids);
        r.audio_id = util::random_uuid<model::audio_file_tag>(ids);
        r.probability = v.probability;
        r.duration_raw = section_beats * 60.0 / bpm;
        r.fade_out_duration = 0.05;
        const std::string file = std::string{v.name} + ".wav";
        p.a.audio_files = p.a.audio_files.set(r.audio_id, file);
        p.a.audio_file_order = p.a.audio_file_order.push_back(r.audio_id);
        p.cache.entries = p.cache.entries.set(r.audio_id, {file, sine(v.freq, 4.0, 0.3f)});
        sec.regions = sec.regions.set(t.id, model::lane{r});
    }
    p.a.sections = p.a.sections.insert(sec);
    p.a.section_order = p.a.section_order.push_back(sec.id);

    // The form: start with the loop, then play it again or end, even odds.
    model::form f;
    f.id = util::random_uuid<model::form>(ids);
    f.name = "main";
    f.start_probabilities = {{sec.id, 100.0f}};
    const util::uuid_for<model::section> end{};
    f.transition_probabilities = {{{sec.id, sec.id}, 50.0f}, {{sec.id, end}, 50.0f}};
    p.a.forms = p.a.forms.insert(f);
    p.a.form_order = p.a.form_order.push_back(f.id);
    p.a.current_form = f.id;
    return p;
}

void print_timeline(const char* title, const model::timeline_state& tl)
{
    std::printf("%s: %zu section(s)%s\n", title, tl.items.size(), tl.done ? ", complete" : "");
    for (std::size_t i = 0; i < tl.items.size(); ++i)
        std::printf("  %5.2f s to %5.2f s, %zu region(s) drawn\n", tl.items[i].start.count(),
                    tl.items[i].end.count(), tl.curr[i].regions.size());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: minimal_host OUT.wav [SEED]\n");
        return 2;
    }
    const std::string out = argv[1];
    const auto seed = static_cast<std::uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1);
    std::printf("osr %s, seed %u\n", version_string, seed);
    const piece p = make_piece();

    // The timeline alone, as a host would show it before playing. The player
    // draws a gesture identifier from the seeded generator before its first
    // section, so the timeline it plays is this expansion after that draw,
    // not a bare expansion from the seed.
    const auto initial = model::initial_timeline(util::random_engine{seed}, p.a);
    print_timeline("bare expansion",
                   model::expand_timeline(p.a, initial, model::seconds{120.0}, {}));
    const auto expected = model::expand_timeline(
        p.a,
        model::update(initial, model::timeline_state_action{model::new_timeline_gesture_action{}},
                      p.a),
        model::seconds{120.0}, {});
    print_timeline("expected", expected);

    // Playing it: the offline back-end renders on this thread, block by block.
    audio::offline_io io;
    audio::settings s;
    s.device = out; // the extension names the format
    s.sample_rate = rate;
    s.channels = 2;
    s.in_channels = 0;
    s.buffer_size = 512;
    s.bit_depth = 16;
    store::state<audio::settings, store::automatic_tag> settings{s};
    int errors = 0;
    audio::engine engine{io, settings, [&](audio::error_type, const std::string& text) {
                             std::fprintf(stderr, "audio error: %s\n", text.c_str());
                             ++errors;
                         }};
    {
        model::playback_params params;
        params.dynamic = false;
        playback::standalone_arrangement_player player{engine, p.a,     params,
                                                       {},     p.cache, util::random_engine{seed}};
        player.play(false);
        engine.start();
        // Until the form has ended and the last section has been heard; the
        // master chain's limiter delays the output by 5 ms, bypassed or not.
        const std::int64_t limit = std::int64_t{120} * rate;
        std::int64_t frames = 0;
        while (frames < limit) {
            engine.step(s.buffer_size);
            frames += s.buffer_size;
            const auto& tl = player.get().timeline;
            if (tl.done && !tl.items.empty() &&
                static_cast<double>(frames) / rate >=
                    tl.items[tl.items.size() - 1].end.count() + 0.05)
                break;
        }
        const auto& played = player.get().timeline;
        print_timeline("played", played);
        if (played.ids != expected.ids || played.curr != expected.curr) {
            std::fprintf(stderr, "the played timeline is not the expected one\n");
            ++errors;
        }
        std::printf("wrote %s: %.2f s\n", out.c_str(), static_cast<double>(frames) / rate);
    }
    engine.stop();
    return errors == 0 ? 0 : 1;
}
