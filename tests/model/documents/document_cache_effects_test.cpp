// The document cache's effects, run by a store with a real pool.

#include "osr/model/documents/document_cache.hpp"

#include "osr/format/load_document.hpp"
#include "osr/format/save_document.hpp"
#include "osr/model/documents/audio_collect.hpp"
#include "osr/util/archive.hpp"
#include "tests/model/documents/document_cache_fixture.hpp"
#include "tests/model/documents/fixture.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/forked.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace osr::model;
namespace fs = std::filesystem;
namespace store = osr::store;
using persist_box = osr::persist::box<std::string>;
using osr::test::aid;
using osr::test::describe;
using osr::test::doc_with_audio;
using osr::test::entry;

// --- a small application: the document cache, the audio cache, the messages

using doc_app_action = std::variant<document_cache_action, audio_cache_action, messenger_action>;

// The model the store holds. Three independent parts sit side by side, and each is changed only
// through its own update function by way of update_app. The log is test scaffolding: it gathers
// one line per action, so a test can compare the whole order in which requests, starts, results
// and messages were applied.
struct doc_app
{
    document_cache documents;
    audio_cache audio;
    messenger messages;
    std::vector<std::string> log;
};

using doc_app_deps = store::deps<osr::util::workers&>;
using doc_app_effect = store::effect<doc_app_action, doc_app_deps>;

// Routes an action to the part it belongs to, chosen at compile time from the variant's
// alternative. Each branch logs first, then moves that part into its update, puts the returned
// value back and passes the effect on. An effect's follow-up actions come back through this same
// function, so they land in the log too.
std::pair<doc_app, doc_app_effect> update_app(doc_app app, doc_app_action action)
{
    return std::visit(
        [&](auto&& a) -> std::pair<doc_app, doc_app_effect> {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, document_cache_action>) {
                // The line is built before the action is moved into update below; described
                // afterwards, the action could have lost its path or document.
                app.log.push_back(describe(a));
                auto [next, effect] = update(std::move(app.documents), std::move(a));
                app.documents = std::move(next);
                return {std::move(app), std::move(effect)};
            } else if constexpr (std::is_same_v<T, audio_cache_action>) {
                // The "audio " prefix keeps these lines apart from those of the document cache, so
                // a search for "load ok" or "save" at the start of a line does not meet them.
                app.log.push_back("audio " + osr::test::describe(a));
                auto [next, effect] = update(std::move(app.audio), std::move(a));
                app.audio = std::move(next);
                return {std::move(app), std::move(effect)};
            } else {
                app.log.push_back(osr::test::describe(a));
                auto [next, effect] = update(std::move(app.messages), std::move(a));
                app.messages = std::move(next);
                return {std::move(app), std::move(effect)};
            }
        },
        std::move(action));
}

using doc_app_store = store::store<doc_app_action, doc_app, doc_app_deps>;

// Builds an empty application around the given workers. The workers are held by reference, so the
// caller has to keep them alive longer than the store; the callers here declare them before it.
doc_app_store make_store(osr::util::workers& workers)
{
    // std::ref is what makes the dependency a reference to the caller's pool instead of a copy of
    // it.
    return doc_app_store{doc_app{}, update_app, store::with_manual_event_loop{},
                         store::make_deps(std::ref(workers))};
}

// Returns the bytes of a zip archive holding the given name and content pairs. The archive is
// built at a path and read back, because the tests need it as plain bytes, to damage them, write
// them elsewhere or hand them over as bundle content. Names are added as given, which lets a test
// include one such as "../../x.wav".
std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& entries)
{
    osr::test::temp_dir dir;
    const auto path = (dir / "b.zip").string();
    auto archive = osr::util::zip_archive::open(path, ZIP_CREATE | ZIP_TRUNCATE);
    for (const auto& [name, bytes] : entries)
        archive.add_bytes(name, bytes);
    // libzip writes the archive out when it is closed, so the close has to come before the bytes
    // are read.
    archive.close();
    return osr::test::read_bytes(path);
}

// --- loads and saves through a store with a real pool -----------------------

class document_effects : public osr::test::temp_dir_test
{
protected:
    // Declared before the store: members are built in this order and destroyed in reverse, so the
    // pool exists when make_store takes its reference and is still there while the store is torn
    // down.
    osr::util::thread_pool_workers pool{2};
    doc_app_store store = make_store(pool);

    // Waits for the pool's work and returns the resulting model. Tests read their expectations
    // through this, since before the join a load or save may still be under way.
    const doc_app& settle()
    {
        pool.join();
        return store.get();
    }

    // Dispatches `a`; the flag is raised when the dispatch's future completes.
    std::shared_ptr<std::atomic<bool>> dispatch(doc_app_action a)
    {
        // Shared with the completion callback, so the flag stays valid whether or not the test
        // keeps the returned pointer; atomic because the completion may come from a pool thread
        // while the test thread reads it.
        auto done = std::make_shared<std::atomic<bool>>(false);
        store.dispatch(std::move(a)).then([done] { *done = true; });
        return done;
    }
};

