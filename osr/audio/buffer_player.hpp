#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "osr/audio/buffer.hpp"
#include "osr/audio/buffer_reader.hpp"
#include "osr/audio/processor.hpp"
#include "osr/store/sensor.hpp"
#include "osr/store/state.hpp"

namespace osr::audio::processors {

// The real-time half of the buffer player.
struct buffer_player_state
{
    // The source frame being read, published for the model side.
    std::atomic<unsigned long> position{0};
    multi_buffer_reader<2> readers;
};

void prepare(const std::shared_ptr<buffer_player_state>& s, const settings& st);
bool process(const std::shared_ptr<buffer_player_state>& s, const context& ctx);

// Plays one stereo_buffer at a time, for previews from the host; publishes
// the buffer last asked for and the read position at every engine commit.
class buffer_player final : public processor<buffer_player_state, committer>
{
public:
    explicit buffer_player(engine& e);

    // From the first frame, or from source frame `offset` with a 4 ms fade-in.
    // The previous play fades out over 4 ms.
    void play(stereo_buffer b);
    void play(stereo_buffer b, unsigned long offset);

    void commit() override;

    // Change for readers only in commit().
    store::state<stereo_buffer, store::transactional_tag> current_buffer;
    store::sensor<unsigned long> position;

private:
    void start(stereo_buffer b, unsigned long offset, std::chrono::duration<double> fade_in);
};

} // namespace osr::audio::processors
