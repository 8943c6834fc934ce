#include "osr/playback/recording_processor.hpp"

namespace osr::playback {

using rt_context = audio::communicator::rt_context;

void prepare(const std::shared_ptr<recording_processor_state>&, const audio::settings&)
{
}

bool process(const std::shared_ptr<recording_processor_state>&, const audio::context&)
{
    return false;
}

recording_processor::recording_processor(
    audio::engine& e, const playhead_processor& playhead, context_type context,
    store::reader<model::arrangement> arrangement,
    store::reader<persist::set<util::uuid_for<model::track>>> tracks,
    store::reader<std::string> recordings_dir, store::reader<model::recording_settings> settings)
    : processor{e}, context_{std::move(context)},
      arrangement_{std::move(arrangement)}, tracks_{std::move(tracks)},
      recordings_dir_{std::move(recordings_dir)}, settings_{std::move(settings)}
{
    state()->playhead = playhead.state();
}

void recording_processor::record()
{
    requested_ = true;
    flag_.set(true);
    user().send_rt([s = state()](rt_context) { s->recording = true; });
}

void recording_processor::stop_recording()
{
    requested_ = false;
    flag_.set(false);
    user().send_rt([s = state()](rt_context) { s->recording = false; });
}

void recording_processor::commit()
{
    store::commit(flag_);
}

} // namespace osr::playback