// The working directory for the scope's life.
class working_directory
{
public:
    // The old directory is read in the initializer, before the body changes it. The working
    // directory belongs to the whole process, so it must be put back for the tests that follow.
    explicit working_directory(const fs::path& p) : old_{fs::current_path()}
    {
        fs::current_path(p);
    }
    ~working_directory() { fs::current_path(old_); }
    // A copy would restore the old directory a second time, possibly after another scope had set
    // its own.
    working_directory(const working_directory&) = delete;
    working_directory& operator=(const working_directory&) = delete;

private:
    fs::path old_;
};

// Requests a relative path and expects the cache entry and the messages to use the absolute one.
// The first log line still shows the path as asked for, because it describes the action itself.
TEST_F(document_effects, a_missing_file_ends_in_a_notice_under_the_absolute_path)
{
    osr::test::log_capture log;
    const working_directory cwd{tmp.path()};
    // Taken from current_path after the change, not from tmp.path(): the system may report the
    // directory with links resolved, and the expected text has to match that spelling.
    const auto absolute = (fs::current_path() / "missing.osr").string();
    auto done = dispatch(document_cache_action{load_document_action{"missing.osr", {}}});
    const auto& app = settle();
    EXPECT_EQ(app.log,
              (std::vector<std::string>{
                  "load missing.osr",
                  "message 1 load::" + absolute + " 0 Loading document: " + absolute,
                  "load start " + absolute,
                  "load error " + absolute,
                  "message 0 load::" + absolute + " 0 Could not load document: " + absolute,
              }));
    // The entry is looked up by the absolute path, the key the load was started under, and not by
    // "missing.osr".
    const auto* error = entry<document_data_load_error>(app.documents, absolute);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->error.find("cannot open document"), std::string::npos) << error->error;
    // One message is left although two were shown: both carry the key "load::" plus the path, and
    // the notice took the place of the loading message.
    ASSERT_EQ(app.messages.messages.size(), 1u);
    EXPECT_EQ(app.messages.messages[0].kind, message_notice);
    // An entry that holds an error counts neither as work in progress nor as a loaded document.
    EXPECT_FALSE(is_working(app.documents));
    EXPECT_FALSE(document_cache_loaded(app.documents));
    // The log names the path as requested.
    EXPECT_TRUE(log.contains("error error while loading file (missing.osr): "));
    EXPECT_TRUE(*done);
}

// The document is first written with save_document directly, so the log holds only the load. The
// audio file it names does not exist, which does not matter here: the load brings in the document
// and sends no audio action.
TEST_F(document_effects, a_load_dismisses_its_message_and_caches_the_document)
{
    osr::test::log_capture log;
    const auto path = (tmp / "song.osr").string();
    (void)save_document(path, doc_with_audio({{1, (tmp / "a.wav").string()}}), {},
                        document_location_none{});
    auto done = dispatch(document_cache_action{load_document_action{path, {}}});
    const auto& app = settle();
    EXPECT_EQ(app.log, (std::vector<std::string>{
                           "load " + path,
                           "message 1 load::" + path + " 0 Loading document: " + path,
                           "load start " + path,
                           "load ok " + path,
                           "dismiss load::" + path,
                       }));
    const auto* doc = entry<document_t>(app.documents, path);
    ASSERT_NE(doc, nullptr);
    // The link comes back as the full path it was saved with, though the document and the audio
    // file share a folder.
    EXPECT_EQ(doc->arrangement.audio_files.at(aid(1)), (tmp / "a.wav").string());
    EXPECT_TRUE(app.messages.messages.empty());
    EXPECT_TRUE(document_cache_loaded(app.documents));
    EXPECT_TRUE(log.contains("info success loading file (" + path +
                             ") with 0 tracks, 0 sections and 0 forms"));
    EXPECT_TRUE(*done);
}

// Runs a save through the store and checks both ends of it: the cache holds the document under the
// path, and the file on disk reads back with the same audio links.
TEST_F(document_effects, a_save_writes_the_file_and_dismisses_its_message)
{
    osr::test::log_capture log;
    const auto path = (tmp / "out.osr").string();
    const auto doc = doc_with_audio({{1, (tmp / "a.wav").string()}});
    auto done = dispatch(document_cache_action{save_document_action{path, doc, {}}});
    const auto& app = settle();
    EXPECT_EQ(app.log, (std::vector<std::string>{
                           "save " + path,
                           "message 1 save::" + path + " 0 Saving document: " + path,
                           "save start " + path,
                           "save ok " + path,
                           "dismiss save::" + path,
                       }));
    ASSERT_NE(entry<document_t>(app.documents, path), nullptr);
    EXPECT_TRUE(app.messages.messages.empty());
    EXPECT_TRUE(log.contains("info success saving file: " + path));
    // Read straight from disk, past the cache, so a save that only updated the model would not
    // pass.
    EXPECT_EQ(load_document(path, {}).arrangement.audio_files, doc.arrangement.audio_files);
    EXPECT_TRUE(*done);
}

