/*
 * Gathers the audio of a document in the folder "collected" beside it. make_audio_collect_plan
 * first chooses a source and a destination for each file that needs one and writes nothing;
 * start_collect then copies such a map as one job on the worker pool. The job notes each file and
 * folder it makes, so that a failure or a cancel can take them away again, and calls `next` once
 * everything is in place. Progress and outcome are dispatched as messenger actions.
 * collect_audio_effect wraps this for the audio cache, with a `next` that moves the cache to the
 * new paths.
 */
#include "osr/model/documents/audio_collect.hpp"

#include "osr/format/recordings.hpp"
#include "osr/model/documents/audio_cache_effects.hpp"
#include "osr/model/documents/audio_loading.hpp"
#include "osr/model/documents/bundle_paths.hpp"
#include "osr/util/archive.hpp"
#include "osr/util/atomic_file.hpp"
#include "osr/util/log.hpp"
#include "osr/util/random.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <system_error>
#include <variant>

namespace osr::model {

namespace fs = std::filesystem;

namespace {

// The progress message and the closing notices carry this id; the success path dismisses by it.
const std::string collect_message_id = "collect_audio";

// Leaves one file out without ending the plan. The reason goes to the log, while the notice names
// just the path.
void skip(audio_collect_plan& plan, const audio_file_path& path, const std::string& why)
{
    util::logger()->warn("audio file not collected ({}): {}", path, why);
    plan.notices.push_back(message{
        message_notice, fmt::format("Could not collect audio file: {}", path), {}, {}, 0.0f, {}});
}

// Meant for the results of fs::relative: seen from /a/doc, the folder /a/samples is "../samples"
// and so lies outside.
bool starts_with_dot_dot(const fs::path& p)
{
    return p.string().rfind("..", 0) == 0;
}

} // namespace

// Runs over the files twice: the first pass must have found every file that stays in place before
// the second hands out destinations. Files on disk already inside the document's folder get no
// entry, and those that cannot be collected add a notice. The folder must exist, since
// fs::canonical throws otherwise.
audio_collect_plan make_audio_collect_plan(const audio_files_map& audio_files,
                                           const std::string& document_path, const held_audio& held)
{
    // absolute() first: a bare file name has no parent folder of its own.
    const fs::path folder = fs::canonical(fs::absolute(document_path).parent_path());
    const fs::path collect = folder / "collected";
    audio_collect_plan plan;

    // Audio the document names where it lies, inside its folder: a collect
    // never writes over it.
    std::set<fs::path> named_here;
    for (const auto& [id, path] : audio_files) {
        if (is_bundle_path_format(path) || !audio_where_named(path))
            continue;
        std::error_code ec;
        const fs::path canonical = fs::canonical(path, ec);
        // An error is passed over here because the second pass meets the same path again and
        // reports it.
        if (!ec && is_inside_folder(canonical, folder))
            named_here.insert(canonical);
    }
    // Each destination holds one source: two files of one name from two
    // folders, or a bundle's entry and a file, get names of their own.
    std::map<fs::path, std::string> given; // destination, the source it holds
    const auto destination = [&](const std::string& source, const fs::path& wanted) {
        // A name is free to the source that already holds it, so two identifiers with one source
        // share a destination. /x/kick.wav and /y/kick.wav both want collected/kick.wav, and the
        // second is given another name.
        const auto taken = [&](const fs::path& p) {
            const auto at = given.find(p);
            return (at != given.end() && at->second != source) || named_here.count(p) != 0;
        };
        const fs::path to = taken(wanted) ? unique_file_name(wanted, taken) : wanted;
        // Changes nothing if this source already holds the name.
        given.emplace(to, source);
        return to.string();
    };

    for (const auto& [id, path] : audio_files) {
        if (!audio_where_named(path)) {
            // Its only copy is the cache's: written from there, or lost.
            const auto* entry = held.find(id);
            // The cached samples count only if they belong to the path the document names now, and
            // only as a finished stereo buffer; a waiting or failed entry has nothing to write.
            const auto* samples = entry && entry->path == path
                                      ? std::get_if<audio::stereo_buffer>(&entry->data)
                                      : nullptr;
            if (!samples) {
                skip(plan, path, "the audio is not there");
                continue;
            }
            // Written anew: a name no file has yet.
            fs::path wanted = collect / held_audio_file_name(path);
            // Stricter than `taken`: files already on disk are avoided too, whatever made them.
            // symlink_status does not follow links, so a dangling link also occupies its name.
            wanted = unique_file_name(wanted, [&](const fs::path& p) {
                std::error_code ec;
                return given.count(p) != 0 || named_here.count(p) != 0 ||
                       fs::exists(fs::symlink_status(p, ec));
            });
            plan.files = plan.files.set(id, {path, destination(path, wanted)});
            // collect_one looks in this map before it looks at the source path, so the identifier
            // has to be in both maps.
            plan.from_memory = plan.from_memory.set(id, *entry);
            continue;
        }
        if (is_bundle_path_format(path)) {
            const auto entry = extract_bundle_audio_path(path).second;
            // The entry name is joined to the collect folder below, and one with ".." in it could
            // lead out again.
            if (!is_safe_bundle_entry_name(entry)) {
                skip(plan, path, "unsafe entry name in bundle");
                continue;
            }
            plan.files = plan.files.set(id, {path, destination(path, collect / entry)});
            continue;
        }
        std::error_code ec;
        // With links resolved, two spellings of one file count as one source.
        const fs::path canonical = fs::canonical(path, ec);
        if (ec) {
            skip(plan, path, ec.message());
            continue;
        }
        // For a document in /a/doc, /a/samples/kick.wav gives "../samples" and is collected;
        // /a/doc/takes/1.wav gives "takes" and stays where it is.
        const fs::path relative = fs::relative(canonical.parent_path(), folder, ec);
        if (ec) {
            skip(plan, path, ec.message());
            continue;
        }
        if (starts_with_dot_dot(relative)) {
            plan.files = plan.files.set(
                id, {canonical.string(),
                     destination(canonical.string(), collect / canonical.filename())});
        }
    }
    return plan;
}

// Files go first, as a folder can be removed only when empty. Errors are ignored so that one
// stubborn file does not stop the rest.
void collected_files::remove() const
{
    std::error_code ec;
    for (const auto& f : files)
        fs::remove(f, ec);
    // The deepest first; one that holds anything else stays.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        fs::remove(*it, ec);
}

namespace {

// Destinations are absolute file paths without "." or ".." components, so a
// crafted map cannot write outside the folders it names.
void check_destination(const fs::path& destination)
{
    // Refuses "x.wav" (not absolute), "/a/b/" (no file name) and "/a/../x.wav" (a ".." component).
    bool ok = destination.is_absolute() && destination.has_filename();
    for (const auto& part : destination.relative_path()) {
        if (part == "." || part == "..")
            ok = false;
    }
    if (!ok)
        throw std::runtime_error("unsafe destination for collected audio: " + destination.string());
}

// The entry is written beside its destination and renamed into place, so a
// failed copy never leaves a partial file under the final name.
void copy_bundle_entry(const std::string& bundle, const std::string& entry, const fs::path& to)
{
    util::write_file_atomically(to, [&](std::ostream& out) {
        util::read_from_archive(bundle, entry, out, util::max_archive_entry_size,
                                bundle_audio_limit());
    });
}

// Asks about the name itself, not what it links to: a dangling link counts as existing.
bool exists_at(const fs::path& p)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Makes the folders of `to` that are missing, noting each one made.
void make_folders(const fs::path& to, collected_files& made)
{
    // Has to be gathered before create_directories, after which nothing is missing any more.
    std::vector<fs::path> missing;
    for (auto p = to.parent_path(); !p.empty() && !exists_at(p); p = p.parent_path()) {
        missing.push_back(p);
        // The root is its own parent; without this the walk up would not end.
        if (p == p.parent_path())
            break;
    }
    fs::create_directories(to.parent_path());
    // Noted from the outermost inwards, the order remove() relies on when it goes backwards. For
    // /a/b/c/x.wav with only /a present, that is /a/b, then /a/b/c.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        made.folders.push_back(it->string());
}

// A destination newer than its source is kept as it is.
bool newer_than(const fs::path& to, const fs::path& from)
{
    std::error_code ec;
    const auto there = fs::last_write_time(to, ec);
    // No readable time at the destination means the copy goes ahead.
    if (ec)
        return false;
    // Equal times count as newer. An unreadable source time throws and so fails the job.
    return there >= fs::last_write_time(from);
}

void collect_one(audio_file_id id, const audio_file_path& source,
                 const audio_file_path& destination, const held_audio& from_memory,
                 collected_files& made)
{
    const fs::path to{destination};
    check_destination(to);
    make_folders(to, made);
    // Read before anything is written: afterwards the file exists either way, and remove() could
    // not tell a new file from one that was there before.
    const bool fresh = !exists_at(to);
    if (const auto* held = from_memory.find(id)) {
        // std::get throws unless the entry holds a stereo buffer; the plan puts in no other kind.
        save_held_audio(std::get<audio::stereo_buffer>(held->data), destination);
    } else if (is_bundle_path_format(source)) {
        const auto [bundle, entry] = extract_bundle_audio_path(source);
        check_bundle_entry_name(entry);
        copy_bundle_entry(bundle, entry, to);
    } else {
        if (!fs::is_regular_file(source))
            throw std::runtime_error("the audio file is not there: " + source);
        if (!fresh && newer_than(to, source))
            return;
        // Replaced only once whole: a copy cut short keeps what was there.
        util::copy_file_atomically(source, to);
    }
    // A file that was replaced is not noted, so undoing the job does not delete it.
    if (fresh)
        made.files.push_back(destination);
}

// Why the copy of one file failed, naming it.
std::string copy_failure(const audio_file_path& destination, const std::string& what)
{
    if (what.find(destination) != std::string::npos)
        return what;
    return fmt::format("{}: {}", destination, what);
}

// `work` is the identifier the job is posted under, which ties the message to that job; `progress`
// runs from 0 to 1.
message collect_message(util::uuid_for<util::work_tag> work, double progress)
{
    return message{message_job,
                   fmt::format("{}", "Collecting audio files..."),
                   {},
                   collect_message_id,
                   static_cast<float>(progress),
                   work};
}

message collect_notice(std::string text, std::string reason)
{
    return message{
        message_notice, std::move(text), std::move(reason), collect_message_id, 0.0f, {}};
}

} // namespace

// Returns at once. The future resolves after the job has ended and, on success, after the future
// returned by `next` as well; `next` runs on the worker and is not called after a failure or a
// cancel.
store::future start_collect(const collect_context& ctx, audio_relink_map files,
                            held_audio from_memory,
                            std::function<store::future(const collected_files&)> next)
{
    util::random_engine engine{util::random_seed()};
    const auto work = util::random_uuid<util::work_tag>(engine);
    // Dispatched before the job is posted, so that none of the job's own messages can be sent
    // ahead of it.
    ctx.dispatch(messenger_action{collect_message(work, 0.0)});
    auto [done, future] = store::promise::with_loop(ctx.loop());
    ctx.get<util::workers>().post(
        work, [files = std::move(files), from_memory = std::move(from_memory), ctx, work,
               next = std::move(next), done = done](util::cancellation_token token) {
            collected_files made;
            std::string failed; // the destination being written when it failed
            try {
                std::size_t copied = 0;
                for (const auto& [id, paths] : files) {
                    // Set before the copy starts, so the error handler names the file that failed.
                    failed = paths.second;
                    // The token is read after the last file too, so a cancel during that copy
                    // still undoes the whole job.
                    collect_one(id, paths.first, paths.second, from_memory, made);
                    // Read after each file, never during a copy.
                    if (token.is_cancelled())
                        throw collect_audio_cancelled{};
                    ++copied;
                    // With four files the first one reports 0.25. The size cannot be 0 inside the
                    // loop.
                    ctx.dispatch(messenger_action{collect_message(
                        work, static_cast<double>(copied) / static_cast<double>(files.size()))});
                }
                ctx.dispatch(messenger_action{collect_message(work, 1.0)});
                util::logger()->info("success collecting audio files");
                ctx.dispatch(messenger_action{dismiss_message_by_id_action{collect_message_id}});
            } catch (const collect_audio_cancelled& e) {
                // Cleaning up comes before the notice and done(), so whoever waits on the future
                // does not run while files are still being removed.
                made.remove();
                util::logger()->info("cancelled collecting audio files");
                ctx.dispatch(messenger_action{collect_notice(fmt::format("{}", e.what()), {})});
                done();
                return;
            } catch (const std::exception& e) {
                made.remove();
                util::logger()->error("error while collecting audio files: {}", e.what());
                ctx.dispatch(messenger_action{collect_notice("Could not collect audio files",
                                                             copy_failure(failed, e.what()))});
                // Each way out of the job has to reach done(), or the returned future would stay
                // unresolved.
                done();
                return;
            }
            store::future after;
            try {
                after = next(made);
            } catch (const std::exception& e) {
                // An exception from `next` is logged and no more: the copies are complete by now
                // and stay.
                util::logger()->error("error after collecting audio files: {}", e.what());
            }
            after.then([done] { done(); });
        });
    return future;
}

namespace detail {

audio_cache_effect collect_audio_effect(audio_relink_map files)
{
    // Without this an empty map would still start a job and show its progress message.
    if (files.empty())
        return store::noop;
    return [files = std::move(files)](const audio_cache_context& ctx) {
        // No held audio is passed, so each source is read from disk or from its bundle. `files` is
        // captured a second time because the cache needs the same map once the copies are done.
        return start_collect(ctx, files, {}, [ctx, files](const collected_files&) {
            // Handing back the dispatch's future makes the job's own future wait for it.
            return ctx.dispatch(audio_cache_action{follow_collected_audio_action{files}});
        });
    };
}

} // namespace detail

} // namespace osr::model
