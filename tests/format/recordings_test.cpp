/*
 * Tests how a save moves recordings out of a temporary folder to a place beside the document. Two
 * plain tests pin the helpers that pick a free file name and decide whether a path lies in a
 * folder; the fixture tests then work on real files in a scratch directory. They build a document
 * from paths, save it with the temporary folder as an argument, and compare the returned document
 * with what is on the disk. The failure tests check that the old document and the recordings
 * survive and that nothing half made stays behind.
 */
#include "osr/format/recordings.hpp"

#include "support.hpp"

#include "osr/format/load_document.hpp"
#include "osr/format/save_document.hpp"
#include "tests/support/forked.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace osr;
using namespace osr::model;
namespace fs = std::filesystem;

// The temporary folder lies under tmp and is handed to each save as an argument, so the real one
// that get_temporary_recordings_path names is not touched.
class recordings_test : public test::temp_dir_test
{
protected:
    fs::path temp_folder() const { return tmp / "tmp" / "recordings"; }

    // A recording in `folder` named `name`.
    std::string record(const fs::path& folder, const std::string& name)
    {
        fs::create_directories(folder);
        // The content is no valid audio, which is enough here because these tests look at paths
        // and existence and decode nothing.
        test::write_file(folder / name, "RIFF " + name);
        return (folder / name).string();
    }

    // Files the paths under ids made from '1', '2' and so on in argument order; path_of takes the
    // same character to read one back.
    document_t doc_with(std::initializer_list<std::string> paths)
    {
        document_t d;
        char c = '1';
        for (const auto& p : paths) {
            d.arrangement.audio_files = d.arrangement.audio_files.set(
                util::parse_uuid<audio_file_tag>(test::id_text(c++)), p);
        }
        return d;
    }

    static std::string path_of(const document_t& d, char c)
    {
        return d.arrangement.audio_files.at(util::parse_uuid<audio_file_tag>(test::id_text(c)));
    }
};

// A number after the last underscore goes up by one, and a name without one gets _2. So take_7
// gives take_8, take_007 loses its zeros and gives take_8 too, and take_0 gives take_2 because
// counting starts at 2. An underscore with nothing before or after it starts no counter: _5 gives
// _5_2 and take_ gives take__2.
TEST(unique_file_name, free_names)
{
    test::temp_dir tmp;
    for (const char* taken :
         {"take.wav", "take_7.wav", "take_007.wav", "take_0.wav", "a_b_3.wav", "take", "take_",
          ".wav", "take_99999999999999999999999.wav", "take_2147483647.wav", "_5.wav"}) {
        test::write_file(tmp / taken, "");
    }
    // The long row of nines does not fit in 64 bits and 2147483647 is the largest 32-bit signed
    // value, so the increment must not wrap. To std::filesystem .wav is a whole name without an
    // extension, which is why its suffix comes last.
    const std::pair<const char*, const char*> cases[] = {
        {"free.wav", "free.wav"},
        {"take.wav", "take_2.wav"},
        {"take_7.wav", "take_8.wav"},
        {"take_007.wav", "take_8.wav"},
        {"take_0.wav", "take_2.wav"},
        {"a_b_3.wav", "a_b_4.wav"},
        {"take", "take_2"},
        {"take_", "take__2"},
        {".wav", ".wav_2"},
        {"take_99999999999999999999999.wav", "take_100000000000000000000000.wav"},
        {"take_2147483647.wav", "take_2147483648.wav"},
        {"_5.wav", "_5_2.wav"},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(unique_file_name(tmp / given), tmp / expected) << given;
    }
    // With take_2.wav taken as well, the search goes on to the next number.
    test::write_file(tmp / "take_2.wav", "");
    EXPECT_EQ(unique_file_name(tmp / "take.wav"), tmp / "take_3.wav");
}

