#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "osr/model/settings/session_file.hpp"
#include "osr/model/settings/session_paths.hpp"
#include "osr/model/settings/session_reducer.hpp"
#include "osr/format/load_document.hpp"
#include "osr/format/recordings.hpp"
#include "osr/format/save_document.hpp"
#include "osr/model/documents/bundle_paths.hpp"
#include "osr/model/documents/audio_loading.hpp"
#include "osr/model/documents/held_audio.hpp"
#include "osr/model/documents/unsaved_takes.hpp"
#include "osr/util/atomic_file.hpp"
#include "osr/util/log.hpp"

namespace osr::model {

namespace {

namespace fs = std::filesystem;
using session_context = session_effect::context_type;

// What one save attempt added, so that a failure removes that and nothing
// older: the previous copy, its record and its recordings stay.
struct created_paths
{
    bool dir = false;
    bool recordings_dir = false;
    bool document = false;
    std::vector<fs::path> recordings;
};

void remove_created(const fs::path& dir, const fs::path& document, const created_paths& created)
{
    std::error_code ec;
    if (created.dir) {
        fs::remove_all(dir, ec);
        return;
    }
    for (const auto& file : created.recordings) {
        fs::remove(file, ec);
        // Folders left empty go with their files.
        for (auto p = file.parent_path(); p != dir && fs::is_empty(p, ec) && !ec;
             p = p.parent_path()) {
            fs::remove(p, ec);
        }
    }
    if (created.recordings_dir) {
        fs::remove_all(dir / recordings_folder_name, ec);
    }
    if (created.document) {
        fs::remove(document, ec);
    }
}

bool entry_exists(const fs::path& p)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Where a recording goes: its place under the temporary folder, repeated
// under `folder`. A file there of the same size and write time is the copy an
// earlier save made; a different one gives way to the first free name.
std::pair<fs::path, bool> copy_target(const fs::path& from, const fs::path& rest,
                                      const fs::path& folder)
{
    const auto size = fs::file_size(from);
    const auto time = fs::last_write_time(from);
    const auto stem = rest.stem().string();
    const auto extension = rest.extension().string();
    auto candidate = folder / rest;
    for (int n = 2;; ++n) {
        std::error_code ec;
        const auto status = fs::status(candidate, ec);
        if (!fs::exists(status)) {
            return {candidate, false};
        }
        if (fs::is_regular_file(status) && fs::file_size(candidate, ec) == size && !ec &&
            fs::last_write_time(candidate, ec) == time && !ec) {
            return {candidate, true};
        }
        candidate = (folder / rest).parent_path() / fmt::format("{}_{}{}", stem, n, extension);
    }
}

// The part of `text` after the temporary folder, as a path that stays inside
// the folder it is joined to; the file name alone when it would climb out.
fs::path relative_part(const std::string& text, const std::string& folder)
{
    const auto rest = fs::path{text.substr(folder.size())}.lexically_normal().relative_path();
    for (const auto& part : rest) {
        if (part == "..") {
            return fs::path{text}.filename();
        }
    }
    return rest.filename().empty() ? fs::path{text}.filename() : rest;
}

// The recordings still in the temporary folder are copied beside the session
// copy, which points at them; the live document keeps pointing at the
// originals, which stay, so that the user's own save still finds them.
// A recording that cannot be copied is logged and keeps its path.
document_t copy_recordings_into_session(document_t document, const std::string& folder,
                                        const fs::path& target, created_paths& created)
{
    auto files = document.arrangement.audio_files;
    for (const auto& [id, text] : document.arrangement.audio_files) {
        const fs::path from{text};
        if (folder.empty() || text.starts_with("bundle:") || !text.starts_with(folder) ||
            !from.has_root_directory()) {
            continue;
        }
        fs::path to;
        bool reused = false;
        try {
            std::tie(to, reused) = copy_target(from, relative_part(text, folder), target);
            if (!reused) {
                if (!entry_exists(target)) {
                    created.recordings_dir = true;
                }
                fs::create_directories(to.parent_path());
                fs::copy_file(from, to);
                created.recordings.push_back(to);
                fs::last_write_time(to, fs::last_write_time(from));
                util::sync_file(to);
                util::sync_directory(to.parent_path());
            }
        } catch (const std::exception& e) {
            util::logger()->error("failed to copy {} to {}: {}", text, to.string(), e.what());
            if (!reused && !to.empty()) {
                std::error_code ec;
                fs::remove(to, ec);
            }
            continue;
        }
        files = files.set(id, to.string());
    }
    document.arrangement.audio_files = std::move(files);
    return document;
}

// The takes whose only copy is in memory get files in the session's folder,
// which the copy names: a crash must not lose them. Each take has a folder
// of its own, so that a later save finds its file and writes it no more: a
// finished take never changes. A take that cannot be written is logged and
// keeps its path, as a recording that cannot be copied does. Other audio
// that only memory holds (its file gone, or a bundle opened from its bytes)
// is written the same way, as FLAC.
document_t write_takes_into_session(document_t document, const recorded_takes& takes,
                                    const fs::path& target, created_paths& created)
{
    auto files = document.arrangement.audio_files;
    for (const auto& [id, text] : document.arrangement.audio_files) {
        const auto* entry = takes.find(id);
        if (entry == nullptr || !whole_take(entry->data)) {
            continue;
        }
        const bool take = names_a_take(entry->path);
        if (take ? !holds_no_audio(text) : audio_where_named(text)) {
            continue;
        }
        const auto name =
            take ? (text.empty() ? fs::path{"recording.wav"} : fs::path{text}.filename())
                 : fs::path{held_audio_file_name(text)};
        const auto to = target / util::uuid_to_string(id) / name;
        try {
            if (holds_no_audio(to.string())) {
                if (!entry_exists(target)) {
                    created.recordings_dir = true;
                }
                fs::create_directories(to.parent_path());
                created.recordings.push_back(to);
                if (take)
                    save_take_to_file(entry->data, to.string());
                else
                    save_held_audio(std::get<audio::stereo_buffer>(entry->data), to.string());
            }
        } catch (const std::exception& e) {
            util::logger()->error("failed to write the recording {}: {}", to.string(), e.what());
            std::error_code ec;
            fs::remove(to.parent_path(), ec); // only once empty
            continue;
        }
        files = files.set(id, to.string());
    }
    document.arrangement.audio_files = std::move(files);
    return document;
}

std::string held_back_text(session_id held_back)
{
    return held_back.is_nil() ? std::string{} : util::uuid_to_string(held_back);
}

void save_session_files(const app_dirs& dirs, session_id id, const std::string& path,
                        const std::optional<document_t>& document, const recorded_takes& takes,
                        session_id held_back)
{
    fs::path dir;
    fs::path doc_abs;
    created_paths created;
    try {
        const auto id_text = util::uuid_to_string(id);
        dir = sessions_dir(dirs) / session_dir_name(id_text);
        const auto user = path.empty() ? fs::path{} : fs::absolute(path).lexically_normal();
        doc_abs = fs::absolute(dir / session_document_name);
        const auto rec_abs = fs::absolute(dir / session_file_name);
        const auto record = session_data_to_json(
            {id_text, user.string(), doc_abs.string(), held_back_text(held_back)});

        if (!entry_exists(dir)) {
            fs::create_directories(dir);
            created.dir = true;
            util::sync_directory(dir.parent_path());
        }
        const bool had_document = entry_exists(doc_abs);
        if (document) {
            auto copy =
                write_takes_into_session(*document, takes, dir / recordings_folder_name, created);
            copy = copy_recordings_into_session(std::move(copy),
                                                get_temporary_recordings_path().string(),
                                                dir / recordings_folder_name, created);
            // The writer replaces the copy atomically on its own.
            (void)save_document(doc_abs.string(), std::move(copy), {},
                                document_location_file{user.empty() ? doc_abs : user});
            created.document = !had_document;
            util::logger()->info("success saving session document: {}", doc_abs.string());
        } else {
            util::copy_file_atomically(user, doc_abs);
            created.document = !had_document;
            util::logger()->info("success saving session backup copy: {}", doc_abs.string());
        }
        // The record last: it names the copy only once the copy is whole.
        util::write_file_atomically(rec_abs, record);
        util::logger()->info("success saving session: {}", rec_abs.string());
    } catch (const std::exception& e) {
        util::logger()->error("error while saving session or backup files: {}", e.what());
        remove_created(dir, doc_abs, created);
    }
}

// A path as the clean-up compares it: absolute and normal, with the links
// of its existing part resolved.
fs::path compared(const fs::path& p)
{
    std::error_code ec;
    const auto absolute = fs::absolute(p, ec);
    if (ec)
        return p.lexically_normal();
    const auto canonical = fs::weakly_canonical(absolute, ec);
    auto out = ec ? absolute.lexically_normal() : canonical;
    if (!out.has_filename() && out.has_parent_path())
        out = out.parent_path();
    return out;
}

// `p` is `folder` or lies inside it.
bool within(const fs::path& p, const fs::path& folder)
{
    auto i = p.begin();
    for (const auto& part : folder) {
        if (i == p.end() || *i != part)
            return false;
        ++i;
    }
    return true;
}

// What one session's record needs kept, and the session folder it is in.
struct record_needs
{
    fs::path session;
    std::vector<fs::path> paths;
};

// Adds the session folders among `sessions` whose names the bytes of `file`
// hold, read a block at a time. Throws when the file cannot be read.
void sessions_named_in(const fs::path& file, const std::vector<fs::path>& sessions,
                       std::vector<fs::path>& paths)
{
    std::ifstream in{file, std::ios::binary};
    if (!in)
        throw std::runtime_error(fmt::format("{} cannot be read", file.string()));
    std::size_t longest = 0;
    for (const auto& s : sessions)
        longest = std::max(longest, s.filename().string().size());
    std::vector<bool> found(sessions.size());
    std::string text;
    std::string block(std::size_t{1} << 20, '\0');
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        text.append(block.data(), static_cast<std::size_t>(in.gcount()));
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            if (!found[i] && text.find(sessions[i].filename().string()) != std::string::npos) {
                found[i] = true;
                paths.push_back(compared(sessions[i]));
            }
        }
        // A name cut at the block's end is found with the next block.
        if (longest > 0 && text.size() >= longest)
            text.erase(0, text.size() - (longest - 1));
    }
    if (in.bad())
        throw std::runtime_error(fmt::format("{} cannot be read", file.string()));
}

