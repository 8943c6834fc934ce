/*
 * Tests saving a document: what the text holds, which targets are refused, and what is left on the
 * disk when a save fails. Most tests save into a scratch directory, then read the file back as
 * text or load it again and compare. Refusals are compared by their whole message, and counting
 * the directory's entries shows that no extra file was left. Failures in the middle of a write
 * come from replaced system calls handed to the save. The last tests send long strings through the
 * writer and reader and check the permissions of a new file.
 */
#include "osr/format/save_document.hpp"

#include "support.hpp"

#include "osr/util/atomic_file.hpp"
#include "osr/format/document_from_record.hpp"
#include "osr/format/load_document.hpp"
#include "osr/format/load_document_record.hpp"
#include "osr/format/make_document_record.hpp"
#include "osr/format/record_writers.hpp"
#include "osr/util/build_info.hpp"
#include "tests/support/current_folder.hpp"
#include "tests/support/temp_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ios>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace osr;
using namespace osr::model;
namespace fs = std::filesystem;
using test::error_of;

// Counts the direct entries of the folder, with links, pipes and subfolders among them, but not
// what lies deeper. The tests use it to notice a temporary file left behind.
int count_files(const fs::path& dir)
{
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) {
        ++n;
    }
    return n;
}

// Both helpers use the id made from '1', so audio_path reads back the one path that doc_with_audio
// stored.
class save_document_test : public test::temp_dir_test
{
protected:
    document_t doc_with_audio(const std::string& path)
    {
        document_t d;
        d.arrangement.audio_files = d.arrangement.audio_files.set(
            util::parse_uuid<audio_file_tag>(test::id_text('1')), path);
        return d;
    }
    std::string audio_path(const document_t& d)
    {
        return d.arrangement.audio_files.at(util::parse_uuid<audio_file_tag>(test::id_text('1')));
    }
};

// Opening a document draws its timeline from the stored engine, and the
// engine as advanced by those draws is what the next save stores: the one
// value that moves on every round.
// What a save stores of a document, but that engine. (A position beyond the
// timeline falls back to the first item on loading, so the model's section
// of it may change on the first round; the stored position does not.)
format::document_record stored(document_t d)
{
    // Both stamps are cleared because a save writes the current ones whatever the document held,
    // so they would differ for an older file.
    d.version = {};
    d.saved_with_melvador_version.clear();
    auto record = format::make_document_record(d);
    record.editor.timeline = {};
    return record;
}

// Cuts the engine's value out of the text so that two saves can be compared. The search starts at
// the editor section to pass over an earlier "generator" key. The 14 is the length of the key with
// its quotes, colon, space and opening quote, so the next quote found is the one that closes the
// value. The text must hold both keys.
std::string without_timeline_engine(const std::string& text)
{
    const auto editor = text.find("\"editor\": {");
    const auto start = text.find("\"generator\": \"", editor);
    const auto end = text.find('"', start + 14);
    return text.substr(0, start) + text.substr(end);
}

TEST_F(save_document_test, load_save_load_is_a_fixed_point_over_the_corpus)
{
    for (const char* name : {"v7.json", "v8.json", "v9.json", "v10.json"}) {
        SCOPED_TRACE(name);
        const auto first = load_document(test::fixture(name).string(), {});
        const fs::path saved = tmp / (std::string("saved_") + name);
        const auto written = save_document(saved.string(), first, {}, {});
        // No temporary folder is given, so no path is moved and the returned document equals the
        // one passed in.
        EXPECT_EQ(written, first);
        auto again = load_document(saved.string(), {});
        EXPECT_EQ(again.version, latest_document_version());
        EXPECT_EQ(again.saved_with_melvador_version, git_commit_hash());
        // The stored engine is the one the first load left.
        EXPECT_FALSE(again.editor.timeline.generator == first.editor.timeline.generator);
        EXPECT_EQ(stored(again), stored(first));
        EXPECT_EQ(again.arrangement, first.arrangement);
        EXPECT_EQ(again.editor.timeline.ids, first.editor.timeline.ids);

        // Written again, the text changes only in that engine.
        const std::string text = test::read_file(saved);
        const fs::path twice = tmp / (std::string("twice_") + name);
        (void)save_document(twice.string(), load_document(saved.string(), {}), {}, {});
        // The second file comes from a fresh load of the first, so a field that drifts on each
        // round would show up here.
        EXPECT_EQ(without_timeline_engine(test::read_file(twice)), without_timeline_engine(text));
    }
}

