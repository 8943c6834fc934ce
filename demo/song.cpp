/*
 * Builds a small piece from synthesised audio, works out what one version of it plays, draws that
 * as text and measures levels. make_piece has a builder add sections one by one; each renders its
 * loops into synth buffers, registers them as audio and regions, and places the regions in lanes.
 * The form then links the sections by their ids, so they have to exist first. plan_version draws a
 * timeline from the finished piece and flattens it into seconds, which text_view turns into rows
 * of marks. Fixed ids and fixed noise seeds make the piece repeatable for a given sample rate.
 */
#include "demo/song.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "osr/model/arrangement/lanes.hpp"
#include "osr/model/timeline/timeline_state.hpp"
#include "osr/util/random.hpp"

namespace osr::demo {

namespace {

constexpr double bpm = 100.0;
// Seconds per beat: 0.6 at 100 bpm, so a bar of four beats lasts 2.4 s.
constexpr double beat = 60.0 / bpm;
constexpr double pi = 3.14159265358979323846;

// Ids depend on n alone, and distinct n give distinct first words. The same n may serve two kinds
// of object, since the tag makes their id types differ.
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
        // The top 24 bits fit a float exactly. Dividing by 2^23 gives 0 up to just under 2, and
        // the subtraction moves that to the range from -1 to just under 1.
        return static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
    }
};

// Equal temperament around MIDI 69 at 440 Hz: 57 is twelve semitones lower, so it gives 220 Hz.
double note(int midi)
{
    return 440.0 * std::pow(2.0, (midi - 69) / 12.0);
}

struct synth
{
    int rate;
    // The order matters: r takes its size from l in the constructor, so l must be declared first.
    std::vector<float> l, r;

    synth(int rate_, double seconds)
        : rate{rate_}, l(static_cast<std::size_t>(seconds * rate_)), r(l.size())
    {
    }

    // A tone with an attack and an exponential decay, panned by `pan`.
    void tone(double at, double length, double freq, float amp, double decay, float pan = 0.0f,
              int harmonics = 1, double attack = 0.004)
    {
        const auto first = static_cast<std::size_t>(at * rate);
        const auto n = static_cast<std::size_t>(length * rate);
        // Notes are mixed into what is already there, and whatever would run past the end of the
        // buffer is dropped.
        for (std::size_t i = 0; i < n && first + i < l.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            // Three factors shape the note: a linear attack, the decay, and a linear fade over its
            // last 10 ms that avoids a click where it stops.
            const double env = std::min(1.0, t / attack) * std::exp(-t * decay) *
                               std::min(1.0, (length - t) / 0.01);
            double v = 0.0;
            // Harmonic h is added at 1/h² of the fundamental's strength, so the third has a ninth
            // of it.
            for (int h = 1; h <= harmonics; ++h)
                v += std::sin(2.0 * pi * freq * h * t) / (h * h);
            const float s = static_cast<float>(v * env) * amp;
            // Pan shifts level linearly between the sides: 0 gives each 0.5, and 0.2 gives 0.4
            // left and 0.6 right.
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
            // The pitch falls from 135 Hz towards 45 Hz. The phase is summed sample by sample
            // because multiplying a changing frequency by t would bend the pitch wrongly.
            phase += 2.0 * pi * (45.0 + 90.0 * std::exp(-t * 30.0)) / rate;
            const float s = static_cast<float>(std::sin(phase) * std::exp(-t * 9.0)) * 0.8f;
            l[first + i] += s;
            r[first + i] += s;
        }
    }