// What a record needs kept: the copy it names and the file it was made
// from, the session it holds back, and the audio files (or bundles) the copy
// names, read as its restore reads it. A copy that does not read keeps every
// session its bytes name. Throws when that cannot be told.
record_needs needs_of(const fs::path& dir, const fs::path& session,
                      const std::vector<fs::path>& sessions)
{
    record_needs needs{compared(session), {}};
    session_data record;
    try {
        record = read_session_file(session / session_file_name);
    } catch (const std::exception&) {
        // No record, or one that does not read: it restores nothing.
        return needs;
    }
    for (const auto* path : {&record.original_path, &record.backup_path}) {
        if (!path->empty())
            needs.paths.push_back(compared(*path));
    }
    if (!record.held_back.empty()) {
        try {
            const auto id = util::parse_uuid<session_tag>(record.held_back);
            needs.paths.push_back(compared(dir / session_dir_name(util::uuid_to_string(id))));
        } catch (const std::exception&) {
            // It names no session: it holds nothing back.
        }
    }
    // A copy that is missing, or no file, restores nothing.
    std::error_code ec;
    if (record.backup_path.empty() || !fs::is_regular_file(record.backup_path, ec))
        return needs;
    try {
        const auto& base = record.original_path.empty() ? record.backup_path : record.original_path;
        const auto copy = load_document(record.backup_path, document_location_file{base});
        for (const auto& [id, text] : copy.arrangement.audio_files) {
            const auto file = is_bundle_path_format(text) ? extract_bundle_audio_path(text).first
                                                          : std::string{text};
            if (!file.empty())
                needs.paths.push_back(compared(file));
        }
    } catch (const std::exception& e) {
        util::logger()->warn("the session copy {} does not read ({}): the sessions it names stay",
                             record.backup_path, e.what());
        sessions_named_in(record.backup_path, sessions, needs.paths);
    }
    return needs;
}