TEST_F(save_document_test, the_output_is_json_for_python)
{
    const fs::path saved = tmp / "doc.json";
    (void)save_document(saved.string(), load_document(test::fixture("v10.json").string(), {}), {},
                        {});
    const std::string command =
        "python3 -c 'import json, sys; json.load(open(sys.argv[1]))' " + saved.string();
    // Python exits with a non-zero status when json.load raises, so 0 means that a parser other
    // than our own accepts the text.
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(save_document_test, paths_relative_to_the_document_and_the_current_version)
{
    fs::create_directories(tmp / "a" / "audio");
    document_t d = doc_with_audio((tmp / "a" / "audio" / "x.wav").string());
    // An old version and a foreign build name go in, and neither may reach the file. The expected
    // 10.0.0 below is written out, so it has to follow when the latest document version changes.
    d.version = {8, 0, 0};
    d.saved_with_melvador_version = "another build";
    // Although the save below gets document_location_none, the audio path is still stored relative
    // to this file's folder. In to_document_record the same value leaves paths as they are.
    const fs::path file = tmp / "a" / "doc.json";
    (void)save_document(file.string(), d, {}, document_location_none{});
    const std::string text = test::read_file(file);
    EXPECT_NE(text.find("\"value\": \"audio/x.wav\""), std::string::npos);
    EXPECT_NE(text.find("\"version\": \"10.0.0\""), std::string::npos);
    EXPECT_EQ(text.find("another build"), std::string::npos);

    // Opened from another folder, the path follows the document.
    fs::create_directories(tmp / "b");
    fs::copy_file(file, tmp / "b" / "doc.json");
    // No audio file exists in either folder: saving and loading work on the path and do not need
    // the file.
    EXPECT_EQ(audio_path(load_document((tmp / "b" / "doc.json").string(), {})),
              (tmp / "b" / "audio" / "x.wav").string());

    // save_document_content writes the paths as they are.
    EXPECT_NE(save_document_content(d).find(tmp.path().string()), std::string::npos);
}

// A relative name is taken against the current folder: the file lands there
// and its audio paths are stored relative to its own folder.
TEST_F(save_document_test, a_relative_path_saves_against_the_current_folder)
{
    fs::create_directories(tmp / "a" / "audio");
    const document_t d = doc_with_audio((tmp / "a" / "audio" / "x.wav").string());
    // Must stay alive through the saves and loads below, since the relative names depend on the
    // current folder.
    const test::current_folder here{tmp.path()};
    // The second name goes through a/.. and still has to come out in the same folder with the same
    // stored path.
    for (const std::string name : {"a/doc.json", "./a/../a/other.json"}) {
        (void)save_document(name, d, {}, document_location_none{});
        EXPECT_NE(test::read_file(tmp / name).find("\"value\": \"audio/x.wav\""), std::string::npos)
            << name;
        EXPECT_EQ(audio_path(load_document(name, {})), (tmp / "a" / "audio" / "x.wav").string());
    }
    // A relative location given with the file resolves the same way.
    (void)save_document("a/third.json", d, {}, document_location_file{"a/third.json"});
    EXPECT_NE(test::read_file(tmp / "a" / "third.json").find("\"value\": \"audio/x.wav\""),
              std::string::npos);
}

TEST_F(save_document_test, unusable_locations_write_nothing)
{
    const document_t d;
    // The target x.json could be written, so these errors come from the location argument alone.
    const std::pair<document_location, std::string> cases[] = {
        {document_location_bundle_file{tmp / "b.zip"}, "relativize_file_paths: not implemented!"},
        {document_location_url{"http://h/d.json"}, "relativize_file_paths: not implemented!"},
        {document_location_bundle_url{"http://h/b.zip"}, "relativize_file_paths: not implemented!"},
    };
    for (const auto& [location, message] : cases) {
        EXPECT_EQ(
            error_of([&] { (void)save_document((tmp / "x.json").string(), d, {}, location); }),
            message);
    }
    // With an empty location the target's own folder serves as the base, so that folder must exist
    // and be a folder.
    EXPECT_EQ(
        error_of([&] { (void)save_document((tmp / "missing" / "x.json").string(), d, {}, {}); }),
        "can only relativize to directory: the folder " + (tmp / "missing").string() +
            " does not exist");
    // A file where the folder should be.
    test::write_file(tmp / "file.txt", "x");
    EXPECT_EQ(
        error_of([&] { (void)save_document((tmp / "file.txt" / "x.json").string(), d, {}, {}); }),
        "can only relativize to directory: " + (tmp / "file.txt").string() + " is not a folder");
    // The one entry is file.txt, made by this test.
    EXPECT_EQ(count_files(tmp.path()), 1);
    // Turning the document into text needs no location, so the same document passes here.
    EXPECT_NO_THROW(save_document_content(d));
}

// A path that names no file is refused with the path, before anything is
// written.
TEST_F(save_document_test, paths_that_name_no_file_are_refused_naming_them)
{
    const test::current_folder here{tmp.path()};
    // Appending an empty path adds a trailing separator, so this names the folder with a slash at
    // its end.
    const std::string folder = (tmp / "").string();
    // The folder sub does not exist, yet sub/. is refused as a folder: the form of the name
    // decides, not what is on the disk.
    const std::pair<std::string, std::string> cases[] = {
        {"", "cannot save a document: the path is empty"},
        {".", "cannot save a document as .: it names a folder, not a file"},
        {"..", "cannot save a document as ..: it names a folder, not a file"},
        {folder, "cannot save a document as " + folder + ": it names a folder, not a file"},
        {"sub/.", "cannot save a document as sub/.: it names a folder, not a file"},
    };
    for (const auto& [path, message] : cases) {
        EXPECT_EQ(error_of([&] { (void)save_document(path, document_t{}, {}, {}); }), message)
            << "[" << path << "]";
    }
    EXPECT_EQ(count_files(tmp.path()), 0);
}

// What is there and is no file is said in the same words as a folder's name.
TEST_F(save_document_test, what_is_no_file_is_refused_saying_what_it_is)
{
    fs::create_directory(tmp / "sub");
    fs::create_directory_symlink(tmp / "sub", tmp / "link");
    // Opening a pipe for writing blocks until a reader comes, so a save that got as far as opening
    // it would hang here and not fail.
    ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
    const auto at = [&](const char* name) { return (tmp / name).string(); };
    const std::pair<std::string, std::string> cases[] = {
        {at("sub"), "cannot save a document as " + at("sub") + ": it names a folder, not a file"},
        {at("link"),
         "cannot save a document as " + at("link") + ": it names a link to a folder, not a file"},
        {at("pipe"),
         "cannot save a document as " + at("pipe") + ": it names a named pipe, not a file"},
        {"/dev/null", "cannot save a document as /dev/null: it names a device, not a file"},
    };
    for (const auto& [path, message] : cases) {
        EXPECT_EQ(error_of([&] { (void)save_document(path, document_t{}, {}, {}); }), message);
    }
    EXPECT_TRUE(fs::is_empty(tmp / "sub"));
    // The three entries are sub, link and pipe.
    EXPECT_EQ(count_files(tmp.path()), 3);
}

// A save never replaces a file the document reads its audio from, by any
// name; a file it does not read from is replaced as ever.
TEST_F(save_document_test, a_file_that_holds_the_documents_audio_is_never_replaced)
{
    const fs::path bundle = tmp / "song.osrmelvador";
    const fs::path wav = tmp / "kick.wav";
    // These bytes form no real archive, so the refusal has to come from the paths in the document
    // and not from reading the bundle.
    test::write_file(bundle, "PK the bundle's bytes");
    test::write_file(wav, "RIFF the audio's bytes");
    fs::create_symlink(bundle, tmp / "link.osrmelvador");
    // A hard link has a path of its own and no target to follow, so comparing resolved paths would
    // miss it; the two names share only the underlying file.
    fs::create_hard_link(bundle, tmp / "hard.osrmelvador");
    fs::create_directory(tmp / "sub");
    const auto in_bundle = [&](const char* entry) {
        return "bundle:" + bundle.string() + ":" + entry;
    };
    // Two entries of one bundle, so that the refusal has to list both names.
    document_t two_entries;
    for (const auto& [n, entry] : {std::pair{'1', "bass.flac"}, std::pair{'2', "drums.flac"}}) {
        two_entries.arrangement.audio_files = two_entries.arrangement.audio_files.set(
            util::parse_uuid<audio_file_tag>(test::id_text(n)), in_bundle(entry));
    }
    const std::string bundle_refusal =
        ": the file is the bundle that holds the document's audio (bass.flac, drums.flac), which "
        "a plain save would lose; export a bundle there, or save and collect the audio, instead";
    const std::string audio_refusal = ": the file is audio the document plays; save the document "
                                      "under another name";
    struct row
    {
        const char* what;
        fs::path target;
        document_t document;
        std::string refusal; // empty: saved
    };
    const row rows[] = {
        {"its bundle", bundle, two_entries, bundle.string() + bundle_refusal},
        {"a link to its bundle", tmp / "link.osrmelvador", two_entries,
         (tmp / "link.osrmelvador").string() + bundle_refusal},
        {"a hard link to its bundle", tmp / "hard.osrmelvador", two_entries,
         (tmp / "hard.osrmelvador").string() + bundle_refusal},
        {"its bundle by a path through ..", tmp / "sub" / ".." / "song.osrmelvador", two_entries,
         (tmp / "sub" / ".." / "song.osrmelvador").string() + bundle_refusal},
        {"its audio file", wav, doc_with_audio(wav.string()), wav.string() + audio_refusal},
        {"a file it does not read", tmp / "other.osrmelvador", two_entries, ""},
    };
    // The last row's target already exists, which shows that an unrelated file is replaced.
    // Loading it afterwards would fail if the old text were still there.
    test::write_file(tmp / "other.osrmelvador", "an older document");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto got =
            error_of([&] { (void)save_document(r.target.string(), r.document, {}, {}); });
        if (r.refusal.empty()) {
            EXPECT_EQ(got, "");
            EXPECT_EQ(load_document(r.target.string(), {}).arrangement.audio_files.size(), 2u);
        } else {
            EXPECT_EQ(got, "cannot save a document as " + r.refusal);
        }
    }
    EXPECT_EQ(test::read_file(bundle), "PK the bundle's bytes");
    EXPECT_EQ(test::read_file(wav), "RIFF the audio's bytes");
    // A rename onto the link would have put a plain file in its place.
    EXPECT_TRUE(fs::is_symlink(tmp / "link.osrmelvador"));
    // The six are the bundle, its two links, kick.wav, sub and other.osrmelvador.
    EXPECT_EQ(count_files(tmp.path()), 6); // nothing beside them
}