// The target's parent is a regular file, so nothing can be created below it. What matters most is
// that the error entry still carries the document: a failed save must not cost the user the
// content.
TEST_F(document_effects, a_failed_save_keeps_the_document_and_the_notice)
{
    osr::test::log_capture log;
    osr::test::write_bytes(tmp / "file", "not a folder");
    const auto path = (tmp / "file" / "out.osr").string();
    const auto doc = doc_with_audio({{1, "/a.wav"}});
    dispatch(document_cache_action{save_document_action{path, doc, {}}});
    const auto& app = settle();
    EXPECT_EQ(app.log, (std::vector<std::string>{
                           "save " + path,
                           "message 1 save::" + path + " 0 Saving document: " + path,
                           "save start " + path,
                           "save error " + path,
                           "message 0 save::" + path + " 0 Could not save document: " + path,
                       }));
    const auto* error = entry<document_data_save_error>(app.documents, path);
    ASSERT_NE(error, nullptr);
    // The whole document is compared, so an error entry with only the path or a stripped document
    // would fail.
    EXPECT_EQ(error->document, doc);
    EXPECT_FALSE(error->error.empty());
    EXPECT_EQ(app.messages.messages.size(), 1u);
    EXPECT_TRUE(log.contains("error error while saving file (" + path + "): "));
}

// The notice keeps its one-line text; its second line says why, with the
// file, and for a document of a later format both versions.
TEST_F(document_effects, a_failed_load_or_save_tells_the_reason_with_the_file)
{
    // An empty document's text is the raw material for several rows: wrapped in a zip, with that
    // zip's checksum damaged, and with its version raised.
    const auto text = save_document_content(document_t{});
    const auto bundle = zip_bytes({{"arrangement.osrmelvador", text}});
    // A central directory whose checksum does not match the entry's bytes.
    auto bad_crc = bundle;
    // "PK\x01\x02" is the signature that opens a central directory record in the zip format.
    const auto central = bad_crc.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    // In a central directory record the CRC-32 starts 16 bytes after the signature's first byte.
    // An xor with a value other than zero is certain to change the byte, whatever the checksum
    // was, while the archive's structure stays readable.
    bad_crc[central + 16] = static_cast<char>(bad_crc[central + 16] ^ 0x5a);
    auto newer = text;
    const auto version = newer.find("10.0.0");
    ASSERT_NE(version, std::string::npos);
    // Both versions are six characters long, so the replacement leaves the length and the rest of
    // the text as they were.
    newer.replace(version, 6, "11.2.0");

    const std::string track = "0000000a-0000-0000-0000-000000000001";
    // Two tracks share one id. The text is valid JSON of the current version, so the load gets
    // past parsing and the version check and fails on the ids.
    const std::string repeated_track =
        R"({"version": "10.0.0", "arrangement": {"tracks": [{"id": ")" + track + R"("}, {"id": ")" +
        track + R"("}]}})";

    const auto at = [&](const char* name) { return (tmp / name).string(); };
    struct row
    {
        std::string path;
        std::string bytes; // none written when empty
        std::string reason;
    };
    // Each row is a file, its content and the exact second line expected. Most reasons start with
    // the file's path; the row for a newer format has the path as the subject of its sentence, and
    // the one for a missing file has it in the middle.
    const row rows[] = {
        {at("broken.osrmelvador"), "PK\x03\x04 and nothing of a zip",
         at("broken.osrmelvador") + ": Not a zip archive"},
        {at("crc.osrmelvador"), bad_crc, at("crc.osrmelvador") + ": CRC error"},
        {at("newer.osrmelvador"), newer,
         at("newer.osrmelvador") +
             " uses format version 11.2.0; the newest this library reads is 10.0.0"},
        // The reader's own text names the file already.
        {at("missing.osrmelvador"), "",
         "cannot open document " + at("missing.osrmelvador") + ": No such file or directory"},
        {at("twice.osrmelvador"), repeated_track,
         at("twice.osrmelvador") + ": duplicate ids? the track id " + track +
             " appears more than once"},
        {at("number.osrmelvador"), R"({"version": 10})",
         at("number.osrmelvador") +
             R"(: invalid document version: "version" must be a text such as "10.0.0", not the number 10)"},
        {at("unversioned.osrmelvador"), R"({"arrangement": {}})",
         at("unversioned.osrmelvador") +
             R"(: invalid document version: the document has no "version", a text such as "10.0.0")"},
    };
    // The one message a request leaves, in a store of its own.
    const auto notice_of = [](document_cache_action request) {
        // A fresh pool and store for each request, so a message from an earlier row cannot be
        // taken for this one's.
        osr::util::thread_pool_workers workers{1};
        auto s = make_store(workers);
        s.dispatch(std::move(request));
        workers.join();
        // A copy, since the returned message has to outlive the local store.
        const auto messages = s.get().messages.messages;
        // With no message or several, an empty one is returned. Its text then fails the caller's
        // comparison, and nothing is indexed out of range.
        return messages.size() == 1 ? messages[0] : message{};
    };
    for (const auto& r : rows) {
        // The row for the missing file has no bytes, and writing an empty file for it would turn
        // it into a different failure.
        if (!r.bytes.empty())
            osr::test::write_bytes(r.path, r.bytes);
        const auto m = notice_of(load_document_action{r.path, {}});
        EXPECT_EQ(m.text, "Could not load document: " + r.path);
        EXPECT_EQ(m.secondary_text, r.reason);
    }

    // The folder "gone" is never made, so the save is refused because audio paths cannot be made
    // relative to a folder that does not exist.
    const auto into_missing = at("gone/song.osrmelvador");
    const auto m = notice_of(save_document_action{into_missing, document_t{}, {}});
    EXPECT_EQ(m.text, "Could not save document: " + into_missing);
    EXPECT_EQ(m.secondary_text, into_missing + ": can only relativize to directory: the folder " +
                                    at("gone") + " does not exist");

    // Paths that name no file are named as they were given.
    const working_directory here{tmp.path()};
    // Joining with an empty name leaves a trailing separator, which is how "." appears once it has
    // been made absolute.
    const auto folder = (tmp / "").string();
    const struct
    {
        // The path as requested, then as the notice shows it. For "." that is the absolute folder;
        // an empty path is shown as a pair of quotes, so the notice does not end in nothing.
        std::string path;
        std::string shown;
        std::string reason;
    } no_file[] = {
        {".", folder, "cannot save a document as " + folder + ": it names a folder, not a file"},
        {"", "\"\"", "no file named: the path is empty"},
    };
    // A take held only in the cache is not written beside a refused path.
    const auto take = (tmp / "lost.wav").string();
    recorded_takes takes;
    // A two-frame stereo take linked to a file that is not on disk: the samples exist in the cache
    // alone, so a save would have to write them out.
    takes = takes.set(aid(1),
                      {take, osr::audio::stereo_buffer{{{0.1f, 0.2f}, 44100}, {{0.3f, 0.4f}, 44100}}});
    for (const auto& r : no_file) {
        const auto saved =
            notice_of(save_document_action{r.path, doc_with_audio({{1, take}}), {}, takes});
        // The path is added in brackets because one of the rows has an empty path, which would
        // otherwise leave no trace in the failure output.
        EXPECT_EQ(saved.text, "Could not save document: " + r.shown) << "[" << r.path << "]";
        EXPECT_EQ(saved.secondary_text, r.reason) << "[" << r.path << "]";
        // The "recordings" folder would be the sign that the take had been written before the path
        // was refused.
        EXPECT_FALSE(fs::exists(tmp / "recordings")) << "[" << r.path << "]";
    }
}

