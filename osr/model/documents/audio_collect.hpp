#pragma once

// Collecting the audio of a document into a folder beside it: the relink map
// for a save, and the job that copies the files (started by the audio-cache
// reducer for relink_and_collect_audio_action).
//
// The job's future completes once every file is in place, and never after a
// failure or a cancellation, so that in store::sequence(collect, save) the
// document is written only when the files it refers to exist.

#include "osr/model/documents/audio_loading.hpp"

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
    // One notice per audio file left where it is, for the caller to dispatch.
    std::vector<message> notices;
};

// The files of `audio_files` a document saved at `document_path` must take
// along: every bundle entry, and every file outside the document's folder,
// each with a destination in the folder "collected" beside the document. A
// file that does not exist, and a bundle entry whose name would leave the
// collect folder, are skipped with a notice. Throws std::filesystem's error
// when the document's folder does not exist.
audio_collect_plan make_audio_collect_plan(const audio_files_map& audio_files,
                                           const std::string& document_path);

} // namespace osr::model
