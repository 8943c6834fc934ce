/*
 * Feeds single actions to the document cache's update and inspects the cache and the effect it
 * returns; the effects themselves are not run. A load or save request marks its path as in
 * progress and hands back an effect, and the start, ok and error actions then set the entry to the
 * outcome. Work is limited to one at a time for the whole cache: while it is busy a load is
 * dropped, but a save goes into a single queued slot and starts when the running work ends.
 * Entries are keyed by absolute, normal paths.
 */
#include "osr/model/documents/document_cache.hpp"

#include "tests/model/documents/document_cache_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace osr::model;
namespace fs = std::filesystem;
using osr::test::describe;
using osr::test::doc_with_audio;
using osr::test::entry;

// --- the reducer on its own --------------------------------------------------

TEST(document_cache_reducer, an_empty_cache_is_idle_and_loaded)
{
    const document_cache cache;
    EXPECT_FALSE(is_working(cache));
    EXPECT_TRUE(document_cache_loaded(cache));
    // The effect is only compared with a no-op, so no file has to exist at this path.
    EXPECT_FALSE(update(cache, load_document_action{"/a.osr", {}}).second.is_noop());
}

TEST(document_cache_reducer, progress_actions_set_the_entry_whatever_it_held)
{
    const auto doc = doc_with_audio({{1, "/x.wav"}});
    // The entry an action must leave at "/p", and whether the cache then counts as busy.
    struct row
    {
        document_cache_action action;
        document_data expected;
        bool working;
    };
    const std::vector<row> rows{
        {load_document_start_action{"/p"}, document_data_loading{}, true},
        {load_document_ok_action{"/p", doc}, doc, false},
        {load_document_error_action{"/p", "bad"}, document_data_load_error{"bad"}, false},
        {save_document_start_action{"/p", doc}, document_data_saving{doc}, true},
        {save_document_ok_action{"/p", doc}, doc, false},
        {save_document_error_action{"/p", doc, "full"}, document_data_save_error{"full", doc},
         false},
    };
    for (const auto& r : rows) {
        // Each action meets a default entry, a loading one and a finished document, which makes 6
        // x 3 = 18 runs; the same result in all three shows that the old entry has no say.
        for (const document_data& before :
             {document_data{}, document_data{document_data_loading{}}, document_data{doc}}) {
            document_cache cache;
            cache.documents = cache.documents.set("/p", before);
            // This entry holds a finished document, so is_working and document_cache_loaded depend
            // on "/p" alone. It also shows that other paths are left untouched.
            cache.documents = cache.documents.set("/other", doc);
            auto [next, effect] = update(cache, r.action);
            EXPECT_EQ(next.documents.at("/p"), r.expected) << describe(r.action);
            EXPECT_EQ(next.documents.at("/other"), document_data{doc});
            EXPECT_EQ(is_working(next), r.working);
            // One entry without a document is enough to make the cache not loaded. A failed load
            // or save is therefore neither working nor loaded.
            EXPECT_EQ(document_cache_loaded(next), std::holds_alternative<document_t>(r.expected));
            EXPECT_TRUE(effect.is_noop());
        }
    }
}

TEST(document_cache_reducer, a_progress_action_inserts_an_unknown_path)
{
    // No request came first, so the ok action has to create the entry itself.
    auto [next, effect] = update(document_cache{}, load_document_ok_action{"/new", document_t{}});
    EXPECT_EQ(next.documents.size(), 1u);
    EXPECT_TRUE(document_cache_loaded(next));
}

