// The library's main job, run by scripts/run: a small adaptive piece, made
// here with its audio synthesised at run time, is rendered in three versions
// by the bulk render on the worker pool, its progress shown as a host shows
// its message list. The same seed always writes the same bytes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include "osr/model/app/messenger.hpp"
#include "osr/model/timeline/timeline_state.hpp"
#include "osr/playback/bulk_render.hpp"
#include "osr/store/asio_event_loop.hpp"
#include "osr/store/store.hpp"
#include "osr/util/random.hpp"
#include "osr/util/workers.hpp"

namespace {

using namespace osr;
using util::uuid_for;

constexpr int rate = 48000;
constexpr double bpm = 100.0;
constexpr double beat = 60.0 / bpm;
constexpr double pi = 3.14159265358979323846;

template <class Tag> uuid_for<Tag> make_id(std::uint64_t n)
{
    return {0x05a1 + n, n * 2654435761u + 17};
}

// Plain, seedable noise so that the drums sound the same on every run.
struct noise
{
    std::uint32_t s = 22222;
    float operator()()
    {
        s = s * 1664525u + 1013904223u;
        return static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
    }
};

double note(int midi)
{
    return 440.0 * std::pow(2.0, (midi - 69) / 12.0);
}

struct synth
{
    std::vector<float> l, r;

    explicit synth(double seconds) : l(static_cast<std::size_t>(seconds * rate)), r(l.size()) {}

    // A tone with an attack and an exponential decay, panned by `pan`.
    void tone(double at, double length, double freq, float amp, double decay, float pan = 0.0f,
              int harmonics = 1, double attack = 0.004)
    {
        const auto first = static_cast<std::size_t>(at * rate);
        const auto n = static_cast<std::size_t>(length * rate);
        for (std::size_t i = 0; i < n && first + i < l.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            const double env = std::min(1.0, t / attack) * std::exp(-t * decay) *
                               std::min(1.0, (length - t) / 0.01);
            double v = 0.0;
            for (int h = 1; h <= harmonics; ++h)
                v += std::sin(2.0 * pi * freq * h * t) / (h * h);
            const float s = static_cast<float>(v * env) * amp;
            l[first + i] += s * (1.0f - pan) * 0.5f;
            r[first + i] += s * (1.0f + pan) * 0.5f;
        }
    }

    void kick(double at)
    {
        const auto first = static_cast<std::size_t>(at * rate);
        double phase = 0.0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(0.35 * rate) && first + i < l.size();
             ++i) {
            const double t = static_cast<double>(i) / rate;
            phase += 2.0 * pi * (45.0 + 90.0 * std::exp(-t * 30.0)) / rate;
            const float s = static_cast<float>(std::sin(phase) * std::exp(-t * 9.0)) * 0.8f;
            l[first + i] += s;
            r[first + i] += s;
        }
    }

    void hat(double at, noise& nz, float amp)
    {
        const auto first = static_cast<std::size_t>(at * rate);
        float prev = 0.0f;
        for (std::size_t i = 0; i < static_cast<std::size_t>(0.06 * rate) && first + i < l.size();
             ++i) {
            const double t = static_cast<double>(i) / rate;
            const float x = nz();
            const float s = (x - prev) * static_cast<float>(std::exp(-t * 60.0)) * amp;
            prev = x;
            l[first + i] += s * 0.8f;
            r[first + i] += s;
        }
    }

    audio::stereo_buffer buffer() const
    {
        return {{persist::array<float>(l.begin(), l.end()), rate},
                {persist::array<float>(r.begin(), r.end()), rate}};
    }
};

// The chord roots (MIDI) of a section, one per bar.
const std::map<std::string, std::vector<int>> progressions{
    {"intro", {57, 53}},  {"verse", {57, 53, 48, 55}}, {"chorus", {53, 48, 55, 57}},
    {"bridge", {50, 52}}, {"outro", {53, 57}},
};

struct demo_piece
{
    model::arrangement a;
    model::audio_cache cache;
    std::map<uuid_for<model::region>, std::string> region_names;
    std::map<uuid_for<model::section>, std::string> section_names;
    std::uint64_t next_id = 1;

    uuid_for<model::track> track_ids[4];

    demo_piece()
    {
        a.bpm = bpm;
        a.meta.track_title = "Adaptive demo";
        const char* names[4] = {"drums", "bass", "pads", "lead"};
        const float pans[4] = {0.0f, 0.0f, -0.35f, 0.3f};
        for (int i = 0; i < 4; ++i) {
            model::track t;
            t.id = track_ids[i] = make_id<model::track>(100 + static_cast<std::uint64_t>(i));
            t.name = names[i];
            t.panning = pans[i];
            t.gain = 0.8f;
            a.tracks = a.tracks.insert(t);
            a.track_order = a.track_order.push_back(t.id);
        }
    }