// What the records of the sessions in `dir` need kept.
std::vector<record_needs> needs_of_records(const fs::path& dir)
{
    std::vector<fs::path> sessions;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_directory() && entry.path().extension() == session_dir_extension)
            sessions.push_back(entry.path());
    }
    std::vector<record_needs> needs;
    for (const auto& session : sessions)
        needs.push_back(needs_of(dir, session, sessions));
    return needs;
}

// A record other than one inside `p` needs `p`, or something inside it.
bool needed(const std::vector<record_needs>& needs, const fs::path& p)
{
    const auto target = compared(p);
    for (const auto& record : needs) {
        // A session's own record goes with it.
        if (record.session == target)
            continue;
        for (const auto& path : record.paths) {
            if (within(path, target))
                return true;
        }
    }
    return false;
}

std::optional<fs::path> oldest_session(const fs::path& dir, const std::vector<record_needs>& needs)
{
    if (!fs::exists(dir)) {
        return std::nullopt;
    }
    std::optional<fs::path> oldest;
    fs::file_time_type oldest_time;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_directory() || entry.path().extension() != session_dir_extension) {
            continue;
        }
        const auto record = entry.path() / session_file_name;
        if (!fs::exists(record) || needed(needs, entry.path())) {
            continue;
        }
        const auto time = fs::last_write_time(record);
        if (!oldest || time < oldest_time) {
            oldest = entry.path();
            oldest_time = time;
        }
    }
    return oldest;
}

