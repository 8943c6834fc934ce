// A session save of a document of 16,000 regions (200 sections by 32
// tracks) beside the document writer alone writing the same document to a
// file. Both replace their file atomically (a synced temporary file renamed
// over it); the session save adds its record and the store round trip.

#include "osr/format/save_document.hpp"
#include "osr/model/settings/session_reducer.hpp"
#include "osr/store/store.hpp"
#include "osr/util/log.hpp"
#include "tests/support/queued_workers.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace osr::model;

// Times two ways of putting one large generated document on disk: a direct call to the document
// writer, and a save action dispatched to a store whose queued work the benchmark runs itself.
// Both build the document and a folder of their own ahead of the timed loop, so that cost stays
// out of the figures. The folder object owns a directory named after the process id and deletes it
// with its contents when the benchmark function returns.
struct folder
{
    fs::path path = fs::temp_directory_path() / ("osr_session_bench_" + std::to_string(::getpid()));
    folder() { fs::create_directories(path); }
    ~folder() { fs::remove_all(path); }
};

document_t big_document()
{
    document_t doc;
    auto& a = doc.arrangement;
    for (std::uint64_t f = 1; f <= 32; ++f) {
        a.audio_files =
            a.audio_files.set(uuid_for<audio_file_tag>{f, f},
                              "/home/user/music/audio/take" + std::to_string(f) + ".wav");
    }
    std::uint64_t next_region = 1;
    for (std::uint64_t t = 1; t <= 32; ++t) {
        track tr;
        tr.id = {t, 0x70};
        tr.name = "track " + std::to_string(t);
        a.tracks = a.tracks.insert(tr);
        a.track_order = a.track_order.push_back(tr.id);
    }
    for (std::uint64_t s = 1; s <= 200; ++s) {
        section sec;
        sec.id = {s, 0x50};
        sec.name = "section " + std::to_string(s);
        for (std::uint64_t t = 1; t <= 32; ++t) {
            lane l;
            // The parity follows t alone, since s * 32 is even: odd tracks get 3 regions and even
            // ones 2, so a section holds 16 * 3 + 16 * 2 = 80.
            const int count = (s * 32 + t) % 2 ? 3 : 2; // 2.5 regions a lane on average
            for (int r = 0; r < count; ++r) {
                region reg;
                reg.id = {next_region++, 0x30};
                // The counter has already moved on: region 1 sees 2 and gets audio id {3, 3}. The
                // result stays within 1 to 32, the keys of the audio files above.
                reg.audio_id = {1 + (next_region % 32), 1 + (next_region % 32)};
                reg.start_time = 4.0 * r;
                reg.duration_raw = 2.0;
                l = l.push_back(reg);
            }
            sec.regions = sec.regions.set(uuid_for<track>{t, 0x70}, l);
        }
        a.sections = a.sections.insert(sec);
        a.section_order = a.section_order.push_back(sec.id);
    }
    return doc;
}

void document_writer(benchmark::State& state)
{
    folder dir;
    const auto doc = big_document();
    const auto path = (dir.path / "song.osrmelvador").string();
    for (auto _ : state) {
        benchmark::DoNotOptimize(save_document(path, doc, {}, document_location_file{path}));
    }
}
BENCHMARK(document_writer)->Unit(benchmark::kMillisecond);

void session_save(benchmark::State& state)
{
    folder dir;
    osr::util::logger()->set_level(spdlog::level::warn);
    const auto doc = big_document();
    osr::test::queued_workers pool;
    using session_store = osr::store::store<session_action, session, session_deps>;
    // Declared after the folder and the pool, so the store is destroyed before both.
    session_store s{session{},
                    [](session x, session_action a) { return update(std::move(x), std::move(a)); },
                    osr::store::with_manual_event_loop{},
                    osr::store::make_deps(std::ref(static_cast<osr::util::workers&>(pool)),
                                          app_dirs{"", dir.path.string()},
                                          session_params{{}, session_id{1, 2}})};
    for (auto _ : state) {
        s.dispatch(save_session_action{"", doc});
        // Run inside the timed loop, so the work a save queues is charged to the iteration that
        // dispatched it.
        pool.run_all();
    }
    osr::util::logger()->set_level(spdlog::level::info);
}
BENCHMARK(session_save)->Unit(benchmark::kMillisecond);

} // namespace
