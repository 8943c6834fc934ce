/*
 * Checks how settings change and reach the disk. Each test passes a state and an action to update,
 * which returns the next settings and an effect, and looks at both. The fixture's run then
 * executes the effect against directories under the test's temporary folder, and saved_text reads
 * back the file it wrote. That file is the state shared between the steps of a test, so their
 * order matters: a load sees what the save before it wrote.
 */
#include "osr/model/settings/settings_reducer.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osr/model/settings/settings_file.hpp"
#include "osr/store/event_loop.hpp"
#include "tests/support/file_checks.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace osr::model {
namespace {

class settings_reducer : public test::temp_dir_test
{
protected:
    // Derived from tmp on each call, so run and saved_text agree on where the file lies.
    app_dirs dirs() const { return {(tmp / "config").string(), (tmp / "data").string()}; }

    // Runs an effect with app_dirs; returns what it dispatched.
    std::vector<settings_action> run(const settings_effect& effect)
    {
        // The callback refers to this local vector, so an effect must dispatch before it returns.
        // The loop is never run here, and work posted to it for later would not show in the
        // result.
        std::vector<settings_action> dispatched;
        store::manual_event_loop loop;
        settings_effect::context_type ctx{
            [&](settings_action a) { dispatched.push_back(std::move(a)); }, loop,
            store::make_deps(dirs())};
        effect(ctx);
        return dispatched;
    }

    std::string saved_text() { return test::read_text(settings_file_path(dirs())); }

