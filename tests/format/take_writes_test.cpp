#include "osr/format/take_writes.hpp"

#include "support.hpp"

#include "osr/format/recordings.hpp"
#include "osr/format/save_document.hpp"
#include "osr/util/atomic_file.hpp"
#include "tests/support/file_checks.hpp"
#include "tests/support/forked.hpp"
#include "tests/support/temp_dir.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace osr;
using namespace osr::model;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A take's file in the temporary folder, marked as the recorder marks it;
// settled again when the test ends.
class take_writes_test : public test::temp_dir_test
{
protected:
    fs::path temp_folder() const { return tmp / "tmp" / "recordings"; }

    std::string take(const std::string& name, std::optional<take_phase> phase,
                     const std::string& content = "")
    {
        fs::create_directories(temp_folder());
        const auto path = (temp_folder() / name).string();
        test::write_file(path, content);
        if (phase)
            mark_take(path, *phase);
        marked_.push_back(path);
        return path;
    }

    static document_t doc_with(const std::vector<std::string>& paths)
    {
        document_t d;
        char c = '1';
        for (const auto& p : paths)
            d.arrangement.audio_files = d.arrangement.audio_files.set(
                util::parse_uuid<audio_file_tag>(test::id_text(c++)), p);
        return d;
    }

    static std::string path_of(const document_t& d, char c)
    {
        return d.arrangement.audio_files.at(util::parse_uuid<audio_file_tag>(test::id_text(c)));
    }

    void TearDown() override
    {
        for (const auto& p : marked_)
            take_settled(p);
        set_take_write_wait(default_take_write_wait);
    }

private:
    std::vector<std::string> marked_;
};

TEST_F(take_writes_test, a_take_is_in_progress_from_its_reservation_until_its_write_settles)
{
    const auto path = take("Vox.wav", take_phase::recording);
    EXPECT_EQ(take_in_progress(path), take_phase::recording);
    // The same file however the document spells it.
    const auto spelled = (temp_folder() / "." / "Vox.wav").string();
    EXPECT_EQ(take_in_progress(spelled), take_phase::recording);
    mark_take(path, take_phase::writing);
    EXPECT_EQ(take_in_progress(spelled), take_phase::writing);
    take_settled(spelled);
    EXPECT_EQ(take_in_progress(path), std::nullopt);
    EXPECT_EQ(take_in_progress(""), std::nullopt);
    EXPECT_EQ(take_in_progress((temp_folder() / "Other.wav").string()), std::nullopt);
}

// What a save waits for: only a take being written. One still recording
// may go on for an hour; its document names it where it is.
TEST_F(take_writes_test, a_save_waits_only_for_takes_being_written)
{
    const struct
    {
        const char* name;
        std::optional<take_phase> phase;
        bool waited_for;
    } rows[] = {
        {"settled.wav", std::nullopt, false},
        {"recording.wav", take_phase::recording, false},
        {"writing.wav", take_phase::writing, true},
    };
    for (const auto& r : rows) {
        const auto path = take(r.name, r.phase);
        const auto left = wait_for_take_writes({path, "", "bundle:x.zip:y.wav"}, 0ms);
        EXPECT_EQ(left, r.waited_for ? std::vector<std::string>{path} : std::vector<std::string>{})
            << r.name;
    }
}

TEST_F(take_writes_test, a_save_that_waited_in_vain_fails_naming_the_take_and_writes_nothing)
{
    fs::create_directories(tmp / "song");
    const fs::path file = tmp / "song" / "doc.json";
    test::write_file(file, "previous");
    const auto path = take("Vox.wav", take_phase::writing);
    const auto d = doc_with({path});
    set_take_write_wait(10ms);
    const auto got =
        test::error_of([&] { settle_takes_for_save(d, file.string(), {temp_folder().string()}); });
    EXPECT_NE(got.find("the recording " + path + " is still being written"), std::string::npos)
        << got;
    EXPECT_NE(got.find("save again once it is written"), std::string::npos) << got;
    EXPECT_EQ(test::read_file(file), "previous");
    EXPECT_FALSE(fs::exists(tmp / "song" / "recordings"));

    take_settled(path);
    settle_takes_for_save(d, file.string(), {temp_folder().string()});
}

