// A document opened from a bundle and saved, as a host does it through the
// editor's store: a plain save over the bundle would turn it into a document
// whose audio is nowhere, so it is refused and the document stays dirty; a
// save and collect writes the audio beside the document first. Whatever the
// save did, the file opens again in a fresh cache with every region's audio.
// Real files, a real bundle of FLAC, a real pool.

#include "osr/format/save_document.hpp"
#include "osr/model/app/app_queries.hpp"
#include "osr/model/documents/bundle_export.hpp"
#include "osr/model/documents/bundle_paths.hpp"
#include "osr/model/documents/document_audio.hpp"
#include "osr/util/archive.hpp"
#include "osr/model/settings/session.hpp"
#include "tests/model/app/app_fixture.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace osr::model;
namespace fs = std::filesystem;

// Every region of the document at `path`, opened in a fresh cache, has its
// audio; the tempo is `bpm`. Returns what went otherwise.
std::string opens_with_all_its_audio(const std::string& path, double bpm)
{
    // A new load from disk, not a look into the running store, whose cache could hide that the
    // file has lost its audio.
    auto [document, cache] = load_document_and_audio(path);
    std::size_t regions = 0;
    for (const auto& section : document.arrangement.sections)
        for (const auto& [track, lane] : section.regions)
            for (const auto& region : lane) {
                ++regions;
                const auto* audio = find_audio(cache, region.audio_id);
                // The length is checked along with the presence, so audio that was cut short or
                // came out empty is reported as well.
                if (!audio || audio->frames().value != 24000)
                    return path + ": the region of " +
                           document.arrangement.audio_files.at(region.audio_id) + " has no audio";
            }
    // Without the count a document that had lost its regions would pass, as the loops above would
    // find nothing to object to.
    if (regions != 2)
        return path + " holds " + std::to_string(regions) + " regions";
    if (document.arrangement.bpm != bpm)
        return path + " has the tempo " + std::to_string(document.arrangement.bpm);
    // Empty means all is well. Compared with "" in an expectation, any other result prints its own
    // reason.
    return {};
}

// Finds the first message of the notice kind and skips the others; null when there is none. The
// pointer leads into the app's own messages, so it is good only as long as they are.
const message* notice(const melvador_app& app)
{
    for (const auto& m : app.messenger.messages)
        if (m.kind == message_notice)
            return &m;
    return nullptr;
}