void cleanup_sessions(const fs::path& dir)
{
    if (!fs::exists(dir)) {
        return;
    }
    // What the records present at the start need stays, whatever the chain
    // of records that leads to a copy or a take, and a stray file too.
    // Without knowing it, nothing is removed.
    std::vector<record_needs> needs;
    try {
        needs = needs_of_records(dir);
    } catch (const std::exception& e) {
        util::logger()->warn("error while cleaning up sessions: {}", e.what());
        return;
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
        const auto extension = entry.path().extension();
        if (entry.is_regular_file() &&
            (extension == session_dir_extension || extension == document_extension) &&
            !needed(needs, entry.path())) {
            std::error_code ec;
            fs::remove(entry.path(), ec);
        }
    }
    if (!needed(needs, dir / recordings_folder_name)) {
        // A file, or an empty folder; a folder with recordings in it stays.
        std::error_code ec;
        fs::remove(dir / recordings_folder_name, ec);
    }
    std::size_t sessions = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_directory() && entry.path().extension() == session_dir_extension) {
            ++sessions;
        }
    }
    if (sessions <= 10) {
        return;
    }
    util::logger()->info("cleaning up sessions dir: {}", dir.string());
    for (int pass = 0; pass < 5; ++pass) {
        try {
            const auto oldest = oldest_session(dir, needs);
            if (!oldest) {
                return;
            }
            util::logger()->info("removing session: {}", oldest->string());
            std::error_code ec;
            if (fs::is_directory(fs::status(*oldest, ec)) &&
                oldest->extension() == session_dir_extension) {
                fs::remove_all(*oldest);
            } else {
                util::logger()->warn("{} is not a session directory", oldest->string());
            }
        } catch (const std::exception& e) {
            util::logger()->warn("error while cleaning up sessions: {}", e.what());
            return;
        }
    }
}

// Without the folders or the sessions of this run there is nothing to save
// or restore: one warning says which of them the host's store lacks.
bool has_session_deps(const session_context& ctx, const char* skipped)
{
    const auto missing = missing_dependencies<app_dirs, session_params>(ctx);
    if (missing.empty())
        return true;
    util::logger()->warn("{}: the store has no {}", skipped, missing);
    return false;
}

} // namespace

session_effect save_session_effect(std::string path, std::optional<document_t> document,
                                   recorded_takes takes, session_id held_back)
{
    return [path = std::move(path), document = std::move(document), takes = std::move(takes),
            held_back](const session_context& ctx) {
        if (!has_session_deps(ctx, "session not saved"))
            return ctx.dispatch(session_finish_action{});
        const auto dirs = ctx.get<app_dirs>();
        const auto params = ctx.get<session_params>();
        if (params.current_session_id.is_nil() ||
            params.current_session_id == params.last_session_id) {
            return ctx.dispatch(session_finish_action{});
        }
        auto [done, finished] = store::promise::with_loop(ctx.loop());
        ctx.get<util::workers>().post([ctx, dirs, id = params.current_session_id, path, document,
                                       takes, held_back, done = done] {
            save_session_files(dirs, id, path, document, takes, held_back);
            ctx.dispatch(session_finish_action{});
            done();
        });
        return finished;
    };
}

