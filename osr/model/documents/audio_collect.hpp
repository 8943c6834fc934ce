#pragma once

// Collecting the audio of a document into a folder beside it: the relink map
// for a save, and the job that copies the files (started by the audio-cache
// reducer for relink_and_collect_audio_action, and by a save and collect).
//
// The job's future completes on every branch. What follows a collect (the
// cache's relink, the save) runs only once every file is in place; a collect
// that fails or is cancelled removes what it made and says why.

#include "osr/model/documents/audio_loading.hpp"
#include "osr/model/documents/held_audio.hpp"
#include "osr/store/context.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace osr::model {

class collect_audio_cancelled : public std::runtime_error
{
public:
    collect_audio_cancelled() : std::runtime_error("collect audio has been cancelled") {}
};

struct audio_collect_plan
{
    // Source and destination of each file to copy into the collect folder.
    audio_relink_map files;
    // Of those, the audio that only memory holds, written from its decoded
    // samples (as FLAC) rather than copied.
    held_audio from_memory;
    // One notice per audio file left where it is, for the caller to dispatch.
    std::vector<message> notices;
};

// The files of `audio_files` a document saved at `document_path` must take
// along: every bundle entry, every file outside the document's folder, and
// the audio that is not where it is named but `held` holds decoded, each with
// a destination in the folder "collected" beside the document. Other audio
// that is not there, and a bundle entry whose name would leave the collect
// folder, are skipped with a notice. Throws std::filesystem's error when the
// document's folder does not exist.
audio_collect_plan make_audio_collect_plan(const audio_files_map& audio_files,
                                           const std::string& document_path,
                                           const held_audio& held = {});

// What one collect wrote: the files it created and the folders it made.
struct collected_files
{
    std::vector<std::string> files;
    std::vector<std::string> folders;
    // Takes them away again (a folder only once empty).
    void remove() const;
};

using collect_context =
    store::context<store::actions<messenger_action>, store::deps<util::workers&>>;

// Posts the collect of `files` (writing those of `from_memory` from their
// samples) as one cancellable job with the "collect_audio" job message. Once
// every file is in place the message is dismissed and `next` runs on the
// worker; the job's future completes when the future it returns does. A
// failure or a cancellation removes what the job made, replaces the message
// with a notice saying why (the file and the system's reason), and completes
// the future; `next` does not run.
store::future start_collect(const collect_context& ctx, audio_relink_map files,
                            held_audio from_memory,
                            std::function<store::future(const collected_files&)> next);

} // namespace osr::model
