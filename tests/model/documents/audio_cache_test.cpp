/*
 * Tests the audio cache as a pure state machine: update takes a cache and an action and returns
 * the next cache with an effect, and the tests look at both without running the effect. A load
 * stores a waiting entry with a ticket, and the decode's start and result carry that ticket back
 * so the cache can tell a current decode from an outdated one. Results without a ticket are stored
 * as given. The remaining tests cover relinking to collected files, the progress figures, and the
 * sharing of sample memory.
 */
#include "osr/model/documents/audio_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace osr::model;
namespace audio = osr::audio;

audio_file_id aid(std::uint64_t n)
{
    return {n, 0};
}

// Two samples are enough, as no test here looks at the sound. The rate serves as a mark: tests
// pass an unusual one to see which decode's buffer ended up in the cache.
audio::stereo_buffer tone(std::int32_t rate = 44100)
{
    return audio::make_mono_buffer(osr::persist::array<float>{0.1f, 0.2f}, rate);
}

audio_cache apply(audio_cache c, audio_cache_action a)
{
    // Drops the effect, so no decode is ever started. Tests play the decode's part themselves by
    // applying its start and result actions.
    return update(std::move(c), std::move(a)).first;
}

audio_cache with(audio_cache c, audio_file_id id, audio_file_path path, audio_data data)
{
    // Writes the entry directly instead of going through actions, so a test can begin from any
    // state, including ones that take several steps to reach.
    c.entries = c.entries.set(id, {std::move(path), std::move(data)});
    return c;
}

TEST(audio_cache, load_of_the_held_path_changes_nothing_also_in_error)
{
    // Same path means nothing to do, whether the entry holds a buffer, an error or a running
    // decode. A failed file is therefore not tried again by loading the same path.
    for (const audio_data& data : {audio_data{tone()}, audio_data{audio_data_error{"bad"}},
                                   audio_data{audio_data_loading{3}}}) {
        const auto c = with({}, aid(1), "/a.wav", data);
        auto [next, effect] = update(c, load_audio_action{aid(1), "/a.wav"});
        EXPECT_EQ(next, c);
        EXPECT_TRUE(effect.is_noop());
    }
}

TEST(audio_cache, load_of_a_new_path_drops_the_buffer_and_returns_a_load)
{
    const auto c = with({}, aid(1), "/a.wav", tone());
    auto [next, effect] = update(c, load_audio_action{aid(1), "/b.wav"});
    const auto& e = next.entries.at(aid(1));
    EXPECT_EQ(e.path, "/b.wav");
    // The old buffer goes at once, not when the new one arrives, so find_audio gives null while
    // the new path is waiting.
    EXPECT_TRUE(std::holds_alternative<audio_data_none>(e.data));
    EXPECT_FALSE(effect.is_noop());
    EXPECT_EQ(find_audio(next, aid(1)), nullptr);
}

TEST(audio_cache, results_of_other_producers_are_stored_as_given)
{
    // The recorder reports without a ticket, for identifiers the cache need not hold.
    auto c = apply({}, load_audio_ok_action{aid(5), "/rec.wav", tone(48000)});
    ASSERT_NE(find_audio(c, aid(5)), nullptr);
    EXPECT_EQ(find_audio(c, aid(5))->sample_rate(), 48000);
    c = apply(c, load_audio_error_action{aid(6), "/x.wav", "broken"});
    EXPECT_EQ(c.entries.at(aid(6)).data, audio_data{audio_data_error{"broken"}});
    // A start for an identifier the cache does not hold creates its entry in the loading state.
    c = apply(c, load_audio_start_action{aid(7), "/y.wav"});
    EXPECT_TRUE(std::holds_alternative<audio_data_loading>(c.entries.at(aid(7)).data));
}

