/*
 * Bodies of the helpers that let a test record through an engine it steps by hand and then inspect
 * the outcome. Actions from the recorder and errors from the engine land in two mutex-guarded
 * collectors, which tests read through copies. The rig publishes tracks, starts the engine and
 * feeds it blocks. Finished takes are compared with the recorder's channels sample for sample.
 */
#include "tests/playback/recording_fixture.hpp"

#include "tests/support/audio_files.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace osr::playback::testing {

std::vector<model::load_audio_ok_action> captured_actions::loaded()
{
    std::lock_guard lock{mutex};
    std::vector<model::load_audio_ok_action> out;
    for (auto& a : cache)
        if (auto* ok = std::get_if<model::load_audio_ok_action>(&a))
            out.push_back(*ok);
    return out;
}

std::vector<model::recorded_regions> captured_actions::committed()
{
    std::lock_guard lock{mutex};
    std::vector<model::recorded_regions> out;
    for (auto& e : edits)
        for (auto& r : e.recordings)
            out.push_back(r);
    return out;
}

recording_context capturing_context(std::shared_ptr<captured_actions> c)
{
    return recording_context{
        [c](auto a) {
            // The hook is copied under the lock but called after it is released, so it may itself
            // call loaded() or committed(), which lock the same non-recursive mutex.
            std::function<void()> hook;
            {
                std::lock_guard lock{c->mutex};
                hook = c->on_action;
                // Cache actions are kept whole. Of the others only add_recorded_regions_action is
                // stored, yet the hook runs for each action.
                if constexpr (std::is_same_v<decltype(a), model::audio_cache_action>)
                    c->cache.push_back(a);
                else if (auto* r = std::get_if<model::add_recorded_regions_action>(&a.value))
                    c->edits.push_back(*r);
            }
            if (hook)
                hook();
        },
        std::make_shared<store::manual_event_loop>()};
}

tmpdir_override::tmpdir_override(const std::filesystem::path& p)
{
    if (const char* v = std::getenv("TMPDIR")) {
        had = true;
        // Copied before setenv, which may invalidate the pointer getenv returned. `had` tells an
        // unset variable from an empty one, so the destructor can unset it again.
        old = v;
    }
    ::setenv("TMPDIR", p.c_str(), 1);
}

tmpdir_override::~tmpdir_override()
{
    if (had)
        ::setenv("TMPDIR", old.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

model::track named_track(std::uint64_t n, std::string name, std::vector<int> inputs)
{
    model::track t;
    t.id = tid(n);
    t.name = std::move(name);
    t.audio_inputs = persist::flex_vector<int>(inputs.begin(), inputs.end());
    return t;
}

std::vector<std::pair<audio::error_type, std::string>> captured_errors::get()
{
    std::lock_guard lock{mutex};
    return reports;
}

audio::engine::error_callback captured_errors::callback()
{
    // Captures `this`, so the collector must outlive the callback's holder; the rig declares
    // `errors` before `engine` for that.
    return [this](audio::error_type type, const std::string& text) {
        std::lock_guard lock{mutex};
        reports.emplace_back(type, text);
    };
}

std::string take_differs(const std::filesystem::path& file, const persist::vector<float>& left,
                         const persist::vector<float>& right)
{
    std::error_code ec;
    // The error_code overloads turn a missing file into a message instead of an exception.
    if (!std::filesystem::is_regular_file(file, ec) || std::filesystem::file_size(file, ec) == 0)
        return file.string() + " holds no audio";
    const auto wav = test::read_audio_file(file);
    if (wav.channels != 2 || wav.frames() != static_cast<long>(left.size()))
        return file.string() + " holds " + std::to_string(wav.frames()) + " frames of " +
               std::to_string(wav.channels) + " channels, the take " +
               std::to_string(left.size());
    for (long k = 0; k < wav.frames(); ++k) {
        const auto i = static_cast<std::size_t>(k);
        // Samples are interleaved: frame 3 sits at indexes 6 and 7. `right` must be as long as
        // `left`, whose size alone is checked.
        if (wav.samples[2 * i] != left[i] || wav.samples[2 * i + 1] != right[i])
            return "frame " + std::to_string(k) + " differs";
    }
    return {};
}

recording_rig::recording_rig(audio::settings s)
    : settings{std::move(s)}, engine{io, settings, errors->callback()}
{
}

recording_rig::~recording_rig() = default;

void recording_rig::tracks(const std::vector<model::track>& ts)
{
    // Starts from an empty arrangement, so a second call replaces the earlier tracks.
    model::arrangement a;
    persist::set<util::uuid_for<model::track>> set;
    for (const auto& t : ts) {
        a.tracks = a.tracks.insert(t);
        a.track_order = a.track_order.push_back(t.id);
        set = set.insert(t.id);
    }
    arrangement.set(a);
    armed.set(set);
}

void recording_rig::start()
{
    engine.start();
    io.last->input = input_sample;
}

void recording_rig::record_vox(std::int64_t frames)
{
    tracks({named_track(1, "Vox", {0, 1})});
    start();
    recorder.record();
    playhead.play();
    render(frames);
}

void recording_rig::render(std::int64_t frames)
{
    const auto block = settings.get().buffer_size;
    // The last block is cut to fit: 1200 frames at a buffer of 512 step 512, 512 and 176. Zero
    // frames step nothing.
    for (std::int64_t done = 0; done < frames; done += block)
        engine.step(std::min(block, frames - done));
}

} // namespace osr::playback::testing