// Every file below `root` with its size ("d" for a folder, "p" for a pipe,
// "l" for a link), in order: what a save left.
std::string listing(const fs::path& root)
{
    // Lines are collected first and joined after sorting. A folder "a" holding a three-byte
    // "b.wav" gives "a d" and "a/b.wav 3".
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // symlink_status describes the link itself; status would follow it, and a link to a folder
        // would be listed as a folder.
        const auto status = it->symlink_status();
        const auto name = it->path().lexically_relative(root).string();
        if (fs::is_symlink(status)) {
            out.push_back(name + " l");
            // The link is recorded but not entered, so its target's files are not listed twice.
            it.disable_recursion_pending();
        } else if (fs::is_directory(status))
            out.push_back(name + " d");
        else if (fs::is_fifo(status))
            out.push_back(name + " p");
        else
            out.push_back(name + " " + std::to_string(fs::file_size(it->path())));
    }
    // Directory iteration has no fixed order, and two listings of the same disk must compare
    // equal.
    std::sort(out.begin(), out.end());
    std::string text;
    for (const auto& line : out)
        text += line + "\n";
    return text;
}

// One refused or failed save of a document that names a take held only in
// the cache (its file the empty reservation), a recording in the temporary
// folder and the audio of a bundle: it tells why, naming the file, and leaves
// the disk as it found it. Returns what went otherwise.
std::string refused_save_leaves_the_disk_as_it_was(const fs::path& root, const std::string& path,
                                                   const std::string& reason,
                                                   std::size_t take_frames = 64,
                                                   const std::function<void()>& fill = {})
{
    // This folder stands for the temporary recordings; it is also passed along in the save action
    // below. It lies under root, so the listing covers it and a save that moved or removed a
    // temporary file would show.
    const fs::path temporary = root / "tmp" / "recordings";
    fs::create_directories(temporary);
    const auto take = (temporary / "take.wav").string();
    // Empty on purpose: the samples for this path are only in the takes handed to the save.
    osr::test::write_bytes(take, "");
    const auto recording = (temporary / "rec.wav").string();
    osr::test::write_audio_file(recording, osr::test::make_sine(440, 0.01));
    const auto bundle = (root / "song.osrmelvador").string();
    // Calls that share a root reuse the bundle of the first one. One row saves to this very path,
    // so the file must be there before the save begins.
    if (!fs::exists(bundle))
        osr::test::write_bytes(bundle, zip_bytes({{"bass.wav", "RIFF"}}));
    // The three links cover the three ways audio reaches a plain save: id 1 from the cache, id 2
    // by copying a temporary file, id 3 from the entry "bass.wav" inside a bundle.
    const auto doc =
        doc_with_audio({{1, take}, {2, recording}, {3, "bundle:" + bundle + ":bass.wav"}});
    // The number of frames sets how much room the take needs, which lets a caller make it too big
    // for the disk.
    const std::vector<float> samples(take_frames, 0.25f);
    const osr::persist::array<float> channel(samples.begin(), samples.end());
    recorded_takes takes;
    takes =
        takes.set(aid(1), {take, osr::audio::stereo_buffer{{channel, 48000}, {channel, 48000}}});
    // Runs after the files above are in place and before the first listing. Any earlier and the
    // setup itself could run out of space; any later and the filler would count as something the
    // save left.
    if (fill)
        fill();

    const auto before = listing(root);
    osr::util::thread_pool_workers workers{1};
    auto s = make_store(workers);
    s.dispatch(document_cache_action{save_document_action{path, doc, {temporary.string()}, takes}});
    workers.join();
    const auto& app = s.get();
    // Problems are gathered as text, and an empty string means that everything held. That way the
    // same check can run inside run_in_mount_namespace, whose callback hands back a string, as
    // well as directly in the test.
    std::string wrong;
    const auto& messages = app.messages.messages;
    if (messages.size() != 1 || messages[0].text != "Could not save document: " + path)
        wrong += "the notice is not \"Could not save document: " + path + "\"; ";
    else if (messages[0].secondary_text.find(reason) == std::string::npos)
        wrong += "the reason is \"" + messages[0].secondary_text + "\"; ";
    if (!entry<document_data_save_error>(app.documents, path))
        wrong += "the save did not end in its error; ";
    // Both listings go into the report, so a file left behind or lost can be read off the failure.
    if (const auto after = listing(root); after != before)
        wrong += "the disk held\n" + before + "and holds\n" + after;
    return wrong;
}

