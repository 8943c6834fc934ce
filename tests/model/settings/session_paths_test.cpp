/*
 * Checks the text rules that turn session identifiers into folder names, and the search that picks
 * the newest session on disk. The naming checks touch no files. The search runs over real folders
 * whose records get set time stamps, so which one is newest doesn't depend on how fast the test
 * writes them.
 */
#include "osr/model/settings/session_paths.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/file_checks.hpp"
#include "tests/support/temp_dir.hpp"

namespace osr::model {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(session_paths, identifier_texts_name_the_folders)
{
    EXPECT_EQ(util::uuid_to_string(session_id{}), "00000000-0000-0000-0000-000000000000");
    // The lowest hex digit is printed first, so 1 shows as "1000..." and not "...0001". The second
    // number starts at the fourth group.
    EXPECT_EQ(util::uuid_to_string(session_id{1, 0}), "10000000-0000-0000-0000-000000000000");
    const auto text = util::uuid_to_string(session_id{0, 1});
    EXPECT_EQ(text, "00000000-0000-0000-1000-000000000000");
    EXPECT_EQ(session_dir_name(text), text + ".osrsession");
    EXPECT_EQ(session_dir_name(""), ".osrsession");
    const app_dirs dirs{"/c", "/d"};
    EXPECT_EQ(sessions_dir(dirs), fs::path{"/d/sessions"});
    // The folder comes from the second identifier; {5, 5} leaves no trace in the path.
    EXPECT_EQ(current_session_dir(dirs, {session_id{5, 5}, session_id{0, 1}}),
              fs::path{"/d/sessions/00000000-0000-0000-1000-000000000000.osrsession"});
}

TEST(session_paths, is_session_file_compares_text)
{
    const std::string dir = "/d/sessions/a.osrsession";
    // An empty prefix is the special case: every text starts with it, yet the answer is false, so
    // having no session folder doesn't claim all files.
    const std::vector<std::tuple<std::string, std::string, bool>> cases{
        {"", "/d/x", false},
        {"", "", false},
        {dir, dir + "/document.osrmelvador", true},
        {dir, dir, true},
        {dir, "/d/sessions/a.osrsession2/x", true}, // text, not path parts
        {dir, "/d/sessions/a.osr", false},
        {dir, "", false},
    };
    for (const auto& [prefix, text, expected] : cases) {
        EXPECT_EQ(is_session_file(prefix, text), expected) << prefix << " | " << text;
    }
}

class last_modified_session : public test::temp_dir_test
{
protected:
    fs::path sessions = tmp / "sessions";
    // Read once per test, so all ages count from the same moment, and an hour back, so base + 60s
    // is still in the past.
    const fs::file_time_type base = fs::file_time_type::clock::now() - 1h;

    // A session folder; with a record written at base + age.
    fs::path make(session_id id, std::optional<std::chrono::seconds> age)
    {
        auto dir = sessions / session_dir_name(util::uuid_to_string(id));
        fs::create_directories(dir);
        if (age) {
            test::write_text(dir / "session.json", "{}");
            // Set after the write, which would otherwise stamp the record with the current time.
            fs::last_write_time(dir / "session.json", base + *age);
        }
        return dir;
    }
};

TEST_F(last_modified_session, missing_or_empty_folder_gives_nil)
{
    EXPECT_TRUE(last_modified_session_id(sessions).is_nil());
    fs::create_directories(sessions);
    EXPECT_TRUE(last_modified_session_id(sessions).is_nil());
    make({7, 7}, std::nullopt);
    EXPECT_TRUE(last_modified_session_id(sessions).is_nil());
}

TEST_F(last_modified_session, newest_record_wins_and_folders_without_one_are_passed_over)
{
    make({1, 0}, 10s);
    make({2, 0}, 30s);
    make({3, 0}, 20s);
    auto later = make({4, 0}, std::nullopt);
    // The folder itself is now newer than any record, so session 4 would win if folder times
    // counted.
    fs::last_write_time(later, base + 60s);
    test::write_text(sessions / (util::uuid_to_string(session_id{5, 0}) + ".osrsession.txt"), "");
    // Written just now, about an hour after the records, so it would win if plain files were
    // considered.
    test::write_text(sessions / "x.osrsession", "a file, not a folder");
    EXPECT_EQ(last_modified_session_id(sessions), (session_id{2, 0}));
}

TEST_F(last_modified_session, equal_times_give_the_first_met)
{
    make({1, 0}, 10s);
    make({2, 0}, 10s);
    make({3, 0}, 10s);
    fs::path first;
    // Directory order is unspecified, so the expected winner is taken from a walk of the same
    // unchanged folder.
    for (const auto& e : fs::directory_iterator(sessions)) {
        first = e.path();
        break;
    }
    EXPECT_EQ(util::uuid_to_string(last_modified_session_id(sessions)), first.stem().string());
}

TEST_F(last_modified_session, newest_with_a_name_that_is_no_identifier_throws)
{
    make({1, 0}, 10s);
    fs::create_directories(sessions / "notes.osrsession");
    test::write_text(sessions / "notes.osrsession" / "session.json", "{}");
    // At 20s it beats the valid session at 10s, so its name is the one that gets parsed; it isn't
    // skipped in favour of the valid one.
    fs::last_write_time(sessions / "notes.osrsession" / "session.json", base + 20s);
    try {
        last_modified_session_id(sessions);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid uuid");
    }
    // A file in place of the folder cannot be walked.
    test::write_text(tmp / "file", "");
    EXPECT_THROW(last_modified_session_id(tmp / "file"), fs::filesystem_error);
}

} // namespace
} // namespace osr::model
