#pragma once

// Master gain and panning on the mix of all sources, and the master meter.

#include <atomic>
#include <memory>
#include <utility>

#include "osr/audio/processor.hpp"
#include "osr/store/sensor.hpp"
#include "osr/store/state.hpp"

namespace osr::playback {

struct master_processor_state
{
    std::atomic<float> level{0.0f};
    std::atomic<bool> clipped{false};
    float gain_start = 1.0f, gain_current = 1.0f, gain_target = 1.0f;
    float panning_start = 0.0f, panning_current = 0.0f, panning_target = 0.0f;
};

void prepare(const std::shared_ptr<master_processor_state>& s, const audio::settings& st);
bool process(const std::shared_ptr<master_processor_state>& s, const audio::context& ctx);

class master_processor
    : public audio::processor<master_processor_state, audio::committer, audio::effect>
{
public:
    master_processor(audio::engine& e, store::reader<float> gain, store::reader<float> panning);
    master_processor(const master_processor&) = delete;
    master_processor& operator=(const master_processor&) = delete;

    void commit() override;

private:
    store::reader<float> gain_;
    store::connection gain_watch_;
    store::reader<float> panning_;
    store::connection panning_watch_;

public:
    // (level, clipped in the host's current turn: since its last commit, or
    // in any block of its last step), for the master meter.
    store::sensor<std::pair<float, bool>> level_sensor;
};

} // namespace osr::playback