namespace {

// Why there is nothing to restore with these sessions; empty when there is.
std::string nothing_to_restore(const session_params& params, session_id which)
{
    if (!which.is_nil()) {
        if (params.current_session_id.is_nil())
            return "this run has no session";
        if (which == params.current_session_id)
            return "the held-back session is this run's own";
        return {};
    }
    if (params.last_session_id.is_nil())
        return "there is no last session";
    if (params.current_session_id.is_nil())
        return "this run has no session";
    if (params.current_session_id == params.last_session_id)
        return "the last session is this run's own";
    return {};
}

} // namespace

session_effect restore_session_effect(session_id which)
{
    return [which](const session_context& ctx) {
        // Every restore asked for ends in a state the host can read: where
        // nothing can be restored, the refusal says why.
        const auto refuse = [&ctx](std::string reason) {
            return ctx.dispatch(restore_session_refused_action{std::move(reason)});
        };
        if (const auto missing = missing_dependencies<app_dirs, session_params>(ctx);
            !missing.empty()) {
            util::logger()->warn("session not restored: the store has no {}", missing);
            return refuse("the store has no " + missing);
        }
        const auto dirs = ctx.get<app_dirs>();
        const auto params = ctx.get<session_params>();
        if (auto why = nothing_to_restore(params, which); !why.empty()) {
            util::logger()->info("session not restored: {}", why);
            return refuse(std::move(why));
        }
        const auto session = which.is_nil() ? params.last_session_id : which;
        auto file = sessions_dir(dirs) / session_dir_name(util::uuid_to_string(session)) /
                    session_file_name;
        // Completes once the restore has ended (the start's handling completes
        // it), or once the record turned out unreadable: a host that waits for
        // it knows that nothing will replace what it opens.
        auto [ended, done] = store::promise::with_loop(ctx.loop());
        ctx.get<util::workers>().post([ctx, file = std::move(file), session, ended = ended] {
            std::optional<session_data> data;
            try {
                data = read_session_file(file);
            } catch (const std::exception& e) {
                util::logger()->warn("could not restore last session ({}): {}", file.string(),
                                     e.what());
                ctx.dispatch(restore_session_refused_action{
                                 fmt::format("could not read {}: {}", file.string(), e.what())})
                    .then([ended] { ended(); });
                return;
            }
            ctx.dispatch(restore_session_start_action{std::move(*data), session, ended});
        });
        return done;
    };
}

session_effect save_session_effect(session_data data)
{
    return [data = std::move(data)](const session_context& ctx) {
        if (!has_session_deps(ctx, "restored session not recorded"))
            return store::future{};
        const auto dirs = ctx.get<app_dirs>();
        const auto params = ctx.get<session_params>();
        auto [done, finished] = store::promise::with_loop(ctx.loop());
        ctx.get<util::workers>().post([dirs, params, data, done = done] {
            const auto dir = current_session_dir(dirs, params);
            bool made = false;
            try {
                const auto record =
                    session_data_to_json({util::uuid_to_string(params.current_session_id),
                                          data.original_path, data.backup_path, data.held_back});
                // The first record of this run when nothing was saved yet:
                // the folder is made here, as a save makes it.
                if (!entry_exists(dir)) {
                    fs::create_directories(dir);
                    made = true;
                    util::sync_directory(dir.parent_path());
                }
                util::write_file_atomically(dir / session_file_name, record);
                util::logger()->info("success saving session: {}",
                                     fs::absolute(dir / session_file_name).string());
            } catch (const std::exception& e) {
                util::logger()->error("error while saving session: {}", e.what());
                // Only what this write made goes: an earlier save's copy stays.
                if (made) {
                    std::error_code ec;
                    fs::remove_all(dir, ec);
                }
            }
            done();
        });
        return finished;
    };
}

session_effect cleanup_session_files_effect()
{
    return [](const session_context& ctx) {
        const auto missing = missing_dependencies<app_dirs>(ctx);
        if (!missing.empty()) {
            util::logger()->warn("sessions not cleaned up: the store has no {}", missing);
            return store::future{};
        }
        cleanup_sessions(sessions_dir(ctx.get<app_dirs>()));
        return store::future{};
    };
}

} // namespace osr::model
