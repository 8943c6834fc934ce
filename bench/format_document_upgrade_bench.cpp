// Opening the 16,000-region document (document_fixture.hpp) stored as
// version 3, through every upgrade step, beside the same content stored as
// version 10, read directly. Both from memory, both into the model.

#include "document_fixture.hpp"

#include "osr/format/document_from_record.hpp"
#include "osr/format/load_document_record.hpp"
#include "osr/format/save_document.hpp"

#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <sstream>
#include <string>

namespace {

using namespace osr;
using namespace osr::model;

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The benchmarks call this before their loops start, which keeps the saving out of the
// measured time.
const std::string& v10_text()
{
    static const std::string text = save_document_content(bench::make_document());
    return text;
}

template <class Tag> std::string quoted(util::uuid_for<Tag> id)
{
    return "\"" + util::uuid_to_string(id) + "\"";
}

// A time is stored as an object holding one number. Doubled braces are fmt's escape for literal
// ones, so 1.5 comes out as {"count": 1.5}.
std::string seconds(double s)
{
    return fmt::format("{{\"count\": {}}}", s);
}

// The fixture's arrangement in the version-3 layout: times in seconds at its
// tempo, each section holding its start and transition probabilities.
std::string make_v3_text()
{
    // The fixture is built afresh here, apart from the one behind v10_text, so the two texts agree
    // only as long as it gives the same arrangement on each call.
    const auto a = bench::make_arrangement();
    const double tempo = a.bpm;
    // Beats become seconds: at a tempo of 120, 4 beats give 4 * 60 / 120 = 2. Only section
    // durations and region start times pass through here; the other region times are already in
    // seconds.
    const auto beats = [&](double b) { return seconds(b * 60.0 / tempo); };
    // The probabilities come from the first form alone, so the arrangement must hold at least one.
    const auto& form = *a.forms.begin();
    const std::string generator = static_cast<std::string>(a.generator);

    std::string t;
    t += R"({"version": "3.0.0", "arrangement": {"generator": ")" + generator + "\", ";
    t += R"("meta": {"artist_name": "Bench", "track_title": "Upgrade"}, )";
    t += fmt::format(
        R"("tempo": {}, "beats_per_bar": 4, "master_gain": 1.0, "master_panning": 0.0, )", tempo);
    t += R"("audio_files": [)";
    bool first = true;
    for (const auto& id : a.audio_file_order) {
        t += first ? "" : ", ";
        first = false;
        // Paths and names go into the text unescaped, so the fixture's must hold no quotes or
        // backslashes.
        t += R"({"key": )" + quoted(id) + R"(, "value": ")" + a.audio_files.at(id) + "\"}";
    }
    t += R"(], "tracks": [)";
    first = true;
    for (const auto& id : a.track_order) {
        const auto& tr = a.tracks.at(id);
        t += first ? "" : ", ";
        first = false;
        t += fmt::format(
            R"({{"id": {}, "name": "{}", "gain": {}, "panning": {}, "audio_outputs": [0, 1]}})",
            quoted(id), tr.name, tr.gain, tr.panning);
    }
    t += R"(], "sections": [)";
    first = true;
    for (const auto& sid : a.section_order) {
        const auto& s = a.sections.at(sid);
        t += first ? "" : ", ";
        first = false;
        // Null when the form gives this section no start probability, which is then written as 0.
        const float* start = form.start_probabilities.find(sid);
        t += fmt::format(R"({{"id": {}, "name": "{}", "duration": {}, "start_probability": {}, )",
                         quoted(sid), s.name, beats(s.duration), start ? *start : 0.0f);
        t += R"("section_probabilities": [)";
        bool first_p = true;
        // The form keeps transitions in one table keyed by a pair of sections, while this layout
        // nests them in the section they leave. Scanning the whole table for each section is slow
        // but happens once, before any timing.
        for (const auto& [key, p] : form.transition_probabilities) {
            if (key.first == sid) {
                t += first_p ? "" : ", ";
                first_p = false;
                t += fmt::format(R"({{"key": {}, "value": {}}})", quoted(key.second), p);
            }
        }
        t += R"(], "regions": [)";
        bool first_l = true;
        for (const auto& [track, lane] : s.regions) {
            t += first_l ? "" : ", ";
            first_l = false;
            t += R"({"key": )" + quoted(track) + R"(, "value": [)";
            bool first_r = true;
            for (const auto& r : lane) {
                t += first_r ? "" : ", ";
                first_r = false;
                t += fmt::format(
                    R"({{"id": {}, "audio_id": {}, "probability": {}, "group": {}, "start_time": {}, )"
                    R"("duration": {}, "buffer_start": {}, "fade_in_duration": {}, )"
                    R"("fade_out_duration": {}, "linked_region_id": {}}})",
                    quoted(r.id), quoted(r.audio_id), r.probability, r.group.value,
                    beats(r.start_time), seconds(r.duration_raw), seconds(r.buffer_start),
                    seconds(r.fade_in_duration), seconds(r.fade_out_duration),
                    quoted(r.linked_region_id));
            }
            t += "]}";
        }
        t += "]}";
    }
    // Takes ids of whatever kind and keeps their order; an empty range gives [].
    const auto list = [&](const auto& ids) {
        std::string l = "[";
        bool f = true;
        for (const auto& id : ids) {
            l += f ? "" : ", ";
            f = false;
            l += quoted(id);
        }
        return l + "]";
    };
    t += R"(], "audio_file_order": )" + list(a.audio_file_order);
    t += R"(, "track_order": )" + list(a.track_order);
    t += R"(, "section_order": )" + list(a.section_order) + "}, ";
    t += R"("editor": {"timeline": {"generator": ")" + generator + R"(", "ids": )" +
         list(a.timeline.ids) + "}, ";
    t += R"("view": {}, "player": {}, "selection": {"index": 0, "data": {"tracks": [], "time": )" +
         seconds(0.0) + R"(}}, "clipboard": {}}, "saved_with_melvador_version": "bench"})";
    return t;
}

const std::string& v3_text()
{
    static const std::string text = make_v3_text();
    return text;
}

// A load uses up the stream, so each pass gets a new one, and copying the text into it is left out
// of the timing. The record and the model are temporaries, so freeing them is timed along with
// building them.
void open(benchmark::State& state, const std::string& text)
{
    for (auto _ : state) {
        state.PauseTiming();
        std::istringstream in(text);
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            document_from_record(format::load_document_record(in), document_location_none{}));
    }
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

void open_version_10_directly(benchmark::State& state)
{
    open(state, v10_text());
}

// Counts after the load, when a version-3 text has been through the upgrade steps, so a region
// lost on the way shows too. Only the number is compared, not the fields.
std::size_t region_count(const std::string& text)
{
    std::istringstream in(text);
    std::size_t n = 0;
    for (const auto& s : format::load_document_record(in).arrangement.sections) {
        for (const auto& [track, lane] : s.regions) {
            n += lane.size();
        }
    }
    return n;
}

void open_version_3_through_the_chain(benchmark::State& state)
{
    // Both texts must hold the same content for the comparison to mean
    // anything.
    if (region_count(v3_text()) != region_count(v10_text())) {
        // Leaves before the loop, so a mismatch shows as an error rather than a time.
        state.SkipWithError("the version-3 text does not hold the fixture's regions");
        return;
    }
    open(state, v3_text());
}

} // namespace

BENCHMARK(open_version_10_directly)->Unit(benchmark::kMillisecond);
BENCHMARK(open_version_3_through_the_chain)->Unit(benchmark::kMillisecond);
