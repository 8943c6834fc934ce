// A document opened from a bundle and saved, as a host does it through the
// editor's store: a plain save over the bundle would turn it into a document
// whose audio is nowhere, so it is refused and the document stays dirty; a
// save and collect writes the audio beside the document first. Whatever the
// save did, the file opens again in a fresh cache with every region's audio.
// Real files, a real bundle of FLAC, a real pool.

#include "osr/format/save_document.hpp"
#include "osr/model/app/app_queries.hpp"
#include "osr/model/documents/bundle_export.hpp"
#include "osr/model/documents/document_audio.hpp"
#include "tests/model/app/app_fixture.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace osr::model;
namespace fs = std::filesystem;

// A document of two regions on one track, over two files of its own, and
// the bundle of it at `bundle`, its audio as FLAC.
void write_bundle(const fs::path& folder, const std::string& bundle)
{
    document_t d = osr::test::doc(5);
    audio_cache cache;
    auto& a = d.arrangement;
    auto section = a.sections.at(a.section_order.at(0));
    lane l;
    std::uint64_t n = 0;
    for (const char* name : {"bass.wav", "drums.wav"}) {
        const auto path = (folder / name).string();
        osr::test::write_audio_file(path, osr::test::make_sine(110.0 * double(++n), 0.5, 48000, 2));
        const audio_file_id id{n, 0};
        a.audio_files = a.audio_files.set(id, path);
        a.audio_file_order = a.audio_file_order.push_back(id);
        cache.entries = cache.entries.set(id, {path, load_audio_from_path(path)});
        region r;
        r.id = {n, 9};
        r.audio_id = id;
        r.start_time = 4.0 * double(n - 1);
        r.duration_raw = 0.5;
        l = l.push_back(r);
    }
    section.regions = section.regions.set(a.track_order.at(0), l);
    a.sections = a.sections.insert(section);
    osr::audio::settings flac;
    flac.device = ".flac";
    flac.sample_rate = 0;
    const auto result = export_bundle(bundle, d, flac, false, cache,
                                      osr::util::cancellation_token{}, [](double) {});
    ASSERT_EQ(result.index(), 0u);
}

// Every region of the document at `path`, opened in a fresh cache, has its
// audio; the tempo is `bpm`. Returns what went otherwise.
std::string opens_with_all_its_audio(const std::string& path, double bpm)
{
    auto [document, cache] = load_document_and_audio(path);
    std::size_t regions = 0;
    for (const auto& section : document.arrangement.sections)
        for (const auto& [track, lane] : section.regions)
            for (const auto& region : lane) {
                ++regions;
                const auto* audio = find_audio(cache, region.audio_id);
                if (!audio || audio->frames().value != 24000)
                    return path + ": the region of " +
                           document.arrangement.audio_files.at(region.audio_id) + " has no audio";
            }
    if (regions != 2)
        return path + " holds " + std::to_string(regions) + " regions";
    if (document.arrangement.bpm != bpm)
        return path + " has the tempo " + std::to_string(document.arrangement.bpm);
    return {};
}

const message* notice(const melvador_app& app)
{
    for (const auto& m : app.messenger.messages)
        if (m.kind == message_notice)
            return &m;
    return nullptr;
}

TEST(save_over_bundle, the_opened_bundle_keeps_its_audio_whichever_save_is_asked_for)
{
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
        write_bundle(tmp.path() / "made", bundle);
        fs::remove_all(tmp.path() / "made"); // the bundle alone holds the audio now
        const auto bytes = osr::test::read_bytes(bundle);

        osr::test::settling_workers pool;
        auto s = osr::test::make_app_store(
            pool, app_dirs{(tmp.path() / "config").string(), (tmp.path() / "data").string()});
        s->dispatch(load_action{bundle});
        ASSERT_TRUE(pool.settle());
        ASSERT_TRUE(audio_cache_loaded(s->get().audio_cache));
        s->dispatch(history_action{
            record_action{edit_action{arrangement_action{change_bpm_action{96, {}}}},
                          history_time{std::chrono::system_clock::now() + std::chrono::hours{1}}}});
        ASSERT_TRUE(is_dirty(s->get()));

        const auto target = row.elsewhere ? (tmp.path() / "other.osrmelvador").string() : bundle;
        if (row.collect)
            s->dispatch(save_and_collect_audio_action{target});
        else
            s->dispatch(save_action{target});
        ASSERT_TRUE(pool.settle());

        const auto& app = s->get();
        const auto* told = notice(app);
        if (*row.refusal) {
            ASSERT_NE(told, nullptr);
            EXPECT_EQ(told->text, "Could not save document: " + bundle);
            EXPECT_EQ(told->secondary_text, "cannot save a document as " + bundle + row.refusal);
            EXPECT_TRUE(is_dirty(app));
            EXPECT_EQ(osr::test::read_bytes(bundle), bytes);
            EXPECT_EQ(opens_with_all_its_audio(bundle, osr::test::doc(5).arrangement.bpm), "");
        } else {
            EXPECT_EQ(told, nullptr) << told->secondary_text;
            EXPECT_FALSE(is_dirty(app));
            EXPECT_EQ(opens_with_all_its_audio(target, 96), "");
            // The audio the bundle held is still there for what names it.
            if (row.elsewhere)
                EXPECT_EQ(osr::test::read_bytes(bundle), bytes);
        }
        // The audio still plays from the cache, saved or not.
        for (const auto& [id, entry] : app.audio_cache.entries)
            EXPECT_NE(find_audio(app.audio_cache, id), nullptr) << entry.path;
    }
}

} // namespace