// A failed or refused save leaves nothing it made: no take written beside
// the document, no copied recording, no "recordings" folder; a missing folder
// is refused with a take as without one.
TEST_F(document_effects, a_refused_or_failed_save_leaves_the_disk_as_it_was)
{
    const auto at = [&](const std::string& name) { return (tmp / name).string(); };
    // A real folder, a link to it and a named pipe: each exists at its path, yet none is a file a
    // document could be saved as.
    fs::create_directories(tmp / "folder");
    fs::create_directory_symlink(tmp / "folder", tmp / "link");
    // A save that opened the pipe for writing would block, since nothing reads from it; the
    // refusal has to come from looking at the path first.
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
    const struct
    {
        std::string path;
        std::string reason;
    } rows[] = {
        {at("folder") + "/",
         "cannot save a document as " + at("folder") + "/: it names a folder, not a file"},
        {at("folder"),
         "cannot save a document as " + at("folder") + ": it names a folder, not a file"},
        {at("link"),
         "cannot save a document as " + at("link") + ": it names a link to a folder, not a file"},
        {at("pipe"),
         "cannot save a document as " + at("pipe") + ": it names a named pipe, not a file"},
        {at("gone/song.osrmelvador"), at("gone/song.osrmelvador") +
                                          ": can only relativize to directory: the folder " +
                                          at("gone") + " does not exist"},
        {at("song.osrmelvador"), "cannot save a document as " + at("song.osrmelvador") +
                                     ": the file is the bundle that holds the document's audio "
                                     "(bass.wav), which a plain save would lose"},
        {at(std::string(300, 'n') + ".osrmelvador"), "File name too long"},
    };
    // The rows share one root, so each also starts from the disk the previous row left, which
    // should differ only by the setup's own files.
    for (const auto& r : rows)
        EXPECT_EQ(refused_save_leaves_the_disk_as_it_was(tmp.path(), r.path, r.reason), "")
            << r.path;

    // A disk that fills up while the take is written, while the recording is
    // copied, or while the document is written: the partial files go, and
    // the folder made for them.
    const struct
    {
        const char* what;
        std::size_t take_frames;
        // Decides how far the save gets. Four 4 KiB pages are 16,384 bytes, too few for 60,000
        // frames, so the take fails. With 64 frames, one page goes to the take and the recording's
        // copy fails; a second page lets the copy finish and leaves nothing for the document.
        int free_pages;
        std::string reason;
    } full[] = {
        {"the take", 60'000, 4, "could not write the recording"},
        {"the recording", 64, 1, "failed to copy"},
        {"the document", 64, 2, "No space left on device"},
    };
    for (const auto& f : full) {
        // Each case gets its own mount point, so no filler or partial file carries over to the
        // next.
        osr::test::temp_dir outer;
        const auto disk = outer.path() / "disk";
        fs::create_directories(disk);
        auto report = osr::test::run_in_mount_namespace([&]() -> std::string {
            // The small disk is mounted within the namespace, out of sight of the rest of the
            // system. Its 256 KiB can be filled quickly and without touching the real temporary
            // folder.
            osr::test::mount_tmpfs(disk, 256 * 1024);
            return refused_save_leaves_the_disk_as_it_was(disk, (disk / "new.osrmelvador").string(),
                                                          f.reason, f.take_frames,
                                                          [&] { osr::test::fill_disk_but(disk, f.free_pages); });
        });
        // Where the system does not allow such a namespace, the remaining cases are skipped; the
        // skip leaves the test at once, after the refused paths above have been checked.
        if (report.refused)
            GTEST_SKIP() << report.text;
        EXPECT_EQ(report.text, "") << f.what;
    }
}

TEST_F(document_effects, a_save_on_a_full_device_fails)
{
    const auto doc = doc_with_audio({{1, "/a.wav"}});
    // On Linux every write to /dev/full fails with "no space left", so this reaches a failing
    // write without preparing a disk. Unlike a folder or a pipe, the device is not expected to be
    // refused by kind; only the error entry is checked.
    dispatch(document_cache_action{save_document_action{"/dev/full", doc, {}}});
    const auto& app = settle();
    EXPECT_NE(entry<document_data_save_error>(app.documents, "/dev/full"), nullptr);
}

// An empty path never gets as far as a start: the log holds the request and the notice alone, and
// no entry appears under an empty key.
TEST_F(document_effects, an_empty_path_is_told_without_touching_the_cache)
{
    dispatch(document_cache_action{load_document_action{"", {}}});
    const auto& app = settle();
    EXPECT_EQ(app.log, (std::vector<std::string>{
                           "load ", "message 0 load:: 0 Could not load document: \"\""}));
    EXPECT_TRUE(app.documents.documents.empty());
}

// The gate holds each job until it is released, which fixes the moment at which the first save is
// still running. The save of b waits behind a, then c takes its place, so only a and c are
// written.
TEST_F(document_effects, saves_asked_for_while_busy_run_afterwards_the_newest_only)
{
    osr::test::gated_workers gate{pool};
    auto gated = make_store(gate);
    const auto path = (tmp / "out.osr").string();
    const auto a = doc_with_audio({{1, "/a.wav"}});
    const auto b = doc_with_audio({{2, "/b.wav"}});
    const auto c = doc_with_audio({{3, "/c.wav"}});
    std::vector<std::shared_ptr<std::atomic<bool>>> ended;
    for (const auto* d : {&a, &b, &c}) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        gated.dispatch(document_cache_action{save_document_action{path, *d, {}}}).then([done] {
            *done = true;
        });
        ended.push_back(done);
    }
    // Three saves were asked for, but one job reached the workers; the others wait in the model.
    ASSERT_EQ(gate.held(), 1u);
    // No future completes before the save it asked for has ended.
    for (const auto& done : ended)
        EXPECT_FALSE(*done);
    gate.release(0);
    // Ending the first save submitted the next job. The count includes jobs already released, so
    // it is two here, and the new one has index 1.
    ASSERT_EQ(gate.held(), 2u);
    // The file holds a at this point, which shows that the running save kept its own document and
    // did not pick up a newer one.
    EXPECT_EQ(load_document(path, {}).arrangement.audio_files, a.arrangement.audio_files);
    EXPECT_TRUE(*ended[0]);
    // The newest save to the file stands for the one it replaced: both wait.
    EXPECT_FALSE(*ended[1]);
    EXPECT_FALSE(*ended[2]);
    gate.release(1);
    EXPECT_EQ(load_document(path, {}).arrangement.audio_files, c.arrangement.audio_files);
    EXPECT_TRUE(*ended[1]);
    EXPECT_TRUE(*ended[2]);
    const auto& app = gated.get();
    EXPECT_EQ(app.log, (std::vector<std::string>{
                           "save " + path,
                           "message 1 save::" + path + " 0 Saving document: " + path,
                           "save start " + path,
                           "save " + path,
                           "save " + path,
                           "save ok " + path,
                           "message 1 save::" + path + " 0 Saving document: " + path,
                           "save start " + path,
                           "dismiss save::" + path,
                           "save ok " + path,
                           "dismiss save::" + path,
                       }));
    // The cache ends with the document that was written last, in step with the file.
    EXPECT_EQ(*entry<document_t>(app.documents, path), c);
    EXPECT_FALSE(app.documents.queued_save);
}

