// The user side of a take: its start, the files and regions of each chunk,
// and its finalisation into WAV files written on the async thread.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "osr/format/recordings.hpp"
#include "osr/format/take_writes.hpp"
#include "osr/model/documents/audio_loading.hpp"
#include "osr/playback/recording_processor.hpp"
#include "osr/util/atomic_file.hpp"
#include "osr/util/log.hpp"
#include "osr/util/uuid.hpp"

namespace osr::playback {

namespace fs = std::filesystem;
using user_context = audio::communicator::user_context;
using track_id = util::uuid_for<model::track>;
using audio_id = util::uuid_for<model::audio_file_tag>;

namespace {

constexpr std::size_t name_max = util::max_file_name_bytes;

void post_count(const std::shared_ptr<recording_processor_state>& s, user_context user)
{
    util::logger()->trace("setting rt_unsaved_recordings_count to {}", s->unsaved_recordings_count);
    user.send_rt([s, n = s->unsaved_recordings_count](audio::communicator::rt_context) {
        s->rt_unsaved_recordings_count = n;
    });
}

// The shared temporary folder: each level made 0700, and a level that is a
// link or belongs to another user refused, so that nobody else can plant
// files or links where recordings are written.
std::error_code make_private_dirs(const fs::path& dir)
{
    const fs::path base = dir.parent_path();
    for (const auto& p : {base, dir}) {
        if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
            return {errno, std::generic_category()};
        struct stat st
        {
        };
        if (::lstat(p.c_str(), &st) != 0)
            return {errno, std::generic_category()};
        if (!S_ISDIR(st.st_mode))
            return std::make_error_code(std::errc::not_a_directory);
        if (st.st_uid != ::geteuid())
            return std::make_error_code(std::errc::permission_denied);
        if ((st.st_mode & 0077) != 0 && ::chmod(p.c_str(), 0700) != 0)
            return {errno, std::generic_category()};
    }
    return {};
}

std::error_code make_dirs(const fs::path& dir, bool temporary)
{
    if (temporary)
        return make_private_dirs(dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec && !fs::is_directory(dir, ec) && !ec)
        ec = std::make_error_code(std::errc::not_a_directory);
    return ec;
}

// The take's folder, or empty when none could be made.
fs::path choose_recordings_dir(const std::string& document)
{
    const auto temporary = model::get_temporary_recordings_path();
    std::vector<std::pair<fs::path, bool>> candidates;
    if (!document.empty())
        candidates.emplace_back(fs::path{document}.parent_path() / "recordings", false);
    candidates.emplace_back(temporary, true);
    for (const auto& [dir, is_temporary] : candidates) {
        if (auto ec = make_dirs(dir, is_temporary))
            util::logger()->error(
                "can't start recording, failed to create the 'recordings' directory at "
                "{}: {}",
                dir.string(), ec.message());
        else
            return dir;
    }
    return {};
}

std::string lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

input_pair track_pair(const model::track& t, std::size_t channels)
{
    input_pair p;
    if (t.audio_inputs.size() != 2)
        return p;
    auto side = [&](int c) -> std::optional<int> {
        if (c >= 0 && static_cast<std::size_t>(c) < channels)
            return c;
        return std::nullopt;
    };
    return {side(t.audio_inputs[0]), side(t.audio_inputs[1])};
}

bool recordable(const input_pair& p)
{
    return p.first || p.second;
}

using names_map = std::unordered_map<input_pair, std::vector<std::string>, input_pair_hash>;

names_map pair_names(const model::arrangement& a, const persist::set<track_id>& armed,
                     std::size_t channels)
{
    names_map names;
    for (const auto& id : a.track_order)
        if (armed.count(id)) {
            const auto& t = a.tracks[id];
            names[track_pair(t, channels)].push_back(t.name);
        }
    return names;
}

std::string base_name(const names_map& names, const input_pair& pair)
{
    auto it = names.find(pair);
    // Only armed tracks missing from the track order are on this pair.
    if (it == names.end())
        return "recording";
    std::string name = fmt::format("{}", fmt::join(it->second, "+"));
    if (name == "." || name == "..")
        name = "__";
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), ':', '_');
    return name;
}

// The first free name for `base` in `dir`; empty after a failed check.
std::string find_path(recording_processor_state& s, const fs::path& dir, const std::string& base)
{
    for (std::uint64_t k = 0;; ++k) {
        const std::string counter = k == 0 ? std::string{} : fmt::format("_{}", k + 1);
        const std::string file =
            util::cut_utf8(base, name_max - counter.size() - 4) + counter + ".wav";
        const fs::path candidate = dir / file;
        const auto key = lower(candidate.string());
        if (s.used_paths.count(key))
            continue;
        std::error_code ec;
        switch (model::reserve_take_name(candidate.string(), ec)) {
        case model::name_reservation::taken:
            s.used_paths.insert(key);
            model::mark_take(candidate.string(), model::take_phase::recording);
            return candidate.string();
        case model::name_reservation::exists:
            continue;
        case model::name_reservation::failed:
            util::logger()->error(
                "can't start recording, failed to check existence of a file {}: {}",
                candidate.string(), ec.message());
            return {};
        }
    }
}

