// A settings save (the text, then a temporary file that is flushed, renamed
// over the old one, and its folder flushed) beside a bare write() and
// fsync() of the same bytes into the file in place. Both on the disk that
// holds the system's temporary directory.

#include "osr/model/settings/settings_file.hpp"
#include "osr/model/settings/settings_reducer.hpp"
#include "osr/store/event_loop.hpp"
#include "osr/util/log.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace osr::model;

struct folder
{
    fs::path path =
        fs::temp_directory_path() / ("osr_settings_bench_" + std::to_string(::getpid()));
    folder() { fs::create_directories(path); }
    ~folder() { fs::remove_all(path); }
};

settings typical()
{
    settings s;
    s.audio.device = "pulse";
    s.ui.autoload_path = "/home/user/music/piece.osrmelvador";
    s.optional_features.enabled = {"graph", "render"};
    return s;
}

void settings_save(benchmark::State& state)
{
    folder dir;
    osr::util::logger()->set_level(spdlog::level::warn);
    osr::store::manual_event_loop loop;
    settings_effect::context_type ctx{[](settings_action) {}, loop,
                                      osr::store::make_deps(app_dirs{dir.path.string(), ""})};
    const auto s = typical();
    for (auto _ : state) {
        auto [next, effect] = update(s, save_settings_action{});
        effect(ctx);
    }
    osr::util::logger()->set_level(spdlog::level::info);
}
BENCHMARK(settings_save)->Unit(benchmark::kMicrosecond);

void bare_write_fsync(benchmark::State& state)
{
    folder dir;
    const auto text = settings_to_json(typical());
    const auto path = dir.path / "settings.json";
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            ::fsync(fd) != 0) {
            state.SkipWithError("write failed");
        }
        ::close(fd);
    }
}
BENCHMARK(bare_write_fsync)->Unit(benchmark::kMicrosecond);

} // namespace