// Two requests applied before the first one's start action: the first marks
// its entry, so the second finds the cache busy and never runs beside it.
TEST(document_cache_reducer, a_request_marks_its_entry_at_once)
{
    auto [loading, load] = update(document_cache{}, load_document_action{"/a.osr", {}});
    EXPECT_NE(entry<document_data_loading>(loading, "/a.osr"), nullptr);
    EXPECT_TRUE(is_working(loading));
    EXPECT_FALSE(load.is_noop());

    // The path differs from the one being loaded: the limit holds for the whole cache, not for
    // each path.
    auto [again, second] = update(loading, load_document_action{"/b.osr", {}});
    EXPECT_TRUE(second.is_noop());
    EXPECT_EQ(again, loading);

    auto [content, third] = update(loading, load_document_from_bundle_content_action{"c", {}});
    EXPECT_TRUE(third.is_noop());
    EXPECT_EQ(content, loading);

    const auto doc = doc_with_audio({{1, "/x.wav"}});
    // Starts from an idle cache, because a busy one would queue the save instead of marking the
    // entry. The saving entry keeps the document, so it is not lost while the write runs.
    auto [saving, save] = update(document_cache{}, save_document_action{"/a.osr", doc, {}});
    EXPECT_EQ(saving.documents.at("/a.osr"), document_data{document_data_saving{doc}});
    EXPECT_FALSE(save.is_noop());
}

TEST(document_cache_reducer, a_save_while_busy_waits_and_the_newest_wins)
{
    const auto first = doc_with_audio({{1, "/one.wav"}});
    const auto second = doc_with_audio({{2, "/two.wav"}});
    // The load of "/b.osr" is what keeps the cache busy for the rest of the test.
    auto [busy, load] = update(document_cache{}, load_document_action{"/b.osr", {}});

    // The effect of a queued save waits for it; the cache's entries wait too.
    auto [queued, e1] = update(busy, save_document_action{"/a.osr", first, {}});
    EXPECT_FALSE(e1.is_noop());
    EXPECT_EQ(queued.documents, busy.documents);
    // There is one slot, so the second document replaces the first, which is then never saved by
    // the queue.
    auto [newer, e2] = update(queued, save_document_action{"/a.osr", second, {"/rec"}});
    EXPECT_FALSE(e2.is_noop());
    ASSERT_TRUE(newer.queued_save);
    EXPECT_EQ(newer.queued_save->document, second);

    // A load while busy is still dropped, and leaves the queued save alone.
    auto [dropped, e3] = update(newer, load_document_action{"/c.osr", {}});
    EXPECT_TRUE(e3.is_noop());
    EXPECT_EQ(dropped, newer);

    // The end of the load starts the queued save.
    auto [started, e4] = update(newer, load_document_error_action{"/b.osr", "gone"});
    // The load ends in an error and the save starts all the same. The same update empties the slot
    // and marks "/a.osr" as saving, so no other request can slip in between.
    EXPECT_FALSE(e4.is_noop());
    EXPECT_FALSE(started.queued_save);
    EXPECT_EQ(started.documents.at("/a.osr"), document_data{document_data_saving{second}});
}

TEST(document_cache_reducer, relative_request_paths_are_made_absolute_and_normal)
{
    // The expected keys are built from the working directory, so the test may run from any folder.
    const auto cwd = fs::current_path();
    // "rel/../out/a.osr" loses "rel/.." and ends up under "out". The test creates none of these
    // folders.
    for (const auto& [given, key] : {std::pair{"rel/a.osr", cwd / "rel" / "a.osr"},
                                     std::pair{"rel/../out/a.osr", cwd / "out" / "a.osr"},
                                     std::pair{"./a.osr", cwd / "a.osr"}}) {
        auto [cache, effect] = update(document_cache{}, load_document_action{given, {}});
        EXPECT_NE(entry<document_data_loading>(cache, key.string()), nullptr) << given;
        // A single entry means the path as given was not stored beside its absolute form;
        // otherwise one file could have two entries.
        EXPECT_EQ(cache.documents.size(), 1u) << given;
    }
    auto [saving, e] = update(document_cache{}, save_document_action{"rel/../b.osr", {}, {}});
    EXPECT_NE(entry<document_data_saving>(saving, (cwd / "b.osr").string()), nullptr);
}

TEST(document_cache_reducer, an_empty_path_changes_nothing)
{
    auto [cache, effect] = update(document_cache{}, load_document_action{"", {}});
    // An entry here would count as loading and block later requests.
    EXPECT_TRUE(cache.documents.empty());
    EXPECT_FALSE(effect.is_noop()); // it tells the user
}

} // namespace