recording_file& assign_recording(recording_processor_state& s, const input_pair& pair,
                                 std::optional<names_map>& names, const model::arrangement& a,
                                 const persist::set<track_id>& armed, std::size_t channels)
{
    auto& file = s.recording_files[pair];
    if (file.audio_id != audio_id{})
        return file;
    file.audio_id = util::random_uuid<model::audio_file_tag>(s.random);
    s.recording_inputs[file.audio_id] = pair;
    if (s.recordings_dir.empty())
        return file;
    if (!names)
        names = pair_names(a, armed, channels);
    const auto base = base_name(*names, pair);
    file.path = find_path(s, s.recordings_dir, base);
    if (file.path.empty()) {
        // The document's folder refused the name: the temporary folder then.
        const auto temporary = model::get_temporary_recordings_path();
        if (s.recordings_dir != temporary && !make_dirs(temporary, true))
            file.path = find_path(s, temporary, base);
    }
    return file;
}

void forget_file(recording_processor_state& s, const recording_file& f)
{
    util::logger()->trace("finalize_recording, discarding audio");
    s.context.dispatch(model::audio_cache_action{model::forget_audio_action{f.audio_id}});
    if (!f.path.empty()) {
        std::error_code ec;
        fs::remove(f.path, ec); // the empty reservation
        model::take_settled(f.path);
        model::release_take_name(f.path);
    }
}

// A lost take, told to the engine's error callback on the user thread.
struct take_report
{
    audio::engine* engine;
    std::string text;
    void operator()(user_context) const
    {
        if (engine)
            engine->report_error(audio::error_type::file, text);
    }
};

struct save_message
{
    recording_save save;
    recording_context context;
    audio::engine* engine;
    void operator()(audio::communicator::async_context async) const
    {
        // save_recording throws nothing; the report may want memory that is
        // not there, and is then only logged.
        auto failure = save_recording(save, context);
        if (failure.empty())
            return;
        try {
            async.send_user(take_report{engine, std::move(failure)});
        } catch (const std::exception& e) {
            util::logger()->error("a lost recording could not be reported: {}", e.what());
        }
    }
};

// Closes the take: its regions are committed, and every file with regions
// waits in pending_saves for its write.
void finish_take(recording_processor_state& s)
{
    const auto rate = s.audio_settings.sample_rate;
    auto channel = [&](const std::optional<int>& c) {
        if (c && *c >= 0 && static_cast<std::size_t>(*c) < s.channels.size())
            return s.channels[static_cast<std::size_t>(*c)];
        return s.silence;
    };
    // Before the regions reach the document: a save that sees them waits for
    // their files, and finds the cache holding all of the take.
    for (const auto& [pair, file] : s.recording_files) {
        model::mark_take(file.path, model::take_phase::writing);
        s.context.dispatch(model::audio_cache_action{model::load_audio_ok_action{
            file.audio_id, file.path,
            audio::recording_stereo_buffer{
                {channel(pair.first), rate}, {channel(pair.second), rate}, true}}});
    }
    update_recordings(s, false, 0, 0.0);
    for (const auto& [pair, file] : s.recording_files) {
        if (!s.inputs_with_regions.count(pair)) {
            forget_file(s, file);
            continue;
        }
        s.pending_saves.push_back(recording_save{channel(pair.first), channel(pair.second),
                                                 file.audio_id, file.path, rate});
    }
    s.track_regions.clear();
    s.regions_writer.set({});
    --s.unsaved_recordings_count;
}

} // namespace

recording_processor::~recording_processor()
{
    try {
        close_take();
    } catch (const std::exception& e) {
        util::logger()->error("the recorder could not close its take: {}", e.what());
    } catch (...) {
        util::logger()->error("the recorder could not close its take");
    }
}