// A save queued for one file and replaced by a save to another before it
// could start has not been written: it fails, saying why, and its future
// completes with that.
TEST_F(document_effects, a_queued_save_replaced_by_one_to_another_file_fails_and_ends)
{
    // The first save is held at the gate, the second is queued, and the third pushes the second
    // out of the single waiting place.
    osr::test::gated_workers gate{pool};
    auto gated = make_store(gate);
    const auto first = (tmp / "first.osr").string();
    const auto second = (tmp / "second.osr").string();
    const auto third = (tmp / "third.osr").string();
    const auto d = doc_with_audio({{1, "/a.wav"}});
    std::vector<std::shared_ptr<std::atomic<bool>>> ended;
    for (const auto& path : {first, second, third}) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        gated.dispatch(document_cache_action{save_document_action{path, d, {}}}).then([done] {
            *done = true;
        });
        ended.push_back(done);
    }
    // Nothing has been released yet. The second future is done all the same, because its save was
    // given up without needing a worker; the first and third still wait.
    EXPECT_FALSE(*ended[0]);
    EXPECT_TRUE(*ended[1]);
    EXPECT_FALSE(*ended[2]);
    const auto& app = gated.get();
    // The first save's progress message and the second's notice. The third has none so far, since
    // a message is shown only when a save starts.
    ASSERT_EQ(app.messages.messages.size(), 2u);
    EXPECT_EQ(app.messages.messages[1], (message{message_notice,
                                                 "Could not save document: " + second,
                                                 second + ": another save, to " + third +
                                                     ", was asked for before this one could start",
                                                 "save::" + second,
                                                 0.0f,
                                                 {}}));
    gate.release(0);
    // Job 1 exists only because releasing job 0 let the queued third save start, so the two
    // releases cannot be swapped.
    gate.release(1);
    EXPECT_TRUE(*ended[0]);
    EXPECT_TRUE(*ended[2]);
    EXPECT_TRUE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(fs::exists(third));
}