TEST(audio_cache, outdated_decodes_are_dropped)
{
    // First load, then a second path for the same identifier before the first decode is done.
    auto c = apply({}, load_audio_action{aid(1), "/a.wav"});
    // The ticket is made when the load is stored, before any decode starts, and is read from the
    // waiting entry.
    const auto first = std::get<audio_data_none>(c.entries.at(aid(1)).data).ticket;
    c = apply(c, load_audio_start_action{aid(1), "/a.wav", first});
    c = apply(c, load_audio_action{aid(1), "/b.wav"});
    const auto second = std::get<audio_data_none>(c.entries.at(aid(1)).data).ticket;
    EXPECT_NE(first, second);
    // The first decode's start and result arrive late: neither touches the entry.
    const auto waiting = c;
    EXPECT_EQ(apply(c, load_audio_start_action{aid(1), "/a.wav", first}), waiting);
    EXPECT_EQ(apply(c, load_audio_ok_action{aid(1), "/a.wav", tone(), first}), waiting);
    EXPECT_EQ(apply(c, load_audio_error_action{aid(1), "/a.wav", "late", first}), waiting);
    c = apply(c, load_audio_start_action{aid(1), "/b.wav", second});
    c = apply(c, load_audio_ok_action{aid(1), "/b.wav", tone(22050), second});
    EXPECT_EQ(find_audio(c, aid(1))->sample_rate(), 22050);
    // A decode of the same ticket finishing twice cannot replace the stored result.
    EXPECT_EQ(apply(c, load_audio_ok_action{aid(1), "/b.wav", tone(), second}), c);
}

TEST(audio_cache, results_for_forgotten_identifiers_are_dropped)
{
    auto c = apply({}, load_audio_action{aid(1), "/a.wav"});
    const auto ticket = std::get<audio_data_none>(c.entries.at(aid(1)).data).ticket;
    // Forgetting removes the entry and its ticket with it, so the late start and result below find
    // nothing to match and must not bring the entry back.
    c = apply(c, forget_audio_action{aid(1)});
    EXPECT_EQ(apply(c, load_audio_start_action{aid(1), "/a.wav", ticket}), c);
    EXPECT_EQ(apply(c, load_audio_ok_action{aid(1), "/a.wav", tone(), ticket}), c);
    // The identifier comes back with the same path: the old decode is still not its own.
    c = apply(c, load_audio_action{aid(1), "/a.wav"});
    EXPECT_EQ(apply(c, load_audio_ok_action{aid(1), "/a.wav", tone(), ticket}), c);
}

TEST(audio_cache, a_decode_finishing_after_a_relink_lands_under_the_new_path)
{
    auto c = apply({}, load_audio_action{aid(1), "/out/a.wav"});
    const auto ticket = std::get<audio_data_none>(c.entries.at(aid(1)).data).ticket;
    c = apply(c, load_audio_start_action{aid(1), "/out/a.wav", ticket});
    audio_relink_map files;
    files = files.set(aid(1), {"/out/a.wav", "/doc/collected/a.wav"});
    c = update(c, follow_collected_audio_action{files}).first;
    EXPECT_EQ(c.entries.at(aid(1)).path, "/doc/collected/a.wav");
    // The result still names the path the decode was started with, while the entry has moved on.
    // The ticket decides that it belongs here, and the entry keeps its new path.
    c = apply(c, load_audio_ok_action{aid(1), "/out/a.wav", tone(), ticket});
    EXPECT_EQ(c.entries.at(aid(1)).path, "/doc/collected/a.wav");
    EXPECT_NE(find_audio(c, aid(1)), nullptr);
}