void recording_processor::close_take()
{
    auto s = state();
    auto* e = get_engine();
    // A take the host stopped is finished here, as the audio thread would
    // have asked: it ends with the last chunk the user side drained.
    if (s->unsaved_recordings_count > 0 && !requested_)
        finish_take(*s);
    // Finished takes whose write was not handed over yet: their regions are
    // in the document already, so they are written now rather than dropped.
    for (const auto& save : s->pending_saves) {
        const auto failure = save_recording(save, s->context);
        if (!failure.empty() && e)
            e->report_error(audio::error_type::file, failure);
    }
    s->pending_saves.clear();
    if (s->unsaved_recordings_count == 0)
        return;
    for (const auto& [pair, file] : s->recording_files)
        if (!file.path.empty()) {
            std::error_code ec;
            fs::remove(file.path, ec);
            model::take_settled(file.path);
            model::release_take_name(file.path);
        }
    // A take that was never finished is not kept, but not in silence.
    const auto frames = s->silence.size();
    if (frames == 0)
        return;
    const auto rate = s->audio_settings.sample_rate > 0 ? s->audio_settings.sample_rate : 1;
    const auto text = fmt::format(
        "a take of {} frames ({:.1f} s) was not kept: the recorder was destroyed before it "
        "finished",
        frames, static_cast<double>(frames) / rate);
    util::logger()->warn("{}", text);
    if (e)
        e->report_error(audio::error_type::file, text);
}

void start_take(const std::shared_ptr<recording_processor_state>& s, user_context user,
                std::int64_t announced, std::int64_t pushed, std::uint32_t generation)
{
    // A take still open is finished before its fields are reused.
    if (s->unsaved_recordings_count > 0)
        finalize_recording(s, user);
    discard_until(*s, announced, pushed, generation);
    const auto n = s->input_queues.size();
    s->channels.assign(n, persist::vector<float>{});
    s->silence = {};
    s->track_regions.clear();
    s->recordings_dir = choose_recordings_dir(s->document_path.get());
    // What killed writes of earlier takes left there, but for the files the
    // document names.
    if (!s->recordings_dir.empty()) {
        std::vector<std::string> named;
        for (const auto& [id, path] : s->arrangement.get().audio_files)
            named.push_back(path);
        model::sweep_takes_folder(s->recordings_dir, named);
    }
    s->inputs_with_regions.clear();
    s->recording_files.clear();
    s->used_paths.clear();
    s->recording_inputs.clear();
    ++s->unsaved_recordings_count;
    post_count(s, user);
}

void finalize_recording(const std::shared_ptr<recording_processor_state>& s, user_context user)
{
    if (s->unsaved_recordings_count == 0) {
        util::logger()->trace("finalize_recording: nothing to finalize");
        return;
    }
    finish_take(*s);
    send_pending_saves(*s, user);
    post_count(s, user);
}

void send_pending_saves(recording_processor_state& s, user_context user)
{
    auto& saves = s.pending_saves;
    auto kept = saves.begin();
    for (auto it = saves.begin(); it != saves.end(); ++it)
        if (!user.send_async(save_message{*it, s.context, s.engine})) {
            if (kept != it)
                *kept = std::move(*it);
            ++kept;
        }
    saves.erase(kept, saves.end());
}

namespace {

// The take as one block a channel, for the cache; empty when there is no
// memory for it, and the cache then keeps the growing buffer it has.
std::optional<audio::stereo_buffer> as_one_block(const recording_save& save)
{
    try {
        return audio::as_one_block(audio::recording_stereo_buffer{
            {save.left, save.sample_rate}, {save.right, save.sample_rate}, true});
    } catch (const std::bad_alloc&) {
        util::logger()->warn("no memory to hold the recording {} as one block: the audio cache "
                             "keeps it as it was recorded",
                             save.path);
        return std::nullopt;
    }
}

std::string write_recording(const recording_save& save)
{
    // The audio stays in the cache under the recording's identifier, where
    // the document's next save finds it and writes it beside the document.
    constexpr const char* kept = "its audio is kept, and the document's next save writes it";
    if (save.path.empty()) {
        util::logger()->error("a recording has no file: no folder could hold it");
        return fmt::format("could not write a recording: no folder could hold it; {}", kept);
    }
    try {
        // Streamed from the chunks the take was recorded into.
        model::save_audio_to_file(audio::recording_stereo_buffer{{save.left, save.sample_rate},
                                                                 {save.right, save.sample_rate},
                                                                 true},
                                  save.path);
    } catch (const std::bad_alloc&) {
        util::logger()->error("couldn't write the recording {}: out of memory", save.path);
        return fmt::format("could not write the recording {}: out of memory; {}", save.path, kept);
    } catch (const std::exception& e) {
        util::logger()->error("couldn't write the recording {}: {}", save.path, e.what());
        return fmt::format("could not write the recording {}: {}; {}", save.path, e.what(), kept);
    }
    return {};
}

} // namespace

