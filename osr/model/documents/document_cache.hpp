#pragma once

// Where every document the application loaded or saved stands: being loaded,
// failed to load, being saved, failed to save, or present. It changes only
// through update(document_cache, document_cache_action); the requests return
// effects that read or write the file on the worker pool and report back with
// the progress actions.

#include "osr/format/document.hpp"
#include "osr/model/app/messenger.hpp"
#include "osr/model/documents/audio_cache.hpp"
#include "osr/model/documents/held_audio.hpp"
#include "osr/model/documents/unsaved_takes.hpp"
#include "osr/persist/box.hpp"
#include "osr/persist/map.hpp"
#include "osr/store/context.hpp"
#include "osr/util/workers.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace osr::model {

struct document_data_none
{
    bool operator==(const document_data_none&) const = default;
};
struct document_data_loading
{
    bool operator==(const document_data_loading&) const = default;
};
struct document_data_load_error
{
    std::string error;
    bool operator==(const document_data_load_error&) const = default;
};
struct document_data_saving
{
    document_t document;
    bool operator==(const document_data_saving&) const = default;
};
struct document_data_save_error
{
    std::string error;
    document_t document;
    bool operator==(const document_data_save_error&) const = default;
};

using document_data =
    std::variant<document_data_none, document_data_loading, document_data_load_error,
                 document_data_saving, document_data_save_error, document_t>;

struct load_document_from_bundle_content_action
{
    // The name the document is cached under, used as given.
    std::string path;
    // The whole bundle.
    persist::box<std::string> content;
};

struct load_document_action
{
    std::string path;
    document_location location;
};

struct load_document_start_action
{
    std::string path;
};

struct load_document_ok_action
{
    std::string path;
    document_t document;
};

struct load_document_error_action
{
    std::string path;
    std::string error;
};

// How one save request ended, shared by the copies of its action: the
// futures of the requests it stands for (a queued save, and the saves to the
// same file it took the place of) complete once it has ended, written or
// failed. Not part of the action's value: two actions compare equal whatever
// their outcomes. A default one is empty and records nothing.
class save_outcome
{
public:
    save_outcome() = default;
    // A fresh outcome that records its end.
    static save_outcome make();

    bool valid() const noexcept { return state_ != nullptr; }
    // `done` is completed once the save has ended (at once if it has).
    void wait(store::promise done) const;
    // Records how the save ended and completes what waits for it; only the
    // first call counts.
    void end(bool saved) const;
    // Whether the save has ended with the file written.
    bool saved() const;

    bool operator==(const save_outcome&) const { return true; }

private:
    struct state;
    std::shared_ptr<state> state_;
};

struct save_document_action
{
    std::string path;
    document_t document;
    // Folders whose temporary recordings move beside the document.
    std::vector<std::string> recording_dirs;
    // Takes that may exist only in the audio cache (a write that failed):
    // the save writes each one whose file is not there, or is the empty file
    // that reserved its name, into "recordings" beside the document before
    // it writes the document.
    recorded_takes takes{};
    // The audio the cache holds for the document's other files
    // (audio_in_memory): a save that would name one of them where it is not
    // refuses, naming them, since only memory holds that audio.
    held_audio held{};
    // Ended by the save's task, once its ok or error action has been handled.
    save_outcome outcome{};
    bool operator==(const save_document_action&) const = default;
};

struct save_document_start_action
{
    std::string path;
    document_t document;
};

struct save_document_ok_action
{
    std::string path;
    document_t document;
};

struct save_document_error_action
{
    std::string path;
    document_t document;
    std::string error;
};

using document_cache_action =
    std::variant<load_document_from_bundle_content_action, load_document_action,
                 load_document_start_action, load_document_ok_action, load_document_error_action,
                 save_document_action, save_document_start_action, save_document_ok_action,
                 save_document_error_action>;

struct document_cache
{
    // Keyed by absolute path (bundle content: the name as requested). Entries
    // are never removed; only their state changes.
    persist::map<std::string, document_data> documents;
    // The newest save asked for while a load or save was under way; it starts
    // as soon as that work has ended. A save to the same file takes its place
    // (the futures of both complete when it ends); one to another file fails
    // the one it replaces, with a notice.
    std::optional<save_document_action> queued_save;
    // The document each path held when it last loaded or saved successfully.
    // A later load of the path that runs or fails leaves it: what the file
    // held then is still the state the user's edits are measured against.
    persist::map<std::string, document_t> last_good;
    bool operator==(const document_cache&) const = default;
};

using document_cache_actions =
    store::actions<document_cache_action, audio_cache_action, messenger_action>;
using document_cache_context = store::context<document_cache_actions, store::deps<util::workers&>>;
using document_cache_effect = store::effect<document_cache_actions, store::deps<util::workers&>>;

// The load and save requests mark their entry loading or saving at once, so a
// second request applied before the first one's work has started sees the
// cache busy. While it is busy, loads are dropped and the newest save waits.
// Request paths are made absolute against the working directory here (the
// only thing the reducer reads besides its arguments); a path that cannot be
// made absolute changes nothing, and its effect tells the user.
std::pair<document_cache, document_cache_effect> update(document_cache cache,
                                                        document_cache_action action);

// Queues `save` to start once the work under way has ended (see
// queued_save). The effect completes once the queued save has ended.
std::pair<document_cache, document_cache_effect> queue_save(document_cache cache,
                                                            save_document_action save);

// Some entry is loading or saving.
bool is_working(const document_cache& cache);

// The key under which a load or save of the file `path` is cached: its
// absolute form, without "." or ".." parts; none when it has none.
std::optional<std::string> document_cache_key(const std::string& path);
// The same, with why it has none in `why` (as a load's failure says it).
std::optional<std::string> document_cache_key(const std::string& path, std::string& why);

// Every entry holds a document; true for an empty cache.
bool document_cache_loaded(const document_cache& cache);

// Collects `files` (start_collect, writing those of `from_memory` from their
// samples), then saves `save`, which names the collected copies. After a
// failed or cancelled collect nothing is saved; after a failed save the
// copies the collect made go again. Completes once it has all ended.
document_cache_effect save_after_collect(audio_relink_map files, held_audio from_memory,
                                         save_document_action save);

} // namespace osr::model
