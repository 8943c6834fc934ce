// One region drag event as the undo history runs it (the region edit, the
// editor brought in line, the view kept on the selection) on the large piece
// of the editing benchmarks, beside the same change on a deep copy of the
// piece in std::vector lanes. Reports the median and the 99th percentile of
// the single events.

#include "osr/model/editor/keep_in_view.hpp"
#include "osr/model/editor/region_edits.hpp"

#include "model_editor_fixture.hpp"

#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

namespace {

using namespace osr;
using namespace osr::model;
using namespace osr::model::bench;

const audio_cache& decoded_cache()
{
    static const audio_cache c = [] {
        audio_cache c;
        const auto n = std::size_t{10'000}; // 10 s at 1 kHz
        c.entries = c.entries.set(
            large_arrangement().audio_file_order[0],
            {"loop.wav", audio::make_mono_buffer(persist::array<float>(n, 0.0f), 1000)});
        return c;
    }();
    return c;
}

enum class drag { start, end, gain, mute };

edit_regions_action make_action(drag kind, const region_selection& sel)
{
    const auto& pick = *sel.regions.begin();
    switch (kind) {
    case drag::start:
        return drag_region_start_action{seconds{1.0}, seconds{1.3}, false, sel};
    case drag::end:
        return drag_region_end_action{seconds{1.0}, seconds{1.3}, false, sel};
    case drag::gain:
        return drag_region_gain_action{1.5f, false, pick, sel};
    case drag::mute:
        return toggle_region_mute_selection_action{};
    }
    return {};
}

void drag_event(benchmark::State& state, drag kind)
{
    const auto& a = large_arrangement();
    auto e = large_editor();
    const auto sel = first_picks(static_cast<std::size_t>(state.range(0)));
    e.selection = sel;
    e.view.grid_division = grid{4, {0, 0}};
    const auto action = make_action(kind, sel);
    const auto now = clipboard_time{};
    std::vector<double> micros;
    for (auto _ : state) {
        // Released after the clock stops, as the history releases old states.
        std::pair<arrangement, editor> result;
        micros.push_back(micros_of([&] {
            auto [na, ne] = update(a, e, action, decoded_cache(), now);
            ne = sync_editor(a, e, na, std::move(ne));
            ne = keep_selection_and_tracks_in_view(std::move(ne), e, na, a, 1.0f, 1920.0, 1080.0);
            result = {std::move(na), std::move(ne)};
        }));
        benchmark::DoNotOptimize(result);
    }
    report_event_times(state, std::move(micros));
}

void vector_drag_event(benchmark::State& state)
{
    const auto& v = large_vector_arrangement();
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<double> micros;
    for (auto _ : state) {
        vector_arrangement copy;
        micros.push_back(micros_of([&] {
            copy = v;
            std::size_t changed = 0;
            for (auto& s : copy) {
                for (auto& l : s.lanes) {
                    for (auto& r : l) {
                        if (changed++ >= count) {
                            break;
                        }
                        r.start_time += 0.1;
                        r.duration_raw -= 0.05;
                        r.buffer_start += 0.05;
                    }
                }
            }
            benchmark::DoNotOptimize(copy);
        }));
    }
    report_event_times(state, std::move(micros));
}

void start_drag(benchmark::State& state)
{
    drag_event(state, drag::start);
}
void end_drag(benchmark::State& state)
{
    drag_event(state, drag::end);
}
void gain_drag(benchmark::State& state)
{
    drag_event(state, drag::gain);
}
void mute_toggle(benchmark::State& state)
{
    drag_event(state, drag::mute);
}

// Enough single events for a 99th percentile: 300 of the small drags, 60 of
// the large ones.
BENCHMARK(start_drag)->Arg(1)->Arg(100)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(start_drag)->Arg(10000)->Iterations(60)->Unit(benchmark::kMicrosecond);
BENCHMARK(end_drag)->Arg(1)->Arg(100)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(end_drag)->Arg(10000)->Iterations(60)->Unit(benchmark::kMicrosecond);
BENCHMARK(gain_drag)->Arg(1)->Arg(100)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(gain_drag)->Arg(10000)->Iterations(60)->Unit(benchmark::kMicrosecond);
BENCHMARK(mute_toggle)->Arg(1)->Arg(100)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(mute_toggle)->Arg(10000)->Iterations(60)->Unit(benchmark::kMicrosecond);
BENCHMARK(vector_drag_event)->Arg(1)->Arg(100)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(vector_drag_event)->Arg(10000)->Iterations(60)->Unit(benchmark::kMicrosecond);

} // namespace