TEST(save_over_bundle, the_opened_bundle_keeps_its_audio_whichever_save_is_asked_for)
{
    // The two flags span the four cases: collect picks the action to dispatch, elsewhere picks the
    // target. Only the plain save over the bundle has a refusal.
    const struct
    {
        const char* what;
        bool collect;
        bool elsewhere;
        const char* refusal; // empty: saved
    } rows[] = {
        {"a plain save over the bundle", false, false,
         ": the file is the bundle that holds the document's audio (bass.flac, drums.flac), "
         "which a plain save would lose; export a bundle there, or save and collect the audio, "
         "instead"},
        {"a save and collect over the bundle", true, false, ""},
        {"a plain save elsewhere", false, true, ""},
        {"a save and collect elsewhere", true, true, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        osr::test::temp_dir tmp;
        fs::create_directories(tmp.path() / "made");
        const auto bundle = (tmp.path() / "song.osrmelvador").string();
        osr::test::write_two_file_bundle(tmp.path() / "made", bundle, 0.5);
        fs::remove_all(tmp.path() / "made"); // the bundle alone holds the audio now
        // Kept to show later that a refused save, or one to another file, left the bundle as it
        // was, byte for byte.
        const auto bytes = osr::test::read_bytes(bundle);

        osr::test::settling_workers pool;
        auto s = osr::test::make_app_store(
            pool, app_dirs{(tmp.path() / "config").string(), (tmp.path() / "data").string()});
        s->dispatch(load_action{bundle});
        ASSERT_TRUE(pool.settle());
        // The audio must be in the cache before the save is asked for, as the end of the round
        // checks that the save did not drop it from there.
        ASSERT_TRUE(audio_cache_loaded(s->get().audio_cache));
        // Besides making the document dirty, the tempo marks the version: a file at 96 holds the
        // edit, one at the tempo of doc(5) is still the bundle as made.
        s->dispatch(history_action{
            record_action{edit_action{arrangement_action{change_bpm_action{96, {}}}},
                          history_time{std::chrono::system_clock::now() + std::chrono::hours{1}}}});
        // If the edit had not made the document dirty, finding it clean after a save would prove
        // nothing.
        ASSERT_TRUE(is_dirty(s->get()));

        const auto target = row.elsewhere ? (tmp.path() / "other.osrmelvador").string() : bundle;
        if (row.collect)
            s->dispatch(save_and_collect_audio_action{target});
        else
            s->dispatch(save_action{target});
        ASSERT_TRUE(pool.settle());

        const auto& app = s->get();
        const auto* told = notice(app);
        // Looks at the first character: an empty refusal starts with the terminating zero and so
        // means that the save must go through.
        if (*row.refusal) {
            ASSERT_NE(told, nullptr);
            EXPECT_EQ(told->text, "Could not save document: " + bundle);
            EXPECT_EQ(told->secondary_text, "cannot save a document as " + bundle + row.refusal);
            EXPECT_TRUE(is_dirty(app));
            EXPECT_EQ(osr::test::read_bytes(bundle), bytes);
            // The old tempo is expected here, since the refused save must not have brought the
            // edit into the file.
            EXPECT_EQ(opens_with_all_its_audio(bundle, osr::test::doc(5).arrangement.bpm), "");
        } else {
            // The message is put together only when the expectation fails, that is when told is
            // not null, so reading through it here is fine.
            EXPECT_EQ(told, nullptr) << told->secondary_text;
            EXPECT_FALSE(is_dirty(app));
            EXPECT_EQ(opens_with_all_its_audio(target, 96), "");
            // The audio the bundle held is still there for what names it.
            if (row.elsewhere) {
                EXPECT_EQ(osr::test::read_bytes(bundle), bytes);
            }
        }
        // The audio still plays from the cache, saved or not.
        for (const auto& [id, entry] : app.audio_cache.entries)
            EXPECT_NE(find_audio(app.audio_cache, id), nullptr) << entry.path;
    }
}

// --- every save route, for a bundle opened from disk or from its bytes -----

enum class origin {
    disk,        // load_action of the bundle
    bytes_there, // its bytes, known by the bundle's own path
    bytes_only,  // its bytes, known by a path that holds no file
};

const char* origin_name(origin o)
{
    switch (o) {
    case origin::disk:
        return "opened from disk";
    case origin::bytes_there:
        return "opened from its bytes where it lies";
    case origin::bytes_only:
        return "opened from bytes no file holds";
    }
    // Reached only by a value outside the enum; it gives the function a result on every path.
    return "";
}

// A bundle of the two-region song, and the audio every reopening must give.
struct song
{
    fs::path dir;
    std::string bundle;
    // Serves twice: as the content that the bytes origins are opened from, and as the yardstick
    // for a bundle left untouched.
    std::string bytes;
    // Looked up by the same audio ids as the cache under test, so a save has to keep the ids for
    // its audio to be found.
    audio_cache reference;
};

song make_song(const fs::path& dir)
{
    song s{dir, (dir / "song.osrmelvador").string(), {}, {}};
    fs::create_directories(dir / "made");
    osr::test::write_two_file_bundle(dir / "made", s.bundle, 0.5);
    fs::remove_all(dir / "made"); // the bundle alone holds the audio
    s.bytes = osr::test::read_bytes(s.bundle);
    // Loaded before any route runs, so it still holds the right samples after a route has written
    // over the bundle.
    s.reference = load_document_and_audio(s.bundle).second;
    return s;
}

// Every region of `document` plays, from `cache`, the samples the song's
// bundle holds for it. Returns what went otherwise.
std::string plays_the_songs_audio(const document_t& document, const audio_cache& cache,
                                  const song& s)
{
    std::size_t regions = 0;
    for (const auto& section : document.arrangement.sections)
        for (const auto& [track, lane] : section.regions)
            for (const auto& region : lane) {
                ++regions;
                const auto* audio = find_audio(cache, region.audio_id);
                const auto* want = find_audio(s.reference, region.audio_id);
                // Audio missing on either side counts as a failure, so a reference that did not
                // load cannot make the check pass. Both channels are compared by their samples,
                // not just by their length.
                if (!audio || !want || !(audio->left.samples == want->left.samples) ||
                    !(audio->right.samples == want->right.samples))
                    return "the region of " + document.arrangement.audio_files.at(region.audio_id) +
                           " does not play its audio";
            }
    return regions == 2 ? "" : "it holds " + std::to_string(regions) + " regions";
}

// The same for the file at `path`, opened in a fresh cache, with the tempo.
std::string reopens_with_the_songs_audio(const std::string& path, const song& s, double bpm)
{
    // An exception becomes a returned text, so a file that does not open fails one expectation
    // under its path and the remaining combinations still run.
    try {
        auto [document, cache] = load_document_and_audio(path);
        if (document.arrangement.bpm != bpm)
            return path + " has the tempo " + std::to_string(document.arrangement.bpm);
        const auto why = plays_the_songs_audio(document, cache, s);
        return why.empty() ? "" : path + ": " + why;
    } catch (const std::exception& e) {
        return path + " does not open: " + e.what();
    }
}

std::string known_as(const song& s, origin o)
{
    // For bytes_only this gives a path in "elsewhere" where the tests put no file beforehand; the
    // other origins go by the bundle's real path.
    return o == origin::bytes_only ? (s.dir / "elsewhere" / "song.osrmelvador").string() : s.bundle;
}

// Only dispatches the open. The caller has to settle the pool before it looks at the document or
// its audio.
void open_song(osr::test::app_store& store, const song& s, origin o)
{
    if (o == origin::disk)
        store.dispatch(load_action{s.bundle});
    else
        store.dispatch(load_from_bundle_content_action{known_as(s, o),
                                                       osr::persist::box<std::string>{s.bytes}});
}

// Sets the tempo to 96, the value the tests later look for in the written file or the restored
// session. It makes the document dirty, so call it once the open has settled.
void edit_tempo(osr::test::app_store& store)
{
    store.dispatch(history_action{
        record_action{edit_action{arrangement_action{change_bpm_action{96, {}}}},
                      history_time{std::chrono::system_clock::now() + std::chrono::hours{1}}}});
}

// Unlike notice(), this goes through the whole list and keeps the latest match; null when there is
// none.
const message* last_notice(const melvador_app& app)
{
    const message* found = nullptr;
    for (const auto& m : app.messenger.messages)
        if (m.kind == message_notice)
            found = &m;
    return found;
}

// The ways of writing the document out that the tests below go through. The "over" routes aim at
// the path the document is known by, the "elsewhere" and export routes at another file. With
// session_restore the session is saved by one store and brought back by a second one.
enum class route {
    save_over,
    save_elsewhere,
    collect_over,
    collect_elsewhere,
    export_copy,
    export_flac,
    session_restore,
};

const char* route_name(route how)
{
    switch (how) {
    case route::save_over:
        return "a plain save over what it is known by";
    case route::save_elsewhere:
        return "a plain save elsewhere";
    case route::collect_over:
        return "a save and collect over what it is known by";
    case route::collect_elsewhere:
        return "a save and collect elsewhere";
    case route::export_copy:
        return "an export that copies the audio";
    case route::export_flac:
        return "an export to FLAC";
    case route::session_restore:
        return "a session saved, a crash, a restore";
    }
    return "?";
}

TEST(save_over_bundle, every_save_route_keeps_the_audio_wherever_the_bundle_came_from)
{
    // Seven routes for each of three origins make 21 rounds, each with a new directory, song and
    // store, so that no round sees the files of another.
    const route routes[] = {route::save_over,         route::save_elsewhere, route::collect_over,
                            route::collect_elsewhere, route::export_copy,    route::export_flac,
                            route::session_restore};
    for (const auto o : {origin::disk, origin::bytes_there, origin::bytes_only}) {
        for (const route how : routes) {
            SCOPED_TRACE(std::string{origin_name(o)} + ", " + route_name(how));
            osr::test::temp_dir tmp;
            const auto s = make_song(tmp.path());
            // The target "other" and the path of bytes_only both lie in here, so the folder has to
            // exist before a route writes to them.
            fs::create_directories(tmp.path() / "elsewhere");
            const app_dirs dirs{(tmp.path() / "config").string(), (tmp.path() / "data").string()};
            session_params params;
            // A fixed id, because the second store of the session_restore route has to name this
            // session as its last one.
            params.current_session_id = session_id{1, 1};

            osr::test::settling_workers pool;
            auto store = osr::test::make_app_store(pool, dirs, params);
            open_song(*store, s, o);
            ASSERT_TRUE(pool.settle());
            // Makes sure the open itself gave the right audio; otherwise a failure further down
            // could not be put down to the route.
            ASSERT_EQ(
                plays_the_songs_audio(current_document(store->get()), store->get().audio_cache, s),
                "");
            edit_tempo(*store);

            const auto known = known_as(s, o);
            const auto other = (tmp.path() / "elsewhere" / "other.osrmelvador").string();
            std::string written; // the file to reopen; empty: a refusal
            switch (how) {
            case route::save_over:
                // Leaves "written" empty, as this save is refused for all three origins.
                store->dispatch(save_action{known});
                break;
            case route::save_elsewhere:
                store->dispatch(save_action{other});
                // Also set for bytes_only, where this save is refused; the branch for refusals
                // does not read it.
                written = other;
                break;
            case route::collect_over:
                store->dispatch(save_and_collect_audio_action{known});
                written = known;
                break;
            case route::collect_elsewhere:
                store->dispatch(save_and_collect_audio_action{other});
                written = other;
                break;
            case route::export_copy:
                // With no audio settings the export copies the audio files as they are; the next
                // route passes settings and has them encoded.
                store->dispatch(bundle_action{export_action{other, std::nullopt, false, false}});
                written = other;
                break;
            case route::export_flac: {
                osr::audio::settings flac;
                flac.device = ".flac";
                flac.sample_rate = 0;
                store->dispatch(bundle_action{export_action{other, flac, false, false}});
                written = other;
                break;
            }
            case route::session_restore:
                store->dispatch(save_current_session_action{});
                break;
            }
            ASSERT_TRUE(pool.settle());
            const bool only_memory = o == origin::bytes_only;
            if (how == route::session_restore) {
                store.reset(); // the crash: nothing else is saved
                session_params next;
                // The id links the two runs: the second store looks for the work of session 1 and
                // goes by session 2 itself.
                next.last_session_id = params.current_session_id;
                next.current_session_id = session_id{2, 2};
                osr::test::settling_workers pool2;
                auto again = osr::test::make_app_store(pool2, dirs, next);
                again->dispatch(session_action{restore_session_action{}});
                ASSERT_TRUE(pool2.settle());
                ASSERT_TRUE(pool2.settle());
                const auto& app = again->get();
                EXPECT_EQ(app.session.request, restore_request::restored) << app.session.reason;
                // The edited tempo was in no file but the session's, as the bundle was not saved,
                // so 96 shows that the session copy was restored.
                EXPECT_EQ(current_arrangement(app).bpm, 96);
                EXPECT_EQ(plays_the_songs_audio(current_document(app), app.audio_cache, s), "");
                // The checks below read the first store, which is gone by now.
                continue;
            }
            const auto& app = store->get();
            const auto* told = last_notice(app);
            // Four of the 21 rounds are refused. A plain save over the known path is refused for
            // each origin: either the bundle holding the audio is there, or no file holds the
            // audio at all. A plain save elsewhere is refused only for bytes_only; with the other
            // origins the saved document can go on naming the audio in the bundle on disk.
            const bool refused =
                how == route::save_over || (only_memory && how == route::save_elsewhere);
            if (refused) {
                ASSERT_NE(told, nullptr);
                const auto target = how == route::save_over ? known : other;
                EXPECT_EQ(told->text, "Could not save document: " + target);
                // The reasons differ. With only memory holding the audio the text lists the files
                // that are not there; with the bundle in place it suggests an export over it.
                if (only_memory)
                    EXPECT_EQ(told->secondary_text,
                              "cannot save a document as " + target +
                                  ": the audio it names is not there (bass.flac, drums.flac); "
                                  "only memory holds it, which a plain save would lose: save "
                                  "and collect the audio, or export a bundle, instead");
                else
                    EXPECT_NE(told->secondary_text.find("export a bundle there"), std::string::npos)
                        << told->secondary_text;
                EXPECT_TRUE(is_dirty(app));
                // A refused save must not leave a file behind, not even an incomplete one.
                EXPECT_FALSE(fs::exists(other));
            } else {
                EXPECT_EQ(told, nullptr) << told->text << ": " << told->secondary_text;
                EXPECT_EQ(reopens_with_the_songs_audio(written, s, 96), "");
                // An export to another file is not a save of the document, so the edit still
                // counts as unsaved afterwards.
                const bool saved = how != route::export_copy && how != route::export_flac;
                EXPECT_EQ(is_dirty(app), !saved);
            }
            // The user's bundle is never touched by another file's save.
            if (how != route::collect_over || o == origin::bytes_only) {
                // Collecting over the known path writes to the bundle itself, except for
                // bytes_only, whose known path is in "elsewhere"; there the bundle must stay as
                // made too.
                EXPECT_EQ(osr::test::read_bytes(s.bundle), s.bytes);
            }
            // The audio still plays from the cache, saved or not.
            EXPECT_EQ(plays_the_songs_audio(current_document(app), app.audio_cache, s), "");
        }
    }
}

// --- audio moved away while the document is open ---------------------------

// The song as a plain document beside its two audio files.
std::string write_plain_song(const song& s)
{
    const auto dir = s.dir / "plain";
    fs::create_directories(dir);
    auto [document, cache] = load_document_and_audio(s.bundle);
    // The loop goes over this copy because its body replaces the document's own map.
    const auto files = document.arrangement.audio_files;
    for (const auto& [id, path] : files) {
        // The second part of a bundle path is the name inside the archive: "bundle:" + s.bundle +
        // ":bass.flac" gives "bass.flac", which becomes plain/bass.flac under the song's folder.
        const auto file = dir / fs::path{extract_bundle_audio_path(path).second}.filename();
        osr::test::write_bytes(
            file, osr::util::read_from_archive(s.bundle, extract_bundle_audio_path(path).second));
        // The id stays and only the path changes, so the regions, which refer to audio by id, need
        // no change.
        document.arrangement.audio_files = document.arrangement.audio_files.set(id, file.string());
    }
    const auto doc = (dir / "song.osrmelvador").string();
    (void)save_document(doc, document, {}, document_location_none{});
    return doc;
}

TEST(save_over_bundle, audio_removed_while_open_is_saved_from_memory_or_refused_naming_it)
{
    // Leaves out the two routes that write over the opened path. Five routes in two situations
    // make ten rounds.
    const route routes[] = {route::save_elsewhere, route::collect_elsewhere, route::export_copy,
                            route::export_flac, route::session_restore};
    for (const bool whole_bundle : {true, false}) {
        for (const route how : routes) {
            SCOPED_TRACE(std::string{whole_bundle ? "the bundle removed, " : "one file removed, "} +
                         route_name(how));
            osr::test::temp_dir tmp;
            const auto s = make_song(tmp.path());
            const auto opened = whole_bundle ? s.bundle : write_plain_song(s);
            fs::create_directories(tmp.path() / "elsewhere");
            const app_dirs dirs{(tmp.path() / "config").string(), (tmp.path() / "data").string()};
            session_params params;
            params.current_session_id = session_id{1, 1};
            osr::test::settling_workers pool;
            auto store = osr::test::make_app_store(pool, dirs, params);
            store->dispatch(load_action{opened});
            // The audio has to be in memory before its files go, since that is where the routes
            // must take it from. The next test covers a file that was gone before the load.
            ASSERT_TRUE(pool.settle());
            edit_tempo(*store);
            std::string gone;
            if (whole_bundle) {
                // A rename is enough: the document names its audio by the bundle's old path, which
                // no longer leads to a file.
                fs::rename(s.bundle, tmp.path() / "renamed.osrmelvador");
                // The refusal must list exactly the audio that cannot be reached: both entries of
                // the renamed bundle here, but only bass.flac in the other case, where drums.flac
                // still lies beside the document.
                gone = "bundle:" + s.bundle + ":bass.flac, bundle:" + s.bundle + ":drums.flac";
            } else {
                const auto bass = (fs::path{opened}.parent_path() / "bass.flac").string();
                fs::remove(bass);
                gone = bass;
            }

            const auto other = (tmp.path() / "elsewhere" / "other.osrmelvador").string();
            switch (how) {
            case route::save_elsewhere:
                store->dispatch(save_action{other});
                break;
            case route::collect_elsewhere:
                store->dispatch(save_and_collect_audio_action{other});
                break;
            case route::export_copy:
                store->dispatch(bundle_action{export_action{other, std::nullopt, false, false}});
                break;
            case route::export_flac: {
                osr::audio::settings flac;
                flac.device = ".flac";
                flac.sample_rate = 0;
                store->dispatch(bundle_action{export_action{other, flac, false, false}});
                break;
            }
            // Stands for session_restore, the one route in the list without a case of its own.
            default:
                store->dispatch(save_current_session_action{});
                break;
            }
            ASSERT_TRUE(pool.settle());
            if (how == route::session_restore) {
                store.reset();
                session_params next;
                next.last_session_id = params.current_session_id;
                next.current_session_id = session_id{2, 2};
                osr::test::settling_workers pool2;
                auto again = osr::test::make_app_store(pool2, dirs, next);
                again->dispatch(session_action{restore_session_action{}});
                ASSERT_TRUE(pool2.settle());
                const auto& app = again->get();
                EXPECT_EQ(current_arrangement(app).bpm, 96);
                // The first store and its cache are gone and the audio files were moved or
                // removed, so the missing samples can only come from what the session save wrote.
                EXPECT_EQ(plays_the_songs_audio(current_document(app), app.audio_cache, s), "");
                continue;
            }
            const auto& app = store->get();
            const auto* told = last_notice(app);
            // Of these routes only the plain save is refused, because it writes no audio of its
            // own and the new file would name audio that is not there. The others write the audio
            // out from memory.
            if (how == route::save_elsewhere) {
                ASSERT_NE(told, nullptr);
                EXPECT_EQ(told->text, "Could not save document: " + other);
                EXPECT_EQ(told->secondary_text,
                          "cannot save a document as " + other +
                              ": the audio it names is not there (" + gone +
                              "); only memory holds it, which a plain save would lose: save "
                              "and collect the audio, or export a bundle, instead");
                EXPECT_TRUE(is_dirty(app));
                EXPECT_FALSE(fs::exists(other));
            } else {
                EXPECT_EQ(told, nullptr) << told->text << ": " << told->secondary_text;
                EXPECT_EQ(reopens_with_the_songs_audio(other, s, 96), "");
            }
            EXPECT_EQ(plays_the_songs_audio(current_document(app), app.audio_cache, s), "");
        }
    }
}

// An export that leaves audio out says which, and why, on its second line.
TEST(save_over_bundle, an_export_missing_audio_names_it)
{
    osr::test::temp_dir tmp;
    const auto s = make_song(tmp.path());
    osr::test::settling_workers pool;
    auto store = osr::test::make_app_store(pool);
    // Opened with its audio gone before it could decode.
    const auto doc = write_plain_song(s);
    const auto bass = (fs::path{doc}.parent_path() / "bass.flac").string();
    // Removed before the load, so unlike in the test above the cache has no copy of this audio to
    // fall back on.
    fs::remove(bass);
    store->dispatch(load_action{doc});
    ASSERT_TRUE(pool.settle());
    const auto out = (tmp.path() / "out.osrmelvador").string();
    store->dispatch(bundle_action{export_action{out, std::nullopt, false, false}});
    ASSERT_TRUE(pool.settle());
    const auto* told = last_notice(store->get());
    ASSERT_NE(told, nullptr);
    // The headline gives the bare file name, while the second line gives the full path of the
    // missing audio. The export still counts as done, without the bass.
    EXPECT_EQ(told->text, "out.osrmelvador has been exported but some audio samples are missing");
    EXPECT_EQ(told->secondary_text, "missing: " + bass + " (File is not loaded)");
}

// --- a bundle opened from disk, edited and saved in place -------------------

TEST(save_over_bundle, an_export_over_the_opened_bundle_leaves_it_clean)
{
    // Without bytes_only, since this test needs a bundle on disk at the path the document is known
    // by.
    for (const auto o : {origin::disk, origin::bytes_there}) {
        SCOPED_TRACE(origin_name(o));
        osr::test::temp_dir tmp;
        const auto s = make_song(tmp.path());
        osr::test::settling_workers pool;
        auto store = osr::test::make_app_store(
            pool, app_dirs{(tmp.path() / "config").string(), (tmp.path() / "data").string()});
        open_song(*store, s, o);
        ASSERT_TRUE(pool.settle());
        edit_tempo(*store);
        ASSERT_TRUE(is_dirty(store->get()));
        // A plain save over it is refused, as before.
        store->dispatch(save_action{s.bundle});
        ASSERT_TRUE(pool.settle());
        ASSERT_TRUE(is_dirty(store->get()));
        // Clears the notice of the refused save; otherwise last_notice() would still find it after
        // the export.
        store->dispatch(messenger_action{dismiss_all_action{}});

        store->dispatch(bundle_action{export_action{s.bundle, std::nullopt, false, false}});
        ASSERT_TRUE(pool.settle());
        const auto& app = store->get();
        EXPECT_EQ(last_notice(app), nullptr);
        // An export over the file the document is known by counts as a save, whereas the exports
        // to another file in the tests above leave the document dirty.
        EXPECT_FALSE(is_dirty(app));
        EXPECT_EQ(reopens_with_the_songs_audio(s.bundle, s, 96), "");
        // It plays on from the cache, and the new bundle is what it names.
        EXPECT_EQ(plays_the_songs_audio(current_document(app), app.audio_cache, s), "");
        for (const auto& [id, path] : current_arrangement(app).audio_files)
            EXPECT_EQ(extract_bundle_audio_path(path).first, s.bundle);
        // An edit after it makes it dirty again; a second export cleans it.
        store->dispatch(history_action{
            record_action{edit_action{arrangement_action{change_bpm_action{100, {}}}},
                          history_time{std::chrono::system_clock::now() + std::chrono::hours{2}}}});
        EXPECT_TRUE(is_dirty(store->get()));
        store->dispatch(bundle_action{export_action{s.bundle, std::nullopt, false, false}});
        ASSERT_TRUE(pool.settle());
        EXPECT_FALSE(is_dirty(store->get()));
        // The tempo of 100 tells the second export from the first, which left 96 in the same file.
        EXPECT_EQ(reopens_with_the_songs_audio(s.bundle, s, 100), "");
    }
}

} // namespace