TEST(is_inside_folder, compares_components_and_refuses_climbing)
{
    // A match on the bare string would wrongly accept /t/recordings2. A path with .. is refused
    // even where it would end up inside again, as in a/../x.wav, and the folder does not count as
    // inside itself.
    const std::pair<const char*, bool> cases[] = {
        {"/t/recordings/x.wav", true},       {"/t/recordings/sub/x.wav", true},
        {"/t/recordings2/x.wav", false},     {"/t/recordings/../x.wav", false},
        {"/t/recordings/a/../x.wav", false}, {"/t/recordings", false},
        {"/t//recordings/./x.wav", true},    {"/t/record/x.wav", false},
    };
    for (const auto& [path, inside] : cases) {
        EXPECT_EQ(is_inside_folder(path, "/t/recordings"), inside) << path;
        // A trailing slash adds an empty last component to a path, which must not change the
        // answer.
        EXPECT_EQ(is_inside_folder(path, "/t/recordings/"), inside) << path;
    }
    EXPECT_EQ(get_temporary_recordings_path(), fs::temp_directory_path() / "ostrel" / "recordings");
}

TEST_F(recordings_test, recordings_move_beside_the_document_and_the_next_save_still_finds_them)
{
    fs::create_directories(tmp / "song");
    const fs::path file = tmp / "song" / "doc.json";
    const std::string folder = temp_folder().string();
    // Two recordings share the name x.wav so that they collide in the new folder. The bundle path
    // contains the temporary folder's text but does not begin with it.
    auto d = doc_with({record(temp_folder(), "x.wav"), record(temp_folder() / "sub", "x.wav"),
                       record(tmp / "tmp" / "recordings2", "y.wav"),
                       "bundle:" + folder + "/b.zip:z.wav"});

    const document_t saved = save_document(file.string(), d, {folder}, {});
    const fs::path dir = tmp / "song" / "recordings";
    // One x.wav keeps its name, the other gets a free one.
    const std::set<std::string> moved{path_of(saved, '1'), path_of(saved, '2')};
    // Compared as a set, since either entry may be the one that keeps the plain name.
    EXPECT_EQ(moved, (std::set<std::string>{(dir / "x.wav").string(), (dir / "x_2.wav").string()}));
    EXPECT_FALSE(fs::exists(temp_folder() / "x.wav"));
    EXPECT_FALSE(fs::exists(temp_folder() / "sub" / "x.wav"));
    // A sibling folder and a bundle path are not the temporary folder.
    EXPECT_EQ(path_of(saved, '3'), (tmp / "tmp" / "recordings2" / "y.wav").string());
    EXPECT_TRUE(fs::exists(tmp / "tmp" / "recordings2" / "y.wav"));
    EXPECT_EQ(path_of(saved, '4'), "bundle:" + folder + "/b.zip:z.wav");

    // The document as saved is what the next save starts from.
    const document_t again = save_document(file.string(), saved, {folder}, {});
    // The paths now lie outside the temporary folder, so the second save has nothing to move and
    // hands back an equal document.
    EXPECT_EQ(again, saved);
    const auto reopened = load_document(file.string(), {});
    // Entry 4 is left out because it names an entry in a bundle and no file of its own.
    for (char c : {'1', '2', '3'}) {
        EXPECT_TRUE(fs::exists(path_of(reopened, c))) << path_of(reopened, c);
    }
    EXPECT_EQ(reopened.arrangement.audio_files, saved.arrangement.audio_files);
}