    test::log_capture log;
};

TEST_F(settings_reducer, alternatives_follow_the_index_order)
{
    // Adding or moving an alternative shifts the index of those behind it. The spot checks at 1,
    // 12, 14 and 18, the last index, catch this.
    EXPECT_EQ(std::variant_size_v<settings_action>, 19u);
    EXPECT_EQ(settings_action{load_settings_ok_action{}}.index(), 1u);
    EXPECT_EQ(settings_action{change_send_addr_action{}}.index(), 12u);
    EXPECT_EQ(settings_action{change_input_monitoring_enabled{}}.index(), 14u);
    EXPECT_EQ(settings_action{change_experimental_playback_features_action{}}.index(), 18u);
}

TEST_F(settings_reducer, defaults)
{
    settings s;
    // A loaded file takes these values for the keys it leaves out, so changing one also changes
    // what existing files mean.
    EXPECT_EQ(s.audio.channels, 32);
    EXPECT_EQ(s.audio.in_channels, 32);
    EXPECT_EQ(s.audio.sample_rate, 44100);
    EXPECT_EQ(s.ui.theme, "dark");
    EXPECT_EQ(s.osc.recv_port, 9042);
    EXPECT_EQ(s.osc.send_port, 9043);
    EXPECT_EQ(s.osc.send_addr.to_string(), "127.0.0.1");
    EXPECT_TRUE(s.recording.input_monitoring_enabled);
    EXPECT_TRUE(s.optional_features.enabled.empty());
}

TEST_F(settings_reducer, each_change_sets_its_field_and_saves_a_copy)
{
    using boost::asio::ip::make_address_v4;
    // A buffer size of -1, port 0 and a latency of -3.5 must come through as given: these actions
    // store their value without a range check.
    const std::vector<std::pair<settings_action, std::function<void(settings&)>>> cases{
        {change_theme_action{"light"}, [](settings& s) { s.ui.theme = "light"; }},
        {change_zoom_action{1.5f}, [](settings& s) { s.ui.zoom = 1.5f; }},
        {change_device_action{"hw:0"}, [](settings& s) { s.audio.device = "hw:0"; }},
        {change_input_device_action{"hw:1"}, [](settings& s) { s.audio.input_device = "hw:1"; }},
        {change_sample_rate_action{48000}, [](settings& s) { s.audio.sample_rate = 48000; }},
        {change_buffer_size_action{-1}, [](settings& s) { s.audio.buffer_size = -1; }},
        {change_resampling_action{audio::resampling_type::medium},
         [](settings& s) { s.audio.resampling = audio::resampling_type::medium; }},
        {change_recv_port_action{0}, [](settings& s) { s.osc.recv_port = 0; }},
        {change_send_port_action{65535}, [](settings& s) { s.osc.send_port = 65535; }},
        {change_send_addr_action{make_address_v4("10.1.1.1")},
         [](settings& s) { s.osc.send_addr = boost::asio::ip::make_address_v4("10.1.1.1"); }},
        {change_user_latency_action{-3.5},
         [](settings& s) { s.recording.user_latency_millis = -3.5; }},
        {change_input_monitoring_enabled{false},
         [](settings& s) { s.recording.input_monitoring_enabled = false; }},
        {change_autoplay_action{true}, [](settings& s) { s.ui.autoplay = true; }},
        {change_autoload_action{true}, [](settings& s) { s.ui.autoload = true; }},
        {change_autoload_path_action{"/a b"}, [](settings& s) { s.ui.autoload_path = "/a b"; }},
        {change_experimental_playback_features_action{true},
         [](settings& s) { s.ui.experimental_playback_features = true; }},
    };
    // The 19 alternatives less load, loaded and save leave 16 changes. A new change action needs a
    // case above and a higher count here.
    ASSERT_EQ(cases.size(), 16u);
    settings start;
    // The set holds an element so that the identity check below compares real content, not
    // something that two empty sets might share anyway.
    start.optional_features.enabled = {"f"};
    for (const auto& [action, change] : cases) {
        // Each case begins from start again and not from the result of the one before, so a field
        // changed by mistake cannot hide behind an earlier case.
        settings expected = start;
        change(expected);
        auto [next, effect] = update(start, action);
        EXPECT_EQ(next, expected) << action.index();
        // The set is shared, not copied.
        EXPECT_EQ(next.optional_features.enabled.identity(),
                  start.optional_features.enabled.identity());
        // Must stop the test: the file of the previous case is still there, and the comparison
        // below would read that one.
        ASSERT_FALSE(effect.is_noop()) << action.index();
        // Saving reports nothing back to the store, so no action may follow from it.
        EXPECT_TRUE(run(effect).empty());
        EXPECT_EQ(saved_text(), settings_to_json(expected)) << action.index();
    }
}

TEST_F(settings_reducer, setting_the_same_value_still_saves)
{
    // 44100 is already the default, so the state stays equal and the save still has to happen.
    auto [next, effect] = update(settings{}, change_sample_rate_action{44100});
    EXPECT_EQ(next, settings{});
    ASSERT_FALSE(effect.is_noop());
    run(effect);
    EXPECT_EQ(saved_text(), settings_to_json(settings{}));
}

TEST_F(settings_reducer, the_effect_owns_its_copy)
{
    auto [first, first_effect] = update(settings{}, change_theme_action{"one"});
    auto [second, second_effect] = update(first, change_zoom_action{3.0f});
    EXPECT_EQ(second.ui.theme, "one");
    // The effects run in reverse order. The file first holds theme one with zoom 3, then goes back
    // to theme one with the default zoom: the effect that runs last wins, whichever was made last.
    run(second_effect);
    EXPECT_EQ(saved_text(), settings_to_json(second));
    run(first_effect); // written later, still what it was made with
    EXPECT_EQ(saved_text(), settings_to_json(first));
}

TEST_F(settings_reducer, load_save_and_loaded_value)
{
    settings custom;
    custom.ui.theme = "custom";

    auto [loaded, loaded_effect] = update(settings{}, load_settings_ok_action{custom});
    EXPECT_EQ(loaded, custom);
    EXPECT_TRUE(loaded_effect.is_noop()); // loading never rewrites the file

    // This save also writes the file that the load below reads, so the two steps cannot change
    // places.
    auto [saved, save_effect] = update(custom, save_settings_action{});
    EXPECT_EQ(saved, custom);
    run(save_effect);
    EXPECT_EQ(saved_text(), settings_to_json(custom));

    // The load action itself leaves the state alone. The settings read from the file arrive in a
    // second action, load_settings_ok_action, which update then applies as in the first step.
    auto [kept, load_effect] = update(settings{}, load_settings_action{});
    EXPECT_EQ(kept, settings{});
    const auto dispatched = run(load_effect);
    // Checked with ASSERT because the next line reads the first element.
    ASSERT_EQ(dispatched.size(), 1u);
    EXPECT_EQ(std::get<load_settings_ok_action>(dispatched[0]).value, custom);
}

TEST_F(settings_reducer, saving_defaults_writes_32_channels_each_way)
{
    auto [s, effect] = update(settings{}, save_settings_action{});
    run(effect);
    const auto text = saved_text();
    // The opening quote is part of the match, so "in_channels" cannot stand in for "channels".
    EXPECT_NE(text.find("\"channels\": 32,"), std::string::npos);
    EXPECT_NE(text.find("\"in_channels\": 32,"), std::string::npos);
}

} // namespace
} // namespace osr::model