    model::region add_audio(const std::string& name, double start_beats, const synth& s,
                            float probability = 100.0f, int group = 0)
    {
        const auto n = next_id++;
        model::region r;
        r.id = make_id<model::region>(n);
        r.audio_id = make_id<model::audio_file_tag>(n);
        r.start_time = start_beats;
        r.duration_raw = static_cast<double>(s.l.size()) / rate;
        r.probability = probability;
        r.group.value = group;
        r.fade_out_duration = 0.02;
        cache.entries = cache.entries.set(r.audio_id, {name, s.buffer()});
        a.audio_files = a.audio_files.set(r.audio_id, name);
        region_names[r.id] = name;
        return r;
    }

    uuid_for<model::section> add_section(const std::string& name, int bars, bool lead, bool fill)
    {
        const double beats = bars * 4.0;
        const double length = beats * beat;
        const auto& roots = progressions.at(name);
        noise nz;
        model::section sec;
        sec.id = make_id<model::section>(next_id++);
        sec.name = name;
        sec.duration = beats;
        section_names[sec.id] = name;

        synth drums{length};
        for (int b = 0; b < bars * 4; ++b) {
            if (name != "intro" || b % 2 == 0)
                drums.kick(b * beat);
            drums.hat(b * beat + beat / 2, nz, 0.25f);
            if (name == "chorus")
                drums.hat(b * beat + beat / 4 * 3, nz, 0.12f);
        }
        model::lane drum_lane{add_audio(name + " drums", 0.0, drums)};
        if (fill) {
            synth f{2 * beat};
            for (int i = 0; i < 8; ++i)
                f.hat(i * beat / 4, nz, 0.1f + 0.04f * static_cast<float>(i));
            drum_lane = drum_lane.push_back(add_audio(name + " fill", beats - 2, f, 50.0f));
        }

        synth bass{length};
        for (int b = 0; b < bars * 4; ++b) {
            const int root = roots[static_cast<std::size_t>(b / 4) % roots.size()] - 24;
            bass.tone(b * beat, beat * 0.9, note(root + (b % 4 == 3 ? 7 : 0)), 0.45f, 3.0, 0.0f, 3);
        }

        synth pads{length + 1.0}; // rings on into the next section
        for (int bar = 0; bar < bars; ++bar) {
            const int root = roots[static_cast<std::size_t>(bar) % roots.size()];
            const int third = (root == 57 || root == 50 || root == 52) ? 3 : 4;
            for (int k : {0, third, 7})
                pads.tone(bar * 4 * beat, 4 * beat + 1.0, note(root + k - 12), 0.12f, 0.6, -0.2f, 2,
                          0.3);
        }

        sec.regions = sec.regions.set(track_ids[0], drum_lane);
        sec.regions =
            sec.regions.set(track_ids[1], model::lane{add_audio(name + " bass", 0.0, bass, 90.0f)});
        sec.regions =
            sec.regions.set(track_ids[2], model::lane{add_audio(name + " pads", 0.0, pads)});

        if (lead) {
            // Two melodies in group 1: a version plays one of them.
            const int scale[] = {0, 3, 5, 7, 10, 12};
            model::lane lead_lane;
            for (int variant = 0; variant < 2; ++variant) {
                synth m{length};
                std::uint32_t walk = 7 + 13 * static_cast<std::uint32_t>(variant);
                for (int i = 0; i < bars * 8; ++i) {
                    walk = walk * 1103515245u + 12345u;
                    if ((walk >> 16) % 3 == 0)
                        continue;
                    const int root = roots[static_cast<std::size_t>(i / 8) % roots.size()];
                    m.tone(i * beat / 2, beat / 2, note(root + 12 + scale[(walk >> 20) % 6]), 0.18f,
                           5.0, 0.2f, 2);
                }
                lead_lane = lead_lane.push_back(
                    add_audio(name + " melody " + (variant ? "B" : "A"), 0.0, m, 100.0f, 1));
            }
            sec.regions = sec.regions.set(track_ids[3], lead_lane);
        } else {
            synth bell{2 * beat};
            bell.tone(0.0, 2 * beat, note(roots[0] + 24), 0.15f, 2.5, 0.4f, 4);
            sec.regions = sec.regions.set(
                track_ids[3], model::lane{add_audio(name + " bell", beats - 4, bell, 60.0f)});
        }

        a.sections = a.sections.insert(sec);
        a.section_order = a.section_order.push_back(sec.id);
        return sec.id;
    }

    void build()
    {
        const auto intro = add_section("intro", 2, false, false);
        const auto verse = add_section("verse", 4, true, true);
        const auto chorus = add_section("chorus", 4, true, true);
        const auto bridge = add_section("bridge", 2, false, true);
        const auto outro = add_section("outro", 2, false, false);
        model::form f;
        f.id = make_id<model::form>(1);
        f.name = "song";
        f.start_probabilities = {{intro, 80.0f}, {verse, 20.0f}};
        const uuid_for<model::section> end{};
        f.transition_probabilities = {
            {{intro, verse}, 100.0f},   {{verse, chorus}, 70.0f},  {{verse, bridge}, 30.0f},
            {{chorus, verse}, 35.0f},   {{chorus, bridge}, 25.0f}, {{chorus, outro}, 40.0f},
            {{bridge, chorus}, 100.0f}, {{outro, end}, 100.0f},
        };
        a.forms = a.forms.insert(f);
        a.form_order = a.form_order.push_back(f.id);
        a.current_form = f.id;
    }
};