std::string save_recording(const recording_save& save, const recording_context& context) noexcept
{
    try {
        util::logger()->trace("finalize_recording, {}", save.path);
        if (auto buffer = as_one_block(save))
            context.dispatch(model::audio_cache_action{
                model::load_audio_ok_action{save.id, save.path, std::move(*buffer)}});
    } catch (const std::exception& e) {
        // The cache keeps the growing buffer it has; the file is written all
        // the same.
        util::logger()->error("the recording {} did not reach the audio cache: {}", save.path,
                              e.what());
    } catch (...) {
        util::logger()->error("the recording {} did not reach the audio cache", save.path);
    }
    std::string failure;
    try {
        failure = write_recording(save);
    } catch (...) {
        // Only a report's own text can fail here, for want of memory.
        try {
            failure = "could not write a recording: out of memory";
        } catch (...) {
        }
    }
    model::take_settled(save.path);
    // A take not written keeps its name: the document's next save writes it
    // into the empty file there.
    if (failure.empty())
        model::release_take_name(save.path);
    return failure;
}

void update_recordings(recording_processor_state& s, bool continuous, audio::frames_t frames,
                       double start)
{
    const double sr = s.audio_settings.sample_rate > 0 ? s.audio_settings.sample_rate : 1.0;
    const double chunk = static_cast<double>(frames.value) / sr;
    using key = std::pair<audio_id, track_id>;
    std::map<key, std::vector<model::recording_region>> closed, open;
    auto close_all = [&](const track_id& t, const persist::array<model::recording_region>& r) {
        for (const auto& region : r)
            closed[{region.audio_id, t}].push_back(region);
    };

    const auto arrangement = s.arrangement.get();
    const auto armed = s.armed_tracks.get();
    const auto channels = std::min(s.input_queues.size(), s.channels.size());
    std::optional<names_map> names;

    for (const auto& t : armed) {
        const auto& track = arrangement.tracks[t];
        auto& regions = s.track_regions[t];
        const auto pair = track_pair(track, channels);
        if (frames.value == 0 || !recordable(pair)) {
            close_all(t, regions);
            regions = {};
            continue;
        }
        const auto& file = assign_recording(s, pair, names, arrangement, armed, channels);
        auto side = [&](const std::optional<int>& c) {
            return audio::recording_buffer{c ? s.channels[static_cast<std::size_t>(*c)] : s.silence,
                                           static_cast<std::int32_t>(sr)};
        };
        audio::recording_stereo_buffer buffer{side(pair.first), side(pair.second)};
        const double total = static_cast<double>(buffer.left.samples.size()) / sr;
        if (continuous && !regions.empty() && regions.back().audio_id == file.audio_id) {
            auto last = regions.back();
            last.duration = total - last.buffer_start;
            regions = regions.set(regions.size() - 1, last);
        } else {
            close_all(t, regions);
            model::recording_region r;
            r.audio_id = file.audio_id;
            r.tracks = persist::set<track_id>{}.insert(t);
            r.start_time = start;
            r.duration = chunk;
            r.buffer_start = total - chunk;
            regions = persist::array<model::recording_region>{r};
        }
        for (const auto& r : regions)
            open[{r.audio_id, t}].push_back(r);
        s.context.dispatch(model::audio_cache_action{
            model::load_audio_ok_action{file.audio_id, file.path, std::move(buffer)}});
    }

    for (auto it = s.track_regions.begin(); it != s.track_regions.end();) {
        if (armed.count(it->first)) {
            ++it;
            continue;
        }
        close_all(it->first, it->second);
        it = s.track_regions.erase(it);
    }

    const auto& as = s.audio_settings;
    const double latency_ms =
        std::max(0.0, s.recording_settings.get().user_latency_millis +
                          1000.0 * static_cast<double>(as.system_latency) / sr +
                          1000.0 * static_cast<double>(as.buffer_size) / sr);
    auto shifted = [&](model::recording_region r) {
        r.buffer_start += latency_ms / 1000.0;
        return r;
    };

    persist::array<model::recording_region> published;
    for (const auto& [k, list] : open)
        for (const auto& r : list)
            published = published.push_back(shifted(r));
    if (s.regions_writer.valid())
        s.regions_writer.set(published);

    persist::vector<model::recorded_regions> edit;
    for (const auto& [k, list] : closed) {
        persist::array<model::recording_region> regions;
        for (const auto& r : list)
            regions = regions.push_back(shifted(r));
        std::string path;
        if (auto in = s.recording_inputs.find(k.first); in != s.recording_inputs.end()) {
            s.inputs_with_regions.insert(in->second);
            if (auto f = s.recording_files.find(in->second); f != s.recording_files.end())
                path = f->second.path;
        }
        edit = edit.push_back(model::recorded_regions{regions, path});
    }
    if (!edit.empty())
        s.context.dispatch(model::edit_regions_action{model::add_recorded_regions_action{edit}});
}

} // namespace osr::playback