// Requests dispatched from the store thread queue behind each other, so the
// second is applied before the first one's start action: it must not run.
TEST_F(document_effects, a_second_request_before_the_first_start_does_not_run)
{
    osr::test::gated_workers gate{pool};
    auto gated = make_store(gate);
    const auto a = (tmp / "a.osr").string();
    const auto b = (tmp / "b.osr").string();
    osr::store::context<doc_app_action, doc_app_deps> ctx = gated;
    // Both dispatches happen inside one posted function, so neither request is applied until it
    // returns. The captures by reference are valid because the function has run by the time the
    // gate is checked below.
    ctx.loop().post([&] {
        ctx.dispatch(document_cache_action{load_document_action{a, {}}});
        ctx.dispatch(document_cache_action{load_document_action{b, {}}});
    });
    EXPECT_EQ(gate.held(), 1u);
    // Both requests are applied first, and only then the message and start of a. No message or
    // start follows for b.
    EXPECT_EQ(gated.get().log,
              (std::vector<std::string>{"load " + a, "load " + b,
                                        "message 1 load::" + a + " 0 Loading document: " + a,
                                        "load start " + a}));
    gate.release(0);
    // Still one after the first load ended: the second request was dropped and not kept for later,
    // unlike a save asked for while busy.
    EXPECT_EQ(gate.held(), 1u);
    EXPECT_FALSE(gated.get().documents.documents.count(b));
}

// Loads a document from bytes in memory under the name "song", then its audio from the same bytes.
// A bad audio entry must cost only itself.
TEST_F(document_effects, bundle_content_loads_the_document_then_each_audio_entry)
{
    osr::test::log_capture log;
    osr::test::temp_dir scratch;
    // Mono at 32,000 Hz; the rate is checked again after the load, to show that the samples came
    // from this entry.
    osr::test::write_audio_file(scratch / "x.wav", osr::test::make_sine(440, 0.05, 32000, 1));
    // One good entry, and one whose name climbs out of the bundle: that file
    // alone fails, the document and the other file load.
    const auto doc = doc_with_audio({{1, "audio/x.wav"}, {2, "../../x.wav"}});
    // The entry names in the archive match the links in the document exactly, so the second one is
    // refused for its name and not because it is absent.
    const persist_box content{zip_bytes({{"audio/x.wav", osr::test::read_bytes(scratch / "x.wav")},
                                         {"../../x.wav", "RIFF"},
                                         {bundle_document_entry, save_document_content(doc)}})};
    auto done =
        dispatch(document_cache_action{load_document_from_bundle_content_action{"song", content}});
    EXPECT_TRUE(*done); // complete when the effect returns
    const auto& app = settle();
    const std::vector<std::string> head{"load content song", "load start song", "load ok song"};
    ASSERT_GE(app.log.size(), 3u);
    // Only the first three lines are compared. The audio actions come after them, and their order
    // is not part of what is promised here.
    EXPECT_EQ(std::vector<std::string>(app.log.begin(), app.log.begin() + 3), head);
    ASSERT_NE(entry<document_t>(app.documents, "song"), nullptr);
    ASSERT_NE(find_audio(app.audio, aid(1)), nullptr);
    EXPECT_EQ(find_audio(app.audio, aid(1))->sample_rate(), 32000);
    const auto* bad = std::get_if<audio_data_error>(&app.audio.entries.at(aid(2)).data);
    ASSERT_NE(bad, nullptr);
    // The error is kept with the audio entry of id 2, while id 1 and the document are loaded as
    // usual.
    EXPECT_EQ(bad->text, "unsafe entry name in bundle: ../../x.wav");
    // No document message; one notice for the refused audio entry.
    ASSERT_EQ(app.messages.messages.size(), 1u);
    EXPECT_EQ(app.messages.messages[0].text, "Could not load audio file: ../../x.wav");
    EXPECT_TRUE(log.contains("info load arrangement from song done!"));
}

// Content that is not a zip ends in an error entry and a log line. No message is shown, in
// contrast to a load from a path, which leaves a notice.
TEST_F(document_effects, bundle_content_that_is_no_bundle_is_a_silent_load_error)
{
    osr::test::log_capture log;
    dispatch(document_cache_action{
        load_document_from_bundle_content_action{"song", persist_box{std::string{"junk"}}}});
    const auto& app = settle();
    EXPECT_EQ(app.log, (std::vector<std::string>{"load content song", "load start song",
                                                 "load error song"}));
    EXPECT_TRUE(app.messages.messages.empty());
    EXPECT_TRUE(log.contains("error error while loading song: "));
}

TEST_F(document_effects, bundle_content_twice_replaces_the_document)
{
    const auto one = doc_with_audio({});
    auto two = doc_with_audio({});
    // The tempo is the one field set apart, so it tells which of the two documents is in the
    // cache.
    two.arrangement.bpm = 90;
    // Both loads use the key "song", so the second has to replace the entry and not be turned away
    // because one is already there.
    for (const auto& doc : {one, two})
        dispatch(document_cache_action{load_document_from_bundle_content_action{
            "song",
            persist_box{zip_bytes({{bundle_document_entry, save_document_content(doc)}})}}});
    const auto& app = settle();
    EXPECT_EQ(entry<document_t>(app.documents, "song")->arrangement.bpm, 90);
}

