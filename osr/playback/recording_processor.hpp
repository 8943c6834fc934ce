#pragma once

// The recorder's place in the graph: its flag on the user side, the start and
// stop on the audio side. Taking audio into files and regions builds on this.

#include <memory>
#include <string>

#include "osr/audio/processor.hpp"
#include "osr/model/arrangement/records.hpp"
#include "osr/model/documents/audio_cache.hpp"
#include "osr/playback/inputs.hpp"
#include "osr/playback/playhead.hpp"
#include "osr/store/context.hpp"
#include "osr/store/state.hpp"

namespace osr::playback {

struct recording_processor_state
{
    std::shared_ptr<const playhead_processor_state> playhead;
    bool recording = false;
};

void prepare(const std::shared_ptr<recording_processor_state>& s, const audio::settings& st);
bool process(const std::shared_ptr<recording_processor_state>& s, const audio::context& ctx);

class recording_processor : public audio::processor<recording_processor_state, audio::committer>
{
public:
    using context_type =
        store::context<store::actions<edit_regions_action, model::audio_cache_action>>;

    recording_processor(audio::engine& e, const playhead_processor& playhead, context_type context,
                        store::reader<model::arrangement> arrangement,
                        store::reader<persist::set<util::uuid_for<model::track>>> tracks,
                        store::reader<std::string> recordings_dir,
                        store::reader<recording_settings> settings);
    recording_processor(const recording_processor&) = delete;
    recording_processor& operator=(const recording_processor&) = delete;

    void record();
    void stop_recording();
    // What the last record() or stop_recording() asked for, before any commit
    // has published it.
    bool requested() const noexcept { return requested_; }

    // The published flag: readers see a change after the next commit.
    store::reader<bool> recording_flag() const { return flag_; }

    void commit() override;

private:
    context_type context_;
    store::reader<model::arrangement> arrangement_;
    store::reader<persist::set<util::uuid_for<model::track>>> tracks_;
    store::reader<std::string> recordings_dir_;
    store::reader<recording_settings> settings_;
    store::state<bool, store::transactional_tag> flag_{false};
    bool requested_ = false;
};

} // namespace osr::playback