// The host's side: a message list in a store on the host's event loop.
using messenger_store =
    store::store<model::messenger_action, model::messenger, store::deps<util::workers&>>;

// What version `index` of a render seeded with `seed` plays: the sections it
// draws, and the regions of its timeline's second choice, which it plays
// because the player re-chooses as it starts.
model::timeline_state version_timeline(const model::arrangement& a, std::uint32_t seed,
                                       std::uint64_t index, model::seconds duration)
{
    util::random_engine master{seed};
    master.discard(index);
    util::random_engine version{master()};
    auto ids = model::generate_timeline_ids(version, a, duration).first;
    auto timeline = model::initial_timeline(version, a, std::move(ids));
    timeline.curr = timeline.next;
    return timeline;
}

// Prints the render's message as a host shows it, a line per tenth, and
// lets the loop end with the render.
struct progress_printer
{
    std::string id;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type>& running;
    bool seen = false;
    int shown = -1;

    void operator()(const model::messenger& m)
    {
        for (const auto& msg : m.messages) {
            if (msg.id != id)
                continue;
            seen = true;
            if (msg.kind == model::message_job) {
                const int tenth = static_cast<int>(msg.progress * 10.0f + 1e-4f);
                if (tenth != shown) {
                    shown = tenth;
                    std::printf("  [%3d%%] %s\n", tenth * 10, msg.text.c_str());
                }
            } else {
                std::printf("  %s\n", msg.text.c_str());
                running.reset();
            }
            return;
        }
        if (seen) {
            std::printf("  done: every version written\n");
            running.reset();
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    std::filesystem::path out = argc > 1 ? argv[1] : "out";
    std::filesystem::create_directories(out);
    std::printf("osr demo: output folder %s\n", out.c_str());

    demo_piece piece;
    piece.build();
    std::printf("piece: %zu sections, %zu tracks, %zu regions, form \"song\"\n",
                piece.a.sections.size(), piece.a.tracks.size(), piece.region_names.size());

    // Three versions of at most two minutes, each drawing its own sections.
    constexpr std::uint64_t count = 3;
    constexpr std::uint32_t seed = 1;
    const model::seconds duration{120.0};
    const std::string stem = (out / "version").string();
    audio::settings settings;
    settings.sample_rate = rate;
    settings.channels = 2;
    settings.bit_depth = 16;

    // The message list tells how the render goes; the log only what went wrong.
    spdlog::set_level(spdlog::level::warn);
    util::thread_pool_workers pool;
    boost::asio::io_context io;
    auto running = boost::asio::make_work_guard(io);
    messenger_store messages{model::messenger{},
                             [](model::messenger m, model::messenger_action a) {
                                 return model::update(std::move(m), std::move(a));
                             },
                             store::with_boost_asio_event_loop{io.get_executor()},
                             store::make_deps(std::ref(static_cast<util::workers&>(pool)))};
    auto watch = messages.watch(progress_printer{"render::" + stem, running});

    std::printf("\nrendering %llu versions (seed %u) on %u threads:\n",
                static_cast<unsigned long long>(count), seed, std::thread::hardware_concurrency());
    const auto t0 = std::chrono::steady_clock::now();
    playback::render_bulk(count, stem, ".wav", messages, piece.a, piece.cache, {}, duration,
                          settings, seed);
    io.run();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    double total = 0.0;
    for (std::uint64_t v = 0; v < count; ++v) {
        const auto tl = version_timeline(piece.a, seed, v, duration);
        const double length = tl.items.empty() ? 0.0 : tl.items[tl.items.size() - 1].end.count();
        total += length;
        std::printf("\nversion %llu: %s, %.1f s of audio\n", static_cast<unsigned long long>(v + 1),
                    playback::get_rendered_file_path(stem, ".wav", v, count).c_str(), length);
        for (std::size_t i = 0; i < tl.items.size(); ++i) {
            const auto& it = tl.items[i];
            std::printf("  %6.2f s  %-7s:", it.start.count(),
                        piece.section_names[it.section_id].c_str());
            std::vector<std::string> names;
            for (const auto& id : tl.curr[i].regions)
                names.push_back(piece.region_names[id]);
            std::sort(names.begin(), names.end());
            for (const auto& n : names)
                std::printf(" [%s]", n.c_str());
            std::printf("\n");
        }
    }
    std::printf("\nrendered %.1f s of audio in %.3f s: %.1f x real time\n", total, wall,
                total / wall);
    return 0;
}