// A disk that takes `room` bytes and then is full.
std::size_t room = 0;
// Stands in for write. With room at 1000, a larger first write stores 1000 bytes and returns that
// count; the next call finds room at 0 and fails with ENOSPC. The caller therefore has to handle a
// short count by writing the rest, and the document must be longer than 1000 bytes for the failure
// to occur.
ssize_t short_write(int fd, const void* data, std::size_t size)
{
    if (room == 0) {
        errno = ENOSPC;
        return -1;
    }
    const std::size_t n = std::min(size, room);
    room -= n;
    return ::write(fd, data, n);
}
int failing_fsync(int)
{
    errno = EIO;
    return -1;
}
// EXDEV is what rename reports when the two names lie on different file systems. By this step the
// new content is written and synced, so the temporary file has to be removed.
int failing_rename(const char*, const char*)
{
    errno = EXDEV;
    return -1;
}

TEST_F(save_document_test, a_failure_at_any_step_keeps_the_previous_file)
{
    const fs::path file = tmp / "doc.json";
    test::write_file(file, "the previous document");
    ::chmod(file.c_str(), 0640);
    const auto doc = load_document(test::fixture("v10.json").string(), {});

    struct case_t
    {
        const char* what;
        util::file_calls calls;
        std::string message;
    };
    // Each case starts from the real calls and has one of them replaced below by index, so the
    // order of the rows matters.
    auto system = util::file_calls::system();
    case_t cases[] = {
        {"disk full after 1000 bytes", system, "No space left on device"},
        {"failing sync", system, "cannot sync"},
        {"failing rename", system, "cannot rename over"},
    };
    cases[0].calls.write = short_write;
    cases[1].calls.fsync = failing_fsync;
    cases[2].calls.rename = failing_rename;
    for (const auto& c : cases) {
        // The counter is shared and used up by short_write, so it is filled again before each
        // save.
        room = 1000;
        const std::string got =
            error_of([&] { (void)save_document(file.string(), doc, {}, {}, c.calls); });
        EXPECT_NE(got.find(c.message), std::string::npos) << c.what << ": " << got;
        EXPECT_EQ(test::read_file(file), "the previous document") << c.what;
        EXPECT_EQ(count_files(tmp.path()), 1) << c.what; // no temporary left
    }

    // The device itself is never replaced.
    EXPECT_EQ(error_of([&] { (void)save_document("/dev/full", doc, {}, {}); }),
              "cannot save a document as /dev/full: it names a device, not a file");
    struct stat st;
    ASSERT_EQ(::stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // A successful save keeps the file's permissions.
    (void)save_document(file.string(), doc, {}, {});
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The test set 0640 at its start, which differs from the 0644 a new file gets under the common
    // umask, so a replacement that lost the old mode would be seen.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(count_files(tmp.path()), 1);
}

TEST_F(save_document_test, the_writer_reports_a_full_device)
{
    std::ofstream full("/dev/full");
    // Without this mask a failed write would only set state bits on the stream. Writes to
    // /dev/full fail with a full-disk error, and the mask turns that into the exception expected
    // below.
    full.exceptions(std::ios::badbit | std::ios::failbit);
    const auto record = to_document_record(load_document(test::fixture("v10.json").string(), {}),
                                           document_location_none{});
    EXPECT_THROW(format::write_document_record(full, record), std::ios_base::failure);
}

// The writer buffers its output in chunks of 64 KiB and once wrote past the
// chunk for a string whose escaped form did not fit in it.
struct long_string_case
{
    const char* what;
    std::string text;
};

// The first three lengths lie one below, at and one above 64 KiB, which is 65,536 bytes. The
// control characters are short in memory but take 11,000 times 6, or 66,000 bytes, once escaped,
// so a check of the unescaped length would not catch them.
std::vector<long_string_case> long_strings()
{
    return {
        {"65,535 bytes", std::string(65535, 'a')},
        {"65,536 bytes", std::string(65536, 'b')},
        {"65,537 bytes", std::string(65537, 'c')},
        {"1 MiB", std::string(std::size_t{1} << 20, 'd')},
        // Six bytes each once escaped.
        {"11,000 control characters", std::string(11000, '\x01')},
    };
}

// One document holding every kind of string member, with `text` in the
// member `kind` names.
document_t document_with_string(const std::string& kind, const std::string& text,
                                const std::string& dir)
{
    document_t d;
    auto& a = d.arrangement;
    const auto audio_id = util::parse_uuid<audio_file_tag>(test::id_text('1'));
    a.audio_files =
        a.audio_files.set(audio_id, dir + "/" + (kind == "audio path" ? text : "a.wav"));
    // Tracks, sections and forms follow the same pattern: the item goes into its collection and
    // its id into the matching order list, and both must be kept in step.
    a.audio_file_order = {audio_id};
    if (kind == "title") {
        a.meta.track_title = text;
    }
    if (kind == "artist") {
        a.meta.artist_name = text;
    }
    track t;
    t.id = util::parse_uuid<track>(test::id_text('2'));
    t.name = kind == "track" ? text : "t";
    a.tracks = a.tracks.insert(t);
    a.track_order = {t.id};
    section s;
    s.id = util::parse_uuid<section>(test::id_text('3'));
    s.name = kind == "section" ? text : "s";
    a.sections = a.sections.insert(s);
    a.section_order = {s.id};
    form f;
    f.id = util::parse_uuid<form>(test::id_text('4'));
    f.name = kind == "form" ? text : "f";
    // The form refers to the section by id, so the section has to be built first.
    f.start_probabilities = f.start_probabilities.set(s.id, 100.0f);
    a.forms = a.forms.insert(f);
    a.form_order = {f.id};
    a.current_form = f.id;
    return d;
}

TEST_F(save_document_test, strings_longer_than_a_write_chunk_save_and_reload_equal)
{
    for (const char* kind : {"title", "artist", "track", "section", "form", "audio path"}) {
        for (const auto& [what, text] : long_strings()) {
            SCOPED_TRACE(std::string(kind) + ", " + what);
            const document_t d = document_with_string(kind, text, "/audio");
            // The writer every save uses, and the reader, paths left as they are.
            std::ostringstream out;
            format::write_document_record(out, to_document_record(d, document_location_none{}));
            const std::string written = out.str();
            std::istringstream in(written);
            const auto again =
                document_from_record(format::load_document_record(in), document_location_none{});
            // Written as a plain comparison, because EXPECT_EQ would print both values on failure,
            // and a string here can be 1 MiB long.
            EXPECT_TRUE(again.arrangement == d.arrangement);
            EXPECT_TRUE(written == save_document_content(d));
            if (std::string_view(kind) == "audio path") {
                continue; // a file name that long cannot be made relative on disk
            }
            const fs::path file = tmp / "long.json";
            (void)save_document(file.string(), d, {}, {});
            // The audio path /audio/a.wav is made relative to the scratch folder by the save and
            // absolute again by the load, so equality covers that round trip too.
            EXPECT_TRUE(load_document(file.string(), {}).arrangement == d.arrangement);
        }
    }
}

TEST_F(save_document_test, a_new_file_gets_the_usual_permissions)
{
    // The mask belongs to the whole process. Fixing it at 022 makes the result independent of the
    // caller's setting: 0666 without the bits of 022 is 0644. It is put back before the
    // assertions, so a failed one cannot leave it changed for later tests.
    const mode_t mask = ::umask(022);
    const fs::path file = tmp / "new.json";
    (void)save_document(file.string(), document_t{}, {}, {});
    ::umask(mask);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

} // namespace
