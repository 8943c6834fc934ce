/*
 * Runs the settings reducer in a store with its real effects, against files in a temporary folder.
 * A change action updates the state and then saves the whole settings; a load reads the file and
 * replaces the state only if all of it is valid. Two rules run through the tests: a failed save
 * leaves the old file whole and the state changed, and a file that can't be loaded is moved aside
 * so that the next save doesn't overwrite it. Messages are checked through a log capture.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osr/model/settings/settings_file.hpp"
#include "osr/model/settings/settings_reducer.hpp"
#include "osr/store/store.hpp"
#include "tests/support/file_checks.hpp"
#include "tests/support/forked.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace osr::model {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_text;
using test::write_text;
using settings_deps = store::deps<store::dep::opt<app_dirs>>;
using settings_store = store::store<settings_action, settings, settings_deps>;

// With the manual loop the reducer and its effects are done when dispatch returns, so the tests
// read the file and the log straight afterwards.
settings_store make_store(const app_dirs& dirs)
{
    return settings_store{settings{}, update, store::with_manual_event_loop{},
                          store::make_deps(dirs)};
}

class settings_effects : public test::temp_dir_test
{
protected:
    // Two levels below tmp, neither of them created here, so a first save has to make both.
    app_dirs dirs{(tmp / "config" / "osr").string(), (tmp / "data").string()};
    // Computed from dirs, so it must stay declared after it.
    fs::path file = settings_file_path(dirs);
    test::log_capture log;
};

TEST_F(settings_effects, first_change_creates_the_folder_and_the_file)
{
    auto s = make_store(dirs);
    s.dispatch(load_settings_action{});
    EXPECT_TRUE(log.contains("warning could not load settings (" + file.string() +
                             "): rapidjson internal assertion failure: IsObject()"))
        << log.text();
    // A failed load must not create anything, not even the folder.
    EXPECT_FALSE(fs::exists(tmp / "config"));
    EXPECT_EQ(s.get(), settings{});

    s.dispatch(change_theme_action{"light"});
    EXPECT_TRUE(log.contains("info saved settings: " + file.string()));
    // Also shows that the save leaves no second file behind.
    EXPECT_EQ(names_in(dirs.config_dir), std::vector<std::string>{"settings.json"});
    auto loaded = make_store(dirs);
    loaded.dispatch(load_settings_action{});
    EXPECT_EQ(loaded.get().ui.theme, "light");
    EXPECT_TRUE(log.contains("info loaded settings: " + file.string()));
}

TEST_F(settings_effects, an_empty_object_loads_the_defaults_over_changed_settings)
{
    fs::create_directories(dirs.config_dir);
    write_text(file, "{}");
    auto s = make_store(dirs);
    // Puts a changed state in place without saving, so the file still reads "{}" and the load has
    // something to reset.
    s.dispatch(load_settings_ok_action{[] {
        settings x;
        x.audio.channels = 2;
        return x;
    }()});
    s.dispatch(load_settings_action{});
    EXPECT_EQ(s.get(), settings{});
    EXPECT_EQ(read_text(file), "{}"); // loading does not write
}

TEST_F(settings_effects, unknown_keys_are_dropped_by_the_next_save)
{
    fs::create_directories(dirs.config_dir);
    write_text(file, R"({"ui": {"mystery": 1, "zoom": 2}})");
    auto s = make_store(dirs);
    s.dispatch(load_settings_action{});
    EXPECT_EQ(s.get().ui.zoom, 2.0f);
    // The file is written from the state alone, which has no place for the unknown key.
    s.dispatch(save_settings_action{});
    EXPECT_EQ(read_text(file), settings_to_json(s.get()));
    EXPECT_EQ(read_text(file).find("mystery"), std::string::npos);
}

TEST_F(settings_effects, invalid_settings_file_is_moved_aside_not_overwritten)
{
    fs::create_directories(dirs.config_dir);
    // Readable JSON with a usable theme but an unknown resampling name. One bad value rejects the
    // file as a whole, so "mine" must not reach the state.
    const std::string broken = R"({"audio": {"resampling": "FAST"}, "ui": {"theme": "mine"}})";
    write_text(file, broken);
    auto s = make_store(dirs);
    s.dispatch(load_settings_action{});
    auto aside = file;
    aside += ".invalid";
    EXPECT_TRUE(log.contains("warning could not load settings (" + file.string() + ", moved to " +
                             aside.string() + "): unknown enum name"))
        << log.text();
    EXPECT_EQ(s.get(), settings{}); // nothing of it applied
    EXPECT_EQ(read_text(aside), broken);

    // Any change saves, which is when the user's broken file would be lost if it were still at
    // this path.
    s.dispatch(change_zoom_action{2.0f});
    EXPECT_EQ(read_text(aside), broken);
    EXPECT_EQ(read_text(file), settings_to_json(s.get()));

    // A missing file is no reason to move anything.
    fs::remove(file);
    s.dispatch(load_settings_action{});
    EXPECT_EQ(read_text(aside), broken);
}

TEST_F(settings_effects, unnamed_resampling_leaves_the_old_file_intact)
{
    auto s = make_store(dirs);
    s.dispatch(save_settings_action{});
    const auto before = read_text(file);
    // A value without a name can't be written. The state takes it anyway, so memory and file
    // differ from here on.
    s.dispatch(change_resampling_action{static_cast<audio::resampling_type>(5)});
    EXPECT_TRUE(
        log.contains("error could not save settings (" + file.string() + "): unknown enum value"));
    EXPECT_EQ(read_text(file), before);
    EXPECT_EQ(names_in(dirs.config_dir), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(s.get().audio.resampling, static_cast<audio::resampling_type>(5));
}

TEST_F(settings_effects, a_file_where_the_folder_belongs_fails_the_save_only)
{
    fs::create_directories(tmp / "config");
    // A plain file at the folder's path, so the folder can't be created.
    write_text(dirs.config_dir, "not a folder");
    auto s = make_store(dirs);
    s.dispatch(change_theme_action{"x"});
    EXPECT_TRUE(log.contains("error could not save settings (" + file.string() + "): "));
    EXPECT_EQ(s.get().ui.theme, "x");
    EXPECT_EQ(read_text(dirs.config_dir), "not a folder");
}

TEST_F(settings_effects, a_folder_named_settings_json_is_moved_aside)
{
    fs::create_directories(file);
    auto s = make_store(dirs);
    s.dispatch(load_settings_action{});
    EXPECT_TRUE(log.contains("could not load settings (" + file.string() + ", moved to"))
        << log.text();
    // Works only because the load moved the folder away and freed the path.
    s.dispatch(save_settings_action{});
    EXPECT_EQ(read_text(file), settings_to_json(settings{}));
}

// A named pipe would hold the store's thread until somebody writes to it.
TEST_F(settings_effects, a_named_pipe_named_settings_json_is_refused_unread_and_moved_aside)
{
    fs::create_directories(dirs.config_dir);
    test::make_fifo(file);
    auto s = make_store(dirs);
    s.dispatch(load_settings_action{});
    EXPECT_TRUE(log.contains("could not load settings (" + file.string() + ", moved to"))
        << log.text();
    EXPECT_TRUE(log.contains("not a regular file")) << log.text();
    s.dispatch(save_settings_action{});
    EXPECT_EQ(read_text(file), settings_to_json(settings{}));
}

// A large file would hold the store's thread while it is parsed.
TEST_F(settings_effects, a_file_past_the_size_cap_is_refused_and_moved_aside)
{
    fs::create_directories(dirs.config_dir);
    // Valid settings padded with blanks to the cap, and one byte past it.
    const std::string head = R"({"ui": {"theme": "big"}})";
    // The head is 24 characters long, so the blanks fill the remaining max_settings_file_size - 24
    // and the file is exactly at the cap.
    const std::string at_cap = head + std::string(max_settings_file_size - head.size(), ' ');
    write_text(file, at_cap);
    auto s = make_store(dirs);
    s.dispatch(load_settings_action{});
    EXPECT_EQ(s.get().ui.theme, "big");

    write_text(file, at_cap + " ");
    // Saves over the oversized file, which is why it is written again below. The new theme tells a
    // refused load from one that applied "big" again.
    s.dispatch(change_theme_action{"changed"});
    write_text(file, at_cap + " ");
    s.dispatch(load_settings_action{});
    EXPECT_TRUE(log.contains("settings file larger than " + std::to_string(max_settings_file_size) +
                             " bytes"))
        << log.text();
    EXPECT_EQ(s.get().ui.theme, "changed");
    auto aside = file;
    aside += ".invalid";
    // The whole file was moved, not a part cut at the cap.
    EXPECT_EQ(fs::file_size(aside), max_settings_file_size + 1);
}

TEST_F(settings_effects, without_app_dirs_the_effects_warn_once_each_and_the_state_changes)
{
    // The folders are an optional dependency, so a store can be built without them.
    settings_store s{settings{}, update, store::with_manual_event_loop{}, settings_deps{}};
    s.dispatch(load_settings_action{});
    s.dispatch(change_theme_action{"kept"});
    EXPECT_EQ(s.get().ui.theme, "kept");
    // Comparing the whole log, not just searching it, proves one warning per effect and nothing
    // else.
    EXPECT_EQ(log.text(), "warning settings not loaded: the store has no osr::model::app_dirs\n"
                          "warning settings not saved: the store has no osr::model::app_dirs\n");
}

TEST_F(settings_effects, two_changes_save_twice_the_second_with_both)
{
    auto s = make_store(dirs);
    s.dispatch(change_theme_action{"a"});
    const auto first = read_text(file);
    s.dispatch(change_autoplay_action{true});
    auto expected = settings{};
    expected.ui.theme = "a";
    expected.ui.autoplay = true;
    // Shows that the second change saved by itself, and the next check that it wrote the first
    // change too.
    EXPECT_NE(read_text(file), first);
    EXPECT_EQ(read_text(file), settings_to_json(expected));
}

TEST_F(settings_effects, full_disk_and_read_only_folder_leave_the_old_settings_file)
{
    const auto mnt = tmp / "mnt";
    fs::create_directory(mnt);
    const app_dirs small{(mnt / "config").string(), (mnt / "data").string()};
    // The callback reports by its return value: an empty text means success, any other names the
    // step that failed. Where the mount is refused, the test is skipped.
    auto report = test::run_in_mount_namespace([&]() -> std::string {
        test::mount_tmpfs(mnt, 64 * 1024);
        auto s = make_store(small);
        s.dispatch(save_settings_action{});
        const auto path = settings_file_path(small);
        const auto before = read_text(path);
        if (before != settings_to_json(settings{}))
            return "no first save";
        // A theme of 256 KiB can't fit on a file system of 64 KiB, so this save runs out of space.
        s.dispatch(change_theme_action{std::string(256 * 1024, 't')});
        if (!log.contains("error could not save settings (" + path.string() + "): "))
            return "no error logged: " + log.text();
        // A single name in the folder means that the failed save also removed what it had begun to
        // write.
        if (read_text(path) != before || names_in(small.config_dir).size() != 1)
            return "full disk: the old file or its folder changed";
        test::remount_read_only(mnt, 64 * 1024);
        s.dispatch(change_theme_action{"short"});
        if (read_text(path) != before || names_in(small.config_dir).size() != 1)
            return "read-only: the old file or its folder changed";
        return {};
    });
    if (report.refused)
        GTEST_SKIP() << report.text;
    EXPECT_EQ(report.text, "");
}

TEST_F(settings_effects, killed_mid_save_leaves_a_whole_settings_file)
{
    auto s = make_store(dirs);
    s.dispatch(save_settings_action{});
    settings a, b;
    // A theme of 1 MiB makes each save long enough to be caught halfway, and the two letters tell
    // the versions apart.
    a.ui.theme = std::string(1 << 20, 'a');
    b.ui.theme = std::string(1 << 20, 'b');
    const bool killed = test::kill_child_when(
        [&] {
            // Even rounds save a and odd rounds b, without end; only the kill stops the loop.
            for (int i = 0;; ++i)
                s.dispatch(load_settings_ok_action{i % 2 ? b : a}),
                    s.dispatch(save_settings_action{});
        },
        [&] { return names_in(dirs.config_dir).size() > 1; });
    // Without a kill during a save, the check below would prove nothing.
    ASSERT_TRUE(killed);
    const auto text = read_text(file);
    // The defaults count too, as the kill may come before the first large save has replaced them.
    EXPECT_TRUE(text == settings_to_json(settings{}) || text == settings_to_json(a) ||
                text == settings_to_json(b))
        << "torn file of " << text.size() << " bytes";
}

} // namespace
} // namespace osr::model
