// The memory a decode holds beside its result: ten minutes of stereo at
// 48 kHz (230.4 MB of samples; OSR_BENCH_SECONDS changes the length) as a
// 16-bit WAV and as FLAC, decoded by load_audio_from_path from the file on
// disk, from a bundle's entry stored and deflated, and from the bundle's
// bytes in memory as the audio cache decodes them; beside them the whole
// copy of an entry decoded from memory, as bundle entries were decoded
// before they were read as streams. Goal: beside its result a decode holds
// at most an eighth of it or 32 MiB, whichever is more, from a bundle as
// from disk.
//
// Each decode runs in a forked child, whose resident memory is read before
// the decode and at its peak (/proc/self/status VmRSS and VmHWM): peak_MiB
// is what the decode added, beside_MiB that less the result.

#include "osr/audio/audio_file.hpp"
#include "osr/model/documents/audio_loading.hpp"
#include "osr/model/documents/bundle_paths.hpp"
#include "osr/util/archive.hpp"
#include "osr/util/log.hpp"
#include "tests/support/long_audio_file.hpp"

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace osr;

constexpr int rate = 48000;

sf_count_t seconds()
{
    const char* s = std::getenv("OSR_BENCH_SECONDS");
    return s ? std::max(1, std::atoi(s)) : 600;
}

fs::path folder;

struct fixture_files
{
    std::string disk;
    std::string bundle;
    std::string bundle_bytes; // read once the bundle is written
    std::size_t result_bytes = 0;
};

std::string read_whole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The audio on disk, and a bundle holding it as "stored" and "deflated".
const fixture_files& fixture(const std::string& ext, int format)
{
    static std::map<std::string, fixture_files> made;
    auto& f = made[ext];
    if (!f.disk.empty())
        return f;
    util::logger()->set_level(spdlog::level::warn);
    if (folder.empty()) {
        folder = fs::temp_directory_path() /
                 ("osr_decode_memory_bench_" + std::to_string(::getpid()));
        fs::create_directories(folder);
    }
    const sf_count_t frames = seconds() * rate;
    f.disk = (folder / ("audio" + ext)).string();
    f.bundle = (folder / ("bundle" + ext + ".osrmelvador")).string();
    test::write_long_audio_file(f.disk, format, rate, 2, frames, test::two_tones);
    auto archive = util::zip_archive::open(f.bundle, ZIP_CREATE | ZIP_TRUNCATE);
    archive.add_file("deflated" + ext, f.disk);
    archive.store_uncompressed(archive.add_file("stored" + ext, f.disk));
    archive.close();
    f.bundle_bytes = read_whole(f.bundle);
    f.result_bytes = static_cast<std::size_t>(frames) * 2 * sizeof(float);
    return f;
}

// Kibibytes of a line of /proc/self/status.
double status_kib(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0)
            return std::atof(line.c_str() + std::string_view{key}.size());
    }
    return -1;
}

// Runs `decode` in a forked child; the resident bytes it added at its peak.
double peak_of(const std::function<std::size_t()>& decode)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        double added = -1;
        try {
            const double before = status_kib("VmRSS:");
            const std::size_t frames = decode();
            added = frames > 0 ? (status_kib("VmHWM:") - before) * 1024 : -1;
        } catch (const std::exception&) {
        }
        (void)::write(fds[1], &added, sizeof added);
        ::_exit(0);
    }
    ::close(fds[1]);
    double added = -1;
    if (::read(fds[0], &added, sizeof added) != sizeof added)
        added = -1;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return added;
}

enum class source { disk, stored, deflated, stored_in_memory, deflated_in_memory, whole_copy };

void decode_memory(benchmark::State& st, const std::string& ext, int format, source from)
{
    const auto& f = fixture(ext, format);
    const std::string entry = (from == source::stored || from == source::stored_in_memory)
                                  ? "stored" + ext
                                  : "deflated" + ext;
    const std::function<std::size_t()> decode = [&]() -> std::size_t {
        switch (from) {
        case source::disk:
            return model::load_audio_from_path(f.disk).frames().value;
        case source::stored:
        case source::deflated:
            return model::load_audio_from_path(model::make_bundled_path(f.bundle, entry))
                .frames()
                .value;
        case source::stored_in_memory:
        case source::deflated_in_memory: {
            // As the audio cache decodes from a bundle's bytes in memory.
            auto reader = util::open_archive_buffer_entry(f.bundle_bytes, entry);
            return audio::load_file_from_archive_entry(reader, entry).frames().value;
        }
        case source::whole_copy:
            return audio::load_file_from_content(util::read_from_archive(f.bundle, entry), entry)
                .frames()
                .value;
        }
        return 0;
    };
    double peak = 0;
    for (auto _ : st) {
        peak = peak_of(decode);
        if (peak < 0)
            st.SkipWithError("the decode failed");
    }
    constexpr double mib = 1 << 20;
    const double result = static_cast<double>(f.result_bytes);
    st.counters["result_MiB"] = result / mib;
    st.counters["peak_MiB"] = peak / mib;
    st.counters["beside_MiB"] = (peak - result) / mib;
    st.counters["bound_MiB"] = std::max(result / 8, 32 * mib) / mib;
}

// Each format from each source, as <format>_<source>.
void register_all()
{
    const struct
    {
        const char* name;
        const char* ext;
        int format;
    } formats[] = {{"wav", ".wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                   {"flac", ".flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16}};
    const struct
    {
        const char* name;
        source from;
    } sources[] = {{"disk", source::disk},
                   {"bundle_stored", source::stored},
                   {"bundle_deflated", source::deflated},
                   {"bundle_bytes_stored", source::stored_in_memory},
                   {"bundle_bytes_deflated", source::deflated_in_memory},
                   {"bundle_whole_copy", source::whole_copy}};
    for (const auto& f : formats) {
        for (const auto& s : sources) {
            const std::string name = std::string{f.name} + "_" + s.name;
            benchmark::RegisterBenchmark(name.c_str(), decode_memory, std::string{f.ext}, f.format,
                                         s.from)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(1);
        }
    }
}

const int registered = (register_all(), 0);

struct cleanup
{
    ~cleanup()
    {
        std::error_code ec;
        if (!folder.empty())
            fs::remove_all(folder, ec);
    }
} remove_fixtures;

} // namespace