TEST(audio_cache, forget_and_relink_edge_cases)
{
    const auto c = with({}, aid(1), "/a.wav", tone());
    EXPECT_EQ(apply(c, forget_audio_action{aid(9)}), c);
    EXPECT_TRUE(apply(c, forget_audio_action{aid(1)}).entries.empty());

    // With no files to collect there is no work to hand out, so the effect is a no-op and the
    // cache stays equal.
    auto [same, none] = update(c, relink_and_collect_audio_action{});
    EXPECT_EQ(same, c);
    EXPECT_TRUE(none.is_noop());

    audio_relink_map files;
    files = files.set(aid(1), {"/a.wav", "/d/collected/a.wav"});
    files = files.set(aid(2), {"/b.wav", "/d/collected/b.wav"});
    // The collect leaves the cache as it is until its copies are there.
    auto [unchanged, collect] = update(c, relink_and_collect_audio_action{files});
    EXPECT_EQ(unchanged, c);
    EXPECT_FALSE(collect.is_noop());
    // Following only changes paths of entries that exist: the buffer of aid(1) is kept without a
    // new decode.
    auto [relinked, none2] = update(c, follow_collected_audio_action{files});
    EXPECT_EQ(relinked.entries.size(), 1u); // nothing inserted for aid(2)
    EXPECT_EQ(relinked.entries.at(aid(1)).path, "/d/collected/a.wav");
    EXPECT_EQ(*find_audio(relinked, aid(1)), tone());
    EXPECT_TRUE(none2.is_noop());
    // An entry no longer at the source stays where it is.
    auto moved = files.set(aid(1), {"/elsewhere.wav", "/d/collected/a.wav"});
    EXPECT_EQ(update(c, follow_collected_audio_action{moved}).first, c);
}

TEST(audio_cache, bundle_content_load_stores_a_waiting_entry_whatever_it_held)
{
    const auto c = with({}, aid(1), "bundle:/b.zip:x.wav", tone());
    auto [next, effect] =
        update(c, load_audio_from_bundle_content_action{aid(1), "bundle:/b.zip:x.wav", {}});
    // Unlike a plain load, this one does not stop at an equal path: the buffer held before is
    // dropped and a new load is returned.
    EXPECT_TRUE(std::holds_alternative<audio_data_none>(next.entries.at(aid(1)).data));
    EXPECT_FALSE(effect.is_noop());
}

TEST(audio_cache, progress_and_loaded_queries)
{
    // An empty cache has nothing left to load, so it counts as loaded although its progress is 0.
    EXPECT_EQ(audio_cache_load_progress({}), 0.0f);
    EXPECT_TRUE(audio_cache_loaded({}));

    audio_cache c;
    c = with(c, aid(1), "/1.wav", tone());
    c = with(c, aid(2), "/2.wav", tone());
    c = with(c, aid(3), "/3.wav", tone());
    c = with(c, aid(4), "/4.wav", audio_data_error{"bad"});
    // Three of four entries hold a buffer, which gives 75 percent. The failed entry counts as not
    // loaded, so one bad file keeps the cache from being reported as loaded.
    EXPECT_EQ(audio_cache_load_progress(c), 75.0f);
    EXPECT_FALSE(audio_cache_loaded(c));

    // A buffer still being recorded is found only by its own query. For progress and for the
    // loaded check it does not count as finished audio.
    const auto rec = with({}, aid(1), "/r.wav", audio::recording_stereo_buffer{});
    EXPECT_NE(find_recording_audio(rec, aid(1)), nullptr);
    EXPECT_EQ(find_audio(rec, aid(1)), nullptr);
    EXPECT_EQ(find_recording_audio(c, aid(1)), nullptr);
    EXPECT_FALSE(audio_cache_loaded(rec));
    EXPECT_EQ(audio_cache_load_progress(rec), 0.0f);
}

TEST(audio_cache, found_buffers_share_the_cached_samples)
{
    const auto b = tone();
    const auto c = with({}, aid(1), "/a.wav", b);
    const auto copy = c;
    // Compares addresses, not values: copying the cache must not copy the samples, or each copy of
    // the document state would cost as much as its audio.
    EXPECT_EQ(find_audio(copy, aid(1))->left.samples.data(), b.left.samples.data());
}

} // namespace