TEST_F(recordings_test, a_recording_that_cannot_be_moved_fails_the_save)
{
    fs::create_directories(tmp / "song");
    const fs::path file = tmp / "song" / "doc.json";
    // A marker and no valid document: finding it again later shows that the failed save did not
    // write the file.
    test::write_file(file, "previous");
    const std::string folder = temp_folder().string();
    const auto kept = record(temp_folder(), "a.wav");
    const auto d = doc_with({kept, (temp_folder() / "missing.wav").string()});
    const std::string got =
        test::error_of([&] { (void)save_document(file.string(), d, {folder}, {}); });
    EXPECT_NE(got.find("failed to copy"), std::string::npos) << got;
    EXPECT_EQ(test::read_file(file), "previous");
    EXPECT_TRUE(fs::exists(kept));
    // The copy made before the failure is gone again, and so is the folder
    // the save made for it.
    EXPECT_FALSE(fs::exists(tmp / "song" / "recordings"));

    // A "recordings" file where the folder should be.
    test::write_file(tmp / "song" / "recordings", "");
    const auto d2 = doc_with({kept});
    EXPECT_NE(test::error_of([&] {
                  (void)save_document(file.string(), d2, {folder}, {});
              }).find("failed to create the 'recordings' directory"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(kept));
}

// A copy that the disk cuts short leaves no part of it, and no folder.
TEST_F(recordings_test, a_copy_cut_short_by_a_full_disk_leaves_nothing)
{
    const fs::path song = tmp / "song";
    fs::create_directories(song);
    const std::string folder = temp_folder().string();
    fs::create_directories(temp_folder());
    const auto take = (temp_folder() / "take.wav").string();
    // The take is 200 KiB and the disk mounted below holds 64 KiB, so the copy must run out of
    // room partway.
    test::write_file(take, std::string(200 * 1024, 'x'));
    // The lambda reports by returning text, empty for success, and the expectation is made on that
    // text outside it.
    auto report = test::run_in_mount_namespace([&]() -> std::string {
        test::mount_tmpfs(song, 64 * 1024);
        const auto file = (song / "doc.json").string();
        // Written after the mount, which would hide a file put in the folder earlier.
        test::write_file(file, "previous");
        const auto got =
            test::error_of([&] { (void)save_document(file, doc_with({take}), {folder}, {}); });
        if (got.find("failed to copy") == std::string::npos)
            return "the save did not fail at the copy: " + got;
        std::string left;
        for (const auto& e : fs::recursive_directory_iterator(song))
            left += " " + e.path().lexically_relative(song).string();
        // Each entry is added with a space before it, so this exact text means that doc.json is
        // the one thing left.
        if (left != " doc.json")
            return "left on the disk:" + left;
        if (test::read_file(file) != "previous" || fs::file_size(take) != 200 * 1024)
            return "the previous document or the take changed";
        return {};
    });
    if (report.refused)
        GTEST_SKIP() << report.text;
    EXPECT_EQ(report.text, "");
}

TEST_F(recordings_test, only_a_file_location_moves_recordings)
{
    const std::string folder = temp_folder().string();
    const auto path = record(temp_folder(), "a.wav");
    const auto d = doc_with({path, "relative.wav"});
    // In the last case the location is a file, but its folder does not exist; the document comes
    // back unchanged there too.
    for (const document_location& location :
         {document_location{document_location_none{}},
          document_location{document_location_bundle_file{tmp / "b.zip"}},
          document_location{document_location_url{"http://h/x"}},
          document_location{document_location_file{tmp / "missing" / "doc.json"}}}) {
        EXPECT_EQ(fix_temporary_recordings(d, folder, location), d);
    }
    test::log_capture log;
    const auto moved =
        fix_temporary_recordings(d, folder, document_location_file{tmp / "doc.json"});
    EXPECT_EQ(path_of(moved, '1'), (tmp / "recordings" / "a.wav").string());
    EXPECT_EQ(path_of(moved, '2'), "relative.wav");
    EXPECT_TRUE(log.contains("fix_temporary_recordings: non absolute path: relative.wav"));
    EXPECT_FALSE(fs::exists(path));

    // Nothing under the folder: no "recordings" folder either.
    const auto none = doc_with({(tmp / "elsewhere.wav").string()});
    fs::create_directories(tmp / "other");
    EXPECT_EQ(
        fix_temporary_recordings(none, folder, document_location_file{tmp / "other" / "d.json"}),
        none);
    EXPECT_FALSE(fs::exists(tmp / "other" / "recordings"));
}

} // namespace