// The move of the temporary recordings on save leaves a take that is not
// whole yet where it is, named there; the others move as before.
TEST_F(take_writes_test, recordings_not_yet_whole_stay_where_they_are_written)
{
    fs::create_directories(tmp / "song");
    const fs::path file = tmp / "song" / "doc.json";
    const auto whole = take("whole.wav", std::nullopt, "RIFF whole");
    const auto recording = take("recording.wav", take_phase::recording);
    const auto writing = take("writing.wav", take_phase::writing);
    const auto d = doc_with({whole, recording, writing});
    const auto saved =
        fix_temporary_recordings(d, temp_folder().string(), document_location_file{file});
    EXPECT_EQ(path_of(saved, '1'), (tmp / "song" / "recordings" / "whole.wav").string());
    EXPECT_FALSE(fs::exists(whole));
    EXPECT_EQ(path_of(saved, '2'), recording);
    EXPECT_EQ(path_of(saved, '3'), writing);
    EXPECT_TRUE(fs::exists(recording));
    EXPECT_TRUE(fs::exists(writing));
    EXPECT_EQ(test::names_in(tmp / "song" / "recordings"), std::vector<std::string>{"whole.wav"});
}

// A take's write killed midway leaves its temporary file and the empty file
// that reserved its name, which no later write clears (the next take gets a
// name of its own): the next save does, beside the document and in the
// temporary folder. It keeps what a live writer holds, of this process or
// another, and an empty file that the document names.
TEST_F(take_writes_test, the_next_save_removes_what_killed_take_writes_left)
{
    const fs::path song = tmp / "song";
    fs::create_directories(song / "recordings");
    fs::create_directories(temp_folder());
    for (const auto& target : {song / "recordings" / "Vox.wav", temp_folder() / "Bass.wav"}) {
        const auto before = test::names_in(target.parent_path());
        ASSERT_TRUE(test::kill_child_when(
            [&] {
                std::error_code ec;
                if (reserve_take_name(target.string(), ec) != name_reservation::taken)
                    return;
                util::pending_file write{target};
                write.write(std::string(4096, 'w'));
                for (;;)
                    ::pause();
            },
            [&] { return test::names_in(target.parent_path()).size() == before.size() + 2; }));
    }
    ASSERT_EQ(test::names_in(song / "recordings").size(), 2u);
    ASSERT_EQ(test::names_in(temp_folder()).size(), 2u);
    test::write_file(song / "recordings" / "Keys.wav", "RIFF keys");
    // A write under way in this process keeps its file, and a take recording
    // in this process or another its reservation.
    util::pending_file live{temp_folder() / "Live.wav"};
    std::error_code ec;
    ASSERT_EQ(reserve_take_name((temp_folder() / "Held.wav").string(), ec),
              name_reservation::taken);
    test::live_child other{[&] {
                               std::error_code e;
                               reserve_take_name((temp_folder() / "Other.wav").string(), e);
                               for (;;)
                                   ::pause();
                           },
                           [&] { return fs::exists(temp_folder() / "Other.wav"); }};
    ASSERT_TRUE(other.ready());
    // The empty file of a take whose write failed, which the document names.
    const auto named = take("Named.wav", std::nullopt);

    settle_takes_for_save(doc_with({named}), (song / "doc.json").string(),
                          {temp_folder().string()});
    EXPECT_EQ(test::names_in(song / "recordings"), std::vector<std::string>{"Keys.wav"});
    EXPECT_EQ(test::names_in(temp_folder()),
              (std::vector<std::string>{live.path().filename().string(), "Held.wav", "Named.wav",
                                        "Other.wav"}));

    // Once nothing holds them, the empty files nothing names go too.
    ASSERT_TRUE(other.kill());
    release_take_name((temp_folder() / "Held.wav").string());
    settle_takes_for_save(doc_with({named}), (song / "doc.json").string(),
                          {temp_folder().string()});
    EXPECT_EQ(test::names_in(temp_folder()),
              (std::vector<std::string>{live.path().filename().string(), "Named.wav"}));
}

} // namespace
