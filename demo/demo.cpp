// The library's main job, run by scripts/run: a small adaptive piece, made
// here with its audio synthesised at run time, is rendered in several
// versions by the bulk render on the worker pool, its progress shown as a
// host shows its message list; then each version is printed as a chart of
// what it plays, with its levels. The same seed always writes the same bytes.
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "demo/options.hpp"
#include "demo/song.hpp"
#include "osr/audio/audio_file.hpp"
#include "osr/model/app/messenger.hpp"
#include "osr/model/documents/bundle_export.hpp"
#include "osr/model/documents/document_audio.hpp"
#include "osr/playback/bulk_render.hpp"
#include "osr/store/asio_event_loop.hpp"
#include "osr/store/store.hpp"
#include "osr/util/log.hpp"
#include "osr/util/workers.hpp"

namespace {

using namespace osr;

constexpr int rate = 48000;

// The host's side: a message list in a store on the host's event loop.
using messenger_store =
    store::store<model::messenger_action, model::messenger, store::deps<util::workers&>>;

// Prints the render's message as a host shows it, a line per tenth, and
// lets the loop end with the render.
struct progress_printer
{
    std::string id;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type>& running;
    bool& failed;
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
                failed = true;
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

std::string dbfs(double v)
{
    return std::isfinite(v) ? fmt::format("{:.1f} dBFS", v) : std::string{"-inf dBFS"};
}

} // namespace

namespace {

// The piece as a bundle that opens again with its sounds: the audio exists
// only decoded, so it is encoded anew as FLAC, named as if it lay in "audio".
bool export_piece(const demo::piece& piece, const std::filesystem::path& out)
{
    model::document_t document;
    document.arrangement = piece.arrangement;
    document.arrangement.meta = {"osr demo", "song"};
    model::audio_cache cache = piece.cache;
    const auto folder = std::filesystem::absolute(out / "audio");
    for (const auto& [id, name] : piece.arrangement.audio_files) {
        const std::string path = (folder / name).string();
        document.arrangement.audio_files = document.arrangement.audio_files.set(id, path);
        cache.entries = cache.entries.update(id, [&](model::audio_cache_entry e) {
            e.path = path;
            return e;
        });
    }
    audio::settings flac;
    flac.device = ".flac";
    flac.sample_rate = 0;
    flac.bit_depth = 16;
    const auto bundle = (out / "song.osrmelvador").string();
    try {
        const auto result = model::export_bundle(bundle, document, flac, false, cache,
                                                 util::cancellation_token{}, [](double) {});
        if (const auto* e = std::get_if<model::export_error>(&result)) {
            std::fprintf(stderr, "osr_demo: cannot export %s: %s\n", bundle.c_str(),
                         e->error.c_str());
            return false;
        }
        // Opened again the way a host opens it, every sound decoded.
        const auto [reopened, decoded] = model::load_document_and_audio(bundle);
        std::printf("bundle: %s, %zu audio files, %zu decoded again\n", bundle.c_str(),
                    reopened.arrangement.audio_files.size(), decoded.entries.size());
        return decoded.entries.size() == piece.arrangement.audio_files.size();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "osr_demo: cannot export %s: %s\n", bundle.c_str(), e.what());
        return false;
    }
}

} // namespace

int main(int argc, char** argv)
{
    demo::options o;
    if (const auto status = demo::parse_options(argc, argv, o))
        return *status;

    std::error_code ec;
    std::filesystem::create_directories(o.out, ec);
    if (ec) {
        std::fprintf(stderr, "osr_demo: cannot make the folder %s: %s\n", o.out.c_str(),
                     ec.message().c_str());
        return 1;
    }
    std::printf("osr demo: output folder %s\n", o.out.c_str());

    const demo::piece piece = demo::make_piece(rate);
    std::printf("piece: %zu sections, %zu tracks, %zu regions, form \"song\"\n",
                piece.arrangement.sections.size(), piece.arrangement.tracks.size(),
                piece.region_names.size());

    // Versions of at most two minutes, each drawing its own sections.
    const std::chrono::duration<double> duration{120.0};
    const std::string stem = (o.out / "version").string();
    audio::settings settings;
    settings.sample_rate = rate;
    settings.channels = 2;
    settings.bit_depth = 16;

    // The message list tells how the render goes; the log only what went wrong.
    osr::util::logger()->set_level(spdlog::level::warn);
    util::thread_pool_workers pool;
    boost::asio::io_context io;
    auto running = boost::asio::make_work_guard(io);
    bool failed = false;
    messenger_store messages{model::messenger{},
                             [](model::messenger m, model::messenger_action a) {
                                 return model::update(std::move(m), std::move(a));
                             },
                             store::with_boost_asio_event_loop{io.get_executor()},
                             store::make_deps(std::ref(static_cast<util::workers&>(pool)))};
    auto watch = messages.watch(progress_printer{"render::" + stem, running, failed});

    std::printf("\nrendering %llu version%s (seed %u) on %u threads:\n",
                static_cast<unsigned long long>(o.versions), o.versions == 1 ? "" : "s", o.seed,
                std::thread::hardware_concurrency());
    const auto t0 = std::chrono::steady_clock::now();
    playback::render_bulk(o.versions, stem, ".wav", messages, piece.arrangement, piece.cache, {},
                          duration, settings, o.seed);
    io.run();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (failed)
        return 1;

    std::printf("\neach column is a bar, each mark half a bar: # sounds, . silent\n");
    double total = 0.0;
    for (std::uint64_t v = 0; v < o.versions; ++v) {
        const auto plan = demo::plan_version(piece, o.seed, v, duration);
        const auto path = playback::get_rendered_file_path(stem, ".wav", v, o.versions);
        total += plan.length();
        std::printf("\nversion %llu: %s, %.1f s\n\n%s", static_cast<unsigned long long>(v + 1),
                    path.c_str(), plan.length(), demo::text_view(piece, plan).c_str());
        try {
            const auto level = demo::measure(audio::load_file(path));
            std::printf("level: peak %s, RMS %s\n", dbfs(level.peak_dbfs).c_str(),
                        dbfs(level.rms_dbfs).c_str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "osr_demo: cannot read %s: %s\n", path.c_str(), e.what());
            return 1;
        }
    }
    std::printf("\nrendered %.1f s of audio in %.3f s: %.1f x real time\n", total, wall,
                total / wall);
    return export_piece(piece, o.out) ? 0 : 1;
}