// --- save and collect -------------------------------------------------------

class save_and_collect : public document_effects
{
protected:
    // The document sits in a folder of its own, apart from the sources, so its audio counts as
    // lying elsewhere and has to be collected.
    fs::path doc_path = tmp / "doc" / "song.osr";
    fs::path src = tmp / "src";

    void SetUp() override
    {
        fs::create_directories(src);
        // Only the parent is made. The document's own path stays free, and one test puts a folder
        // there.
        fs::create_directories(doc_path.parent_path());
        // Plain text is enough, since collecting copies bytes and does not decode them.
        osr::test::write_bytes(src / "1.wav", "one");
        osr::test::write_bytes(src / "2.wav", "two");
    }

    // Relinks the cache and returns the effect that collects, then saves.
    void run(const audio_files_map& files)
    {
        // The plan is made first, so the document can be linked to where the copies will be before
        // any file is copied.
        const auto plan = make_audio_collect_plan(files, doc_path.string());
        document_t doc;
        for (const auto& [id, path] : files) {
            const auto* moved = plan.files.find(id);
            // An id the plan does not move keeps its present path.
            doc.arrangement.audio_files =
                doc.arrangement.audio_files.set(id, moved ? moved->second : path);
        }
        auto effect =
            save_after_collect(plan.files, {}, save_document_action{doc_path.string(), doc, {}});
        osr::store::context<doc_app_action, doc_app_deps> ctx = store;
        // The effect is run directly on the store's context, without an action of its own. The
        // flag is copied into the callback and so outlives this call.
        effect(ctx).then([done = ended] { *done = true; });
    }

    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(save_and_collect, the_document_is_saved_after_its_files_are_copied)
{
    run(audio_files_map{}
            .set(aid(1), (src / "1.wav").string())
            .set(aid(2), (src / "2.wav").string()));
    const auto& app = settle();
    // The collect message is dismissed once the copies are done, so its place in the log marks the
    // end of copying.
    const auto dismissed = std::find(app.log.begin(), app.log.end(), "dismiss collect_audio");
    const auto save = std::find(app.log.begin(), app.log.end(), "save " + doc_path.string());
    ASSERT_NE(dismissed, app.log.end());
    // The order is the point: a document saved first would name files that are not there yet. Had
    // no save been logged, its iterator would be the end and this would still hold, so the check
    // for "save ok" below is needed as well.
    EXPECT_LT(dismissed, save);
    EXPECT_NE(std::find(app.log.begin(), app.log.end(), "save ok " + doc_path.string()),
              app.log.end());
    const auto collected = doc_path.parent_path() / "collected";
    EXPECT_EQ(osr::test::read_bytes(collected / "1.wav"), "one");
    // The saved file links to the copy in "collected", not to the source.
    EXPECT_EQ(load_document(doc_path.string(), {}).arrangement.audio_files.at(aid(2)),
              (collected / "2.wav").string());
    EXPECT_TRUE(*ended);
}

TEST_F(save_and_collect, a_failed_save_takes_the_copies_away_again)
{
    // A folder where the document's file should be: the collect succeeds,
    // the save cannot.
    fs::create_directories(doc_path);
    run(audio_files_map{}.set(aid(1), (src / "1.wav").string()));
    const auto& app = settle();
    EXPECT_NE(std::find(app.log.begin(), app.log.end(), "save error " + doc_path.string()),
              app.log.end());
    // The copies were made for a document that was never written, so they go, and the folder made
    // for them goes too.
    EXPECT_FALSE(fs::exists(doc_path.parent_path() / "collected"));
    EXPECT_TRUE(fs::is_directory(doc_path));
    EXPECT_TRUE(*ended);
}

TEST_F(save_and_collect, a_failed_copy_saves_nothing)
{
    // The second file goes away between planning and copying.
    const auto files = audio_files_map{}
                           .set(aid(1), (src / "1.wav").string())
                           .set(aid(2), (src / "2.wav").string());
    // The plan is made while both files exist; a plan made after the removal would not represent
    // files vanishing in between.
    const auto plan = make_audio_collect_plan(files, doc_path.string());
    fs::remove(src / "2.wav");
    // Both sources are removed, so the copying fails whichever file is taken first.
    fs::remove(src / "1.wav");
    auto effect = save_after_collect(plan.files, {},
                                     save_document_action{doc_path.string(), document_t{}, {}});
    osr::store::context<doc_app_action, doc_app_deps> ctx = store;
    effect(ctx).then([done = ended] { *done = true; });
    const auto& app = settle();
    // The future completes after a failure too, so a caller waiting on it is not left hanging.
    EXPECT_TRUE(*ended);
    EXPECT_FALSE(fs::exists(doc_path));
    // Counts the lines that begin with "save", which covers the request as well as its start,
    // success and error: the save must not even have been asked for.
    EXPECT_EQ(std::count_if(app.log.begin(), app.log.end(),
                            [](const std::string& l) { return l.rfind("save", 0) == 0; }),
              0);
    ASSERT_EQ(app.messages.messages.size(), 1u);
    EXPECT_EQ(app.messages.messages[0].text, "Could not collect audio files");
}

} // namespace