    // The noise comes by reference, so successive hits continue one sequence and differ from each
    // other. Adding or removing a hit therefore changes the noise of those after it.
    void hat(double at, noise& nz, float amp)
    {
        const auto first = static_cast<std::size_t>(at * rate);
        float prev = 0.0f;
        for (std::size_t i = 0; i < static_cast<std::size_t>(0.06 * rate) && first + i < l.size();
             ++i) {
            const double t = static_cast<double>(i) / rate;
            const float x = nz();
            // The difference of neighbouring noise samples weakens the low frequencies and leaves
            // a bright hiss.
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
const std::map<std::string, std::vector<int>>& progressions()
{
    static const std::map<std::string, std::vector<int>> p{
        {"intro", {57, 53}},  {"verse", {57, 53, 48, 55}}, {"chorus", {53, 48, 55, 57}},
        {"bridge", {50, 52}}, {"outro", {53, 57}},
    };
    return p;
}

// The values index the name and pan tables of the builder as well as piece::tracks, so all of them
// must keep this order. track_count stays last, as it gives the tables their size.
enum track_index { drums, fills, bass, pads, melody_a, melody_b, bells, track_count };

struct builder
{
    piece p;
    int rate;
    // Shared by sections and regions, each taking the next number, so the order of the add calls
    // decides the ids.
    std::uint64_t next_id = 1;

    explicit builder(int rate_) : rate{rate_}
    {
        auto& a = p.arrangement;
        a.bpm = bpm;
        a.meta.track_title = "Adaptive demo";
        const char* names[track_count] = {"drums",    "fills",    "bass", "pads",
                                          "melody A", "melody B", "bells"};
        const float pans[track_count] = {0.0f, 0.1f, 0.0f, -0.35f, 0.3f, 0.3f, 0.4f};
        for (int i = 0; i < track_count; ++i) {
            model::track t;
            t.id = make_id<model::track>(100 + static_cast<std::uint64_t>(i));
            t.name = names[i];
            t.panning = pans[i];
            t.gain = 0.8f;
            a.tracks = a.tracks.insert(t);
            a.track_order = a.track_order.push_back(t.id);
            // Pushed in enum order, which is what lets put find a track by its track_index.
            p.tracks.push_back(t.id);
            p.track_names[t.id] = t.name;
        }
    }

    // Registers the sound in the cache, the file list and the name map, but leaves the region
    // itself to the caller, who must put it into a section. Region and audio file share one
    // number.
    model::region add_audio(const std::string& name, double start_beats, const synth& s,
                            float probability = 100.0f, int group = 0)
    {
        const auto n = next_id++;
        model::region r;
        r.id = make_id<model::region>(n);
        r.audio_id = make_id<model::audio_file_tag>(n);
        // The start is in beats while the raw duration below is in seconds; plan_version converts
        // the start with the tempo.
        r.start_time = start_beats;
        r.duration_raw = static_cast<double>(s.l.size()) / rate;
        r.probability = probability;
        r.group.value = group;
        r.fade_out_duration = 0.02;
        p.cache.entries = p.cache.entries.set(r.audio_id, {name, s.buffer()});
        p.arrangement.audio_files = p.arrangement.audio_files.set(r.audio_id, name);
        p.arrangement.audio_file_order = p.arrangement.audio_file_order.push_back(r.audio_id);
        p.region_names[r.id] = name;
        return r;
    }

    void put(model::section& sec, int track, const model::region& r)
    {
        // The lane is built from this region alone, so a second put on the same track of a section
        // would replace the first.
        sec.regions = sec.regions.set(p.tracks[static_cast<std::size_t>(track)], model::lane{r});
    }

    // Renders every part of a section, then inserts the section into the arrangement. The
    // insertion comes last because sec is a local value: regions put into it afterwards would not
    // reach the arrangement. For four bars, beats is 16 and length 9.6 s.
    uuid_for<model::section> add_section(const std::string& name, int bars, bool lead, bool fill)
    {
        const double beats = bars * 4.0;
        const double length = beats * beat;
        const auto& roots = progressions().at(name);
        // Starts from the same seed in each section, and the drum loop and then the fill draw from
        // it in turn.
        noise nz;
        model::section sec;
        sec.id = make_id<model::section>(next_id++);
        sec.name = name;
        sec.duration = beats;
        p.section_names[sec.id] = name;

        synth loop{rate, length};
        for (int b = 0; b < bars * 4; ++b) {
            // The intro has a kick on every other beat, the other sections on each beat.
            if (name != "intro" || b % 2 == 0)
                loop.kick(b * beat);
            loop.hat(b * beat + beat / 2, nz, 0.25f);
            if (name == "chorus")
                loop.hat(b * beat + beat / 4 * 3, nz, 0.12f);
        }
        put(sec, drums, add_audio(name + " drums", 0.0, loop));
        if (fill) {
            synth f{rate, 2 * beat};
            // Eight hits a quarter of a beat apart, growing from 0.1 to 0.38, fill the last two
            // beats of the section.
            for (int i = 0; i < 8; ++i)
                f.hat(i * beat / 4, nz, 0.1f + 0.04f * static_cast<float>(i));
            put(sec, fills, add_audio(name + " fill", beats - 2, f, 50.0f));
        }

        synth bs{rate, length};
        for (int b = 0; b < bars * 4; ++b) {
            const int root = roots[static_cast<std::size_t>(b / 4) % roots.size()] - 24;
            // The bass sits two octaves under the chord root and moves up a fifth on the last beat
            // of each bar: root 57 gives 33, then 40.
            bs.tone(b * beat, beat * 0.9, note(root + (b % 4 == 3 ? 7 : 0)), 0.45f, 3.0, 0.0f, 3);
        }
        put(sec, bass, add_audio(name + " bass", 0.0, bs, 90.0f));

        synth pd{rate, length + 1.0}; // rings on into the next section
        for (int bar = 0; bar < bars; ++bar) {
            const int root = roots[static_cast<std::size_t>(bar) % roots.size()];
            // Roots 57, 50 and 52 get a minor third, the others a major one.
            const int third = (root == 57 || root == 50 || root == 52) ? 3 : 4;
            // Each chord lasts a second longer than its bar, so it overlaps the slow attack of the
            // next one. The extra second of the buffer holds the tail of the last chord.
            for (int k : {0, third, 7})
                pd.tone(bar * 4 * beat, 4 * beat + 1.0, note(root + k - 12), 0.12f, 0.6, -0.2f, 2,
                        0.3);
        }
        put(sec, pads, add_audio(name + " pads", 0.0, pd));

        if (lead) {
            // Two melodies in group 1: a version plays one of them. Each half
            // bar opens with a note.
            const int scale[] = {0, 3, 5, 7, 10, 12};
            for (int variant = 0; variant < 2; ++variant) {
                synth m{rate, length};
                // Different starting values give the two variants different tunes, the same on
                // every run.
                std::uint32_t walk = 7 + 13 * static_cast<std::uint32_t>(variant);
                for (int i = 0; i < bars * 8; ++i) {
                    // Advances before the rest check, so a skipped step still uses up a number.
                    // The choices below take higher bits, because the low bits of such a generator
                    // repeat after short cycles.
                    walk = walk * 1103515245u + 12345u;
                    if (i % 4 != 0 && (walk >> 16) % 3 == 0)
                        continue;
                    const int root = roots[static_cast<std::size_t>(i / 8) % roots.size()];
                    m.tone(i * beat / 2, beat / 2, note(root + 12 + scale[(walk >> 20) % 6]), 0.18f,
                           5.0, 0.2f, 2);
                }
                put(sec, variant ? melody_b : melody_a,
                    add_audio(name + " melody " + (variant ? "B" : "A"), 0.0, m, 100.0f, 1));
            }
        } else {
            synth bell{rate, 2 * beat};
            bell.tone(0.0, 2 * beat, note(roots[0] + 24), 0.15f, 2.5, 0.4f, 4);
            // The bell rings through the first half of the last bar, and a fill, where there is
            // one, takes the second half.
            put(sec, bells, add_audio(name + " bell", beats - 4, bell, 60.0f));
        }

        auto& a = p.arrangement;
        a.sections = a.sections.insert(sec);
        a.section_order = a.section_order.push_back(sec.id);
        return sec.id;
    }
};

std::string mark_row(std::string label, std::size_t label_width)
{
    // Pads a short label and cuts a long one, so the columns of all rows line up.
    label.resize(label_width, ' ');
    return label;
}

} // namespace

piece make_piece(int sample_rate)
{
    builder b{sample_rate};
    const auto intro = b.add_section("intro", 2, false, false);
    const auto verse = b.add_section("verse", 4, true, true);
    const auto chorus = b.add_section("chorus", 4, true, true);
    const auto bridge = b.add_section("bridge", 2, false, true);
    const auto outro = b.add_section("outro", 2, false, false);
    model::form f;
    f.id = make_id<model::form>(1);
    f.name = "song";
    f.start_probabilities = {{intro, 80.0f}, {verse, 20.0f}};
    // A default id names no section; as a transition target it stands for the end of the song.
    const uuid_for<model::section> end{};
    // The chances out of each section add up to 100, as for the chorus with 35, 25 and 40. The
    // outro is reached only from the chorus, and only the outro leads to the end.
    f.transition_probabilities = {
        {{intro, verse}, 100.0f},   {{verse, chorus}, 70.0f},  {{verse, bridge}, 30.0f},
        {{chorus, verse}, 35.0f},   {{chorus, bridge}, 25.0f}, {{chorus, outro}, 40.0f},
        {{bridge, chorus}, 100.0f}, {{outro, end}, 100.0f},
    };
    auto& a = b.p.arrangement;
    a.forms = a.forms.insert(f);
    a.form_order = a.form_order.push_back(f.id);
    a.current_form = f.id;
    // A member of a local object is not moved on return by itself, so the move spares a copy of
    // the piece.
    return std::move(b.p);
}

version_plan plan_version(const piece& p, std::uint32_t seed, std::uint64_t index,
                          std::chrono::duration<double> duration)
{
    // The engines as the bulk render seeds them.
    util::random_engine master{seed};
    // Skips the draws of the earlier versions, so index 0 takes the first draw and index 2 the
    // third.
    master.discard(index);
    util::random_engine version{master()};
    // Both calls draw from the same engine, so their order is part of the result: swapping them,
    // or drawing in between, would give another version.
    auto ids = model::generate_timeline_ids(version, p.arrangement, duration).first;
    const auto timeline = model::initial_timeline(version, p.arrangement, std::move(ids));

    version_plan plan;
    for (std::size_t i = 0; i < timeline.items.size(); ++i) {
        const auto& item = timeline.items[i];
        // The next entries run parallel to the items, hence the shared index i.
        const auto& chosen = timeline.next[i].regions;
        const auto name = p.section_names.find(item.section_id);
        plan.sections.push_back({name == p.section_names.end() ? std::string{} : name->second,
                                 item.start.count(), item.end.count(), item.bpm});
        for (const auto& track : p.tracks) {
            const auto* lane = item.regions.find(track);
            if (lane == nullptr)
                continue;
            for (std::size_t k = 0; k < lane->size(); ++k) {
                const auto& r = (*lane)[k];
                if (chosen.count(r.id) == 0)
                    continue;
                // Beats become seconds at the item's own tempo: a fill at beat 14 of a section at
                // 100 bpm starts 8.4 s into it.
                const double start = item.start.count() + r.start_time * 60.0 / item.bpm;
                const double end =
                    start + model::region_duration(*lane, k, item.bpm) * 60.0 / item.bpm;
                // The end is capped because the pads ring a second past their section. An unknown
                // region id throws here, whereas an unknown section only gets an empty name.
                plan.regions.push_back(
                    {p.region_names.at(r.id), track, start, std::min(end, item.end.count())});
            }
        }
    }
    return plan;
}

std::string text_view(const piece& p, const version_plan& plan, std::size_t width)
{
    constexpr std::size_t label_width = 10;
    constexpr double overlap = 0.02; // seconds: less is a fade, not a note
    // One cell per section: "|", then per bar " " and a mark for each half.
    const auto cells = [&](const planned_section& s) {
        const double bar = 4.0 * 60.0 / s.bpm;
        // Rounding absorbs small errors in the times, and the minimum of 1 keeps a very short
        // section visible. At 100 bpm, 9.6 s gives 4 cells.
        return static_cast<std::size_t>(std::max(1.0, std::round((s.end - s.start) / bar)));
    };
    const auto sounds = [&](const uuid_for<model::track>& track, double from, double to) {
        return std::any_of(plan.regions.begin(), plan.regions.end(), [&](const planned_region& r) {
            // The length of the overlap is the earlier end minus the later start, which is
            // negative when the two spans do not meet.
            return r.track == track && std::min(r.end, to) - std::max(r.start, from) > overlap;
        });
    };

    std::string out;
    std::size_t bar_number = 1;
    std::size_t first = 0;
    while (first < plan.sections.size()) {
        // The sections of this system.
        std::size_t last = first;
        // Counts the label and the closing "|". Each section then adds its own "|" and three
        // characters per bar, so four bars take 13.
        std::size_t used = label_width + 1;
        // The first section is taken without a width check, so one wider than the limit still gets
        // a system and the outer loop always advances.
        do {
            used += 1 + 3 * cells(plan.sections[last]);
            ++last;
        } while (last < plan.sections.size() && used + 1 + 3 * cells(plan.sections[last]) <= width);

        std::string header = mark_row(fmt::format("bar {}", bar_number), label_width);
        for (std::size_t s = first; s < last; ++s) {
            std::string name = plan.sections[s].name;
            // Cuts or pads the name to the width of the marks beneath it, six characters for two
            // bars.
            name.resize(3 * cells(plan.sections[s]), ' ');
            header += "|" + name;
            bar_number += cells(plan.sections[s]);
        }
        out += header + "|\n";
        for (const auto& track : p.tracks) {
            std::string row = mark_row(p.track_names.at(track), label_width);
            for (std::size_t s = first; s < last; ++s) {
                const auto& sec = plan.sections[s];
                const double half = 2.0 * 60.0 / sec.bpm;
                row += "|";
                for (std::size_t b = 0; b < cells(sec); ++b) {
                    row += " ";
                    for (int h = 0; h < 2; ++h) {
                        // Half bars are counted from the start of the section: at 100 bpm, the
                        // second half of its second bar begins 3 * 1.2 = 3.6 s in.
                        const double from = sec.start + (2.0 * static_cast<double>(b) + h) * half;
                        row += sounds(track, from, std::min(from + half, sec.end)) ? '#' : '.';
                    }
                }
            }
            out += row + "|\n";
        }
        out += "\n";
        first = last;
    }
    return out;
}

levels measure(const audio::stereo_buffer& b, std::int64_t first, std::int64_t last)
{
    // The range is clamped to the buffer, and last is held at or above first, so a reversed range
    // counts as empty instead of giving a negative count.
    first = std::clamp<std::int64_t>(first, 0, b.frames().value);
    last = std::clamp<std::int64_t>(last, first, b.frames().value);
    double peak = 0.0;
    double sum = 0.0;
    for (const auto* channel : {&b.left, &b.right}) {
        for (std::int64_t i = first; i < last; ++i) {
            const double s = channel->samples[static_cast<std::size_t>(i)];
            peak = std::max(peak, std::abs(s));
            sum += s * s;
        }
    }
    // Both channels go into one mean, hence twice the frames. A constant 0.5 on both sides gives
    // about -6.02 dB for peak and RMS alike.
    const auto n = static_cast<double>(2 * (last - first));
    const auto db = [](double v) {
        return v > 0.0 ? 20.0 * std::log10(v) : -std::numeric_limits<double>::infinity();
    };
    // The check on n avoids dividing zero by zero, so an empty range reads as silence, not as NaN.
    return {db(peak), db(n > 0.0 ? std::sqrt(sum / n) : 0.0)};
}

levels measure(const audio::stereo_buffer& b)
{
    return measure(b, 0, b.frames().value);
}

} // namespace osr::demo
