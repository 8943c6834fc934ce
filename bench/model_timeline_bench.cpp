// Timeline expansion and synchronisation on a large arrangement: sections of
// 32 tracks with 20 regions each, a quarter of them grouped.

#include "osr/model/timeline/timeline_actions.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

using namespace osr;
using namespace osr::model;

template <class Tag> util::uuid_for<Tag> id(std::uint64_t kind, std::uint64_t n)
{
    return {(kind << 56) | (n * 0x9e3779b97f4a7c15ull >> 8), n + 1};
}

arrangement make_arrangement(int sections, int tracks = 32, int regions = 20)
{
    arrangement a;
    a.bpm = 120.0;
    for (int t = 0; t < tracks; ++t) {
        track tr;
        tr.id = id<track>(1, static_cast<std::uint64_t>(t));
        tr.name = "track " + std::to_string(t);
        a.tracks = a.tracks.insert(tr);
        a.track_order = a.track_order.push_back(tr.id);
    }
    form f;
    f.id = id<form>(2, 0);
    f.name = "form 001";
    std::uint64_t next_region = 0;
    for (int s = 0; s < sections; ++s) {
        section sec;
        sec.id = id<section>(3, static_cast<std::uint64_t>(s));
        sec.name = "section " + std::to_string(s);
        sec.duration = 16.0;
        for (int t = 0; t < tracks; ++t) {
            lane l;
            for (int r = 0; r < regions; ++r) {
                region reg;
                reg.id = id<region>(4, next_region++);
                reg.start_time = r * 0.75;
                reg.duration_raw = 0.5;
                reg.probability = static_cast<float>((r * 37) % 101);
                if (r % 4 == 0) {
                    reg.group.value = 1 + (r / 4) % 8;
                }
                l = l.push_back(reg);
            }
            sec.regions = sec.regions.set(a.track_order[static_cast<std::size_t>(t)], l);
        }
        a.sections = a.sections.insert(sec);
        a.section_order = a.section_order.push_back(sec.id);
        a.timeline.ids = a.timeline.ids.push_back(sec.id);
    }
    // A chain through every section with branches back and an end.
    for (int s = 0; s < sections; ++s) {
        const auto from = a.section_order[static_cast<std::size_t>(s)];
        const auto to = a.section_order[static_cast<std::size_t>((s + 1) % sections)];
        const auto back = a.section_order[static_cast<std::size_t>(s / 2)];
        f.transition_probabilities = f.transition_probabilities.set({from, to}, 80.0f);
        f.transition_probabilities = f.transition_probabilities.set({from, back}, 20.0f);
    }
    f.start_probabilities = f.start_probabilities.set(a.section_order[0], 100.0f);
    a.forms = a.forms.insert(f);
    a.form_order = a.form_order.push_back(f.id);
    a.current_form = f.id;
    return a;
}

const arrangement& big_arrangement()
{
    static const arrangement a = make_arrangement(200);
    return a;
}

// Places 200 sections from an empty timeline.
void expand_timeline_sections(benchmark::State& bench)
{
    const auto& a = big_arrangement();
    const auto empty = initial_timeline(util::random_engine{1u}, a, {});
    const seconds duration{200 * 8.0 - 1.0}; // sections of 8 s
    std::size_t placed = 0;
    for (auto _ : bench) {
        auto s = expand_timeline(a, empty, duration, {});
        placed += s.items.size();
        benchmark::DoNotOptimize(s);
    }
    bench.counters["sections/s"] =
        benchmark::Counter(static_cast<double>(placed), benchmark::Counter::kIsRate);
}
BENCHMARK(expand_timeline_sections)->Unit(benchmark::kMillisecond);

// One expansion asked for a time hours away (a far start or jump): the time
// it holds the store thread, which its bound of work keeps under a frame
// (16.7 ms), for the large arrangement, one of bare sections, and one bare
// section among 10,000 to choose from.
void expand_timeline_far(benchmark::State& bench)
{
    static const arrangement large = big_arrangement();
    static const arrangement bare = make_arrangement(200, 32, 0);
    static const arrangement wide = [] {
        auto a = make_arrangement(10000, 1, 0);
        // Only section 0, on a cycle; the others are candidates of every draw.
        auto f = a.forms[a.current_form];
        f.transition_probabilities = {};
        f.transition_probabilities =
            f.transition_probabilities.set({a.section_order[0], a.section_order[0]}, 1.0f);
        a.forms = a.forms.insert(f);
        return a;
    }();
    const arrangement* cases[] = {&large, &bare, &wide};
    const auto& a = *cases[bench.range(0)];
    const auto empty = initial_timeline(util::random_engine{1u}, a, {});
    std::size_t placed = 0;
    for (auto _ : bench) {
        auto s = expand_timeline(a, empty, seconds{1e9}, {});
        placed = s.items.size();
        benchmark::DoNotOptimize(s);
    }
    bench.counters["sections"] = static_cast<double>(placed);
    const char* labels[] = {"200 sections x 32 tracks x 20 regions", "200 bare sections",
                            "1 of 10000 bare sections"};
    bench.SetLabel(labels[bench.range(0)]);
}
BENCHMARK(expand_timeline_far)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The arrangement's own timeline of 200 sections, built and drawn at once.
void initial_timeline_200(benchmark::State& bench)
{
    const auto& a = big_arrangement();
    for (auto _ : bench) {
        benchmark::DoNotOptimize(initial_timeline(util::random_engine{1u}, a));
    }
    bench.counters["sections/s"] = benchmark::Counter(static_cast<double>(bench.iterations() * 200),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(initial_timeline_200)->Unit(benchmark::kMillisecond);

// An edit that touches nothing the items are built from, by arrangement size.
void sync_no_change(benchmark::State& bench)
{
    const auto a = make_arrangement(static_cast<int>(bench.range(0)));
    auto changed = a;
    changed.master_gain = 0.5f;
    const auto state = initial_timeline(util::random_engine{1u}, a);
    for (auto _ : bench) {
        benchmark::DoNotOptimize(sync_timeline_state(a, changed, state));
    }
    bench.SetLabel(std::to_string(bench.range(0)) + " sections x 32 tracks x 20 regions");
}
BENCHMARK(sync_no_change)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// A form edit: the form is reset, the items stay.
void sync_form_change(benchmark::State& bench)
{
    const auto& a = big_arrangement();
    auto changed = a;
    changed.forms = changed.forms.update(a.current_form, [&](form f) {
        f.transition_probabilities =
            f.transition_probabilities.set({a.section_order[3], a.section_order[7]}, 5.0f);
        return f;
    });
    const auto state = initial_timeline(util::random_engine{1u}, a);
    for (auto _ : bench) {
        benchmark::DoNotOptimize(sync_timeline_state(a, changed, state));
    }
}
BENCHMARK(sync_form_change)->Unit(benchmark::kMicrosecond);

// One region of one section changed: the items are rebuilt, one item redrawn.
void sync_region_change(benchmark::State& bench)
{
    const auto& a = big_arrangement();
    auto changed = a;
    const auto target = a.section_order[100];
    changed.sections = changed.sections.update(target, [&](section s) {
        s.regions = s.regions.update(a.track_order[5], [](const lane& l) {
            return l.set(3, [&] {
                auto r = l[3];
                r.probability = 99.0f;
                return r;
            }());
        });
        return s;
    });
    const auto state = initial_timeline(util::random_engine{1u}, a);
    for (auto _ : bench) {
        benchmark::DoNotOptimize(sync_timeline_state(a, changed, state));
    }
}
BENCHMARK(sync_region_change)->Unit(benchmark::kMillisecond);

} // namespace
