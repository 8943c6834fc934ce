/*
 * Runs the session reducer as a plain function, without a store, files or threads: a state and an
 * action go in, a new state and an effect come out. The effects are not run, only asked whether
 * they would do anything. Two tables cover single steps, first the basic save and restore cycle,
 * then the sessions held back and restored work that no file holds. The remaining tests chain
 * steps, call the helpers that change a session in place, and pin the order of the action variant.
 */
#include "osr/model/settings/session_reducer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace osr::model {
namespace {

// One step of the reducer. The whole state is compared, so a field that should stay untouched is
// checked as well as the ones that change.
struct reducer_case
{
    const char* name;
    session before;
    session_action action;
    session after;
    // True when the returned effect is not a no-op; which effect it is isn't checked.
    bool has_effect;
};

TEST(session_reducer, table)
{
    // In the session values below, the first four places are busy, restored, data and request, and
    // the seventh is the reason for a refusal.
    const session_data d{"id", "/u/a.osrmelvador", "/d/s/document.osrmelvador"};
    // Differs from d, so a start that wrongly replaced the data of a running restore would show in
    // the comparison.
    const session_data other{"other", "", ""};
    const session idle;
    const session busy{true, false, std::nullopt};
    // What a start makes of asked: busy with the data stored. The step from asked to here returns
    // no effect.
    const session restoring{true, false, d, restore_request::started};
    const session restored{false, true, std::nullopt};
    // Not busy and not restored, so it is the leftover data alone that makes a start change
    // nothing here.
    const session stalled{false, false, d}; // ended before the copy loaded
    // A second restore in this state returns no effect, so one request doesn't run twice.
    const session asked{false, false, std::nullopt, restore_request::asked};
    // A start or a refusal arriving late leaves this state alone, while a new restore turns it
    // into asked.
    const session given_way{false, false, std::nullopt, restore_request::given_way};
    // Asking again goes back to asked and clears the reason.
    const session refused{false, false, std::nullopt, restore_request::refused, {}, {}, "why"};
    // A full restore runs idle, asked (with an effect), restoring with d, then restored with the
    // data gone and busy still set (with an effect), until finish clears busy. Busy drops a second
    // save but not a request to restore, which is noted beside the running save. If finish comes
    // while the data is still there, the copy never loaded: the request becomes refused with a
    // reason, yet restored is set. A refusal during a restore changes only the request and reason;
    // busy and data stay until finish.
    const std::vector<reducer_case> cases{
        {"save while idle", idle, save_session_action{"/u/a", std::nullopt}, busy, true},
        {"save while busy is dropped", busy, save_session_action{}, busy, false},
        {"save after a restore", restored, save_session_action{}, {true, true, std::nullopt}, true},
        {"restore always asks",
         busy,
         restore_session_action{},
         {true, false, std::nullopt, restore_request::asked},
         true},
        {"restore asked while idle", idle, restore_session_action{}, asked, true},
        {"restore asked again after giving way", given_way, restore_session_action{}, asked, true},
        {"restore while asked", asked, restore_session_action{}, asked, false},
        {"restore while restoring", restoring, restore_session_action{}, restoring, false},
        {"restore after a restore", restored, restore_session_action{}, restored, false},
        {"start ends the request", asked, restore_session_start_action{d}, restoring, false},
        {"start after an open gave way", given_way, restore_session_start_action{d}, given_way,
         false},
        {"start while idle", idle, restore_session_start_action{d}, restoring, false},
        {"start while saving", busy, restore_session_start_action{d}, busy, false},
        {"start while restoring", restoring, restore_session_start_action{other}, restoring, false},
        {"start after a restore", restored, restore_session_start_action{d}, restored, false},
        {"start with data left", stalled, restore_session_start_action{other}, stalled, false},
        {"restored with data",
         restoring,
         session_restored_action{},
         {true, true, std::nullopt, restore_request::restored},
         true},
        {"restored without data", busy, session_restored_action{}, busy, false},
        {"restored while idle", idle, session_restored_action{}, idle, false},
        {"finish ends a restore that recorded nothing",
         restoring,
         session_finish_action{},
         {false,
          true,
          std::nullopt,
          restore_request::refused,
          {},
          {},
          "the session's copy did not load"},
         false},
        {"a refusal ends a restore asked for", asked, restore_session_refused_action{"why"},
         refused, false},
        {"a refusal ends a restore under way",
         restoring,
         restore_session_refused_action{"why"},
         {true, false, d, restore_request::refused, {}, {}, "why"},
         false},
        {"a refusal without a text still has a reason",
         asked,
         restore_session_refused_action{},
         {false,
          false,
          std::nullopt,
          restore_request::refused,
          {},
          {},
          "the session was not restored"},
         false},
        {"a refusal after giving way", given_way, restore_session_refused_action{"why"}, given_way,
         false},
        {"a refusal while idle", idle, restore_session_refused_action{"why"}, idle, false},
        {"restore asked again after a refusal", refused, restore_session_action{}, asked, true},
        {"finish after a save keeps the flags",
         {true, true, std::nullopt},
         session_finish_action{},
         restored,
         false},
        {"finish while idle", restored, session_finish_action{}, restored, false},
        {"clean-up", busy, cleanup_session_files_action{}, busy, true},
    };
    for (const auto& c : cases) {
        // Each case starts from its own before, so the order of the table doesn't matter.
        auto [after, effect] = update(c.before, c.action);
        EXPECT_EQ(after, c.after) << c.name;
        EXPECT_EQ(!effect.is_noop(), c.has_effect) << c.name;
    }
}

// The session a restore gave way to, or that a restored session held back,
// stays held back until a restore asked again restores it or the user lets it
// go; the records this session writes name it.
TEST(session_reducer, held_back_sessions)
{
    // In most cases below, {7, 7} is the session held back or being restored, {8, 8} is the one
    // named by its record, and {9, 9} is restored work that was replaced.
    const session_id held{7, 7};
    const session_id next{8, 8};
    const session_id replaced{9, 9};
    // Takes the session by value, so each case changes its own copy and the shared base states
    // stay as they are.
    const auto with = [](session s, auto change) {
        change(s);
        return s;
    };
    const session_data d{"id", "/u/a.osrmelvador", "/d/s/document.osrmelvador"};
    session_data holding = d;
    // The record carries the identifier as text, and the reducer has to turn it back into {8, 8}.
    holding.held_back = osr::util::uuid_to_string(next);
    session_data naming_nothing = d;
    // Not an identifier. The restore still succeeds and simply ends with nothing held back.
    naming_nothing.held_back = "notes";
    const session gave_way = with(session{}, [&](session& s) {
        s.request = restore_request::given_way;
        s.held_back = held;
    });
    const session asked_again = with(gave_way, [](session& s) {
        s.request = restore_request::asked;
        // Marks a request for the session held back. It survives the start and is cleared once the
        // restore takes effect or is refused.
        s.again = true;
    });
    const session restoring = with(session{true, false, d, restore_request::started},
                                   [&](session& s) { s.restoring = held; });
    // The main path: gave_way holds back {7, 7}, a restore sets again, a start carrying {7, 7}
    // stores the data and puts that identifier in restoring, and session_restored_action then
    // holds back {8, 8} from the record. So asking repeatedly walks back through a chain of
    // sessions, one record at a time.
    const std::vector<reducer_case> cases{
        {"a restore asked with a session held back reads that one", gave_way,
         restore_session_action{}, asked_again, true},
        {"and so after a restore took effect",
         with(gave_way,
              [](session& s) {
                  s.restored = true;
                  s.request = restore_request::restored;
              }),
         restore_session_action{}, with(asked_again, [](session& s) { s.restored = true; }), true},
        {"a restore asked while a start waits changes nothing",
         with(session{},
              [&](session& s) {
                  s.request = restore_request::asked;
                  // The start waits here while the request still reads asked. A second restore
                  // must keep it and return no effect.
                  s.waiting = restore_session_start_action{d};
              }),
         restore_session_action{},
         with(session{},
              [&](session& s) {
                  s.request = restore_request::asked;
                  s.waiting = restore_session_start_action{d};
              }),
         false},
        {"a start asked again is taken after a restore ended",
         with(asked_again, [](session& s) { s.restored = true; }),
         restore_session_start_action{d, held},
         with(asked_again,
              [&](session& s) {
                  // With restored set and nothing asked, a start is ignored; here the renewed
                  // request lets it through. The fields again and held_back carry over from
                  // asked_again.
                  s.restored = true;
                  s.busy = true;
                  s.data = d;
                  s.restoring = held;
                  s.request = restore_request::started;
              }),
         false},
        {"restored, a record passes on the session it held back",
         with(restoring, [&](session& s) { s.data = holding; }), session_restored_action{},
         with(session{true, true, std::nullopt, restore_request::restored},
              [&](session& s) {
                  s.restoring = held;
                  // Comes from the text in holding; the identifier being restored stays in
                  // restoring.
                  s.held_back = next;
              }),
         true},
        {"restored, a record naming no session holds nothing back",
         with(restoring, [&](session& s) { s.data = naming_nothing; }), session_restored_action{},
         with(session{true, true, std::nullopt, restore_request::restored},
              [&](session& s) { s.restoring = held; }),
         true},
        {"restored when asked again, the next one is held back",
         with(restoring,
              [&](session& s) {
                  s.again = true;
                  // The session held back is the very one being restored, so once it is open it
                  // must make room for {8, 8}.
                  s.held_back = held;
                  s.data = holding;
              }),
         session_restored_action{},
         with(session{true, true, std::nullopt, restore_request::restored},
              [&](session& s) {
                  s.restoring = held;
                  s.held_back = next;
              }),
         true},
        {"refused after its copy failed, a record passes on what it held back",
         with(restoring, [&](session& s) { s.data = holding; }), session_finish_action{},
         with(session{false,
                      true,
                      std::nullopt,
                      restore_request::refused,
                      {},
                      {},
                      "the session's copy did not load"},
              [&](session& s) {
                  s.held_back = next;
                  // Finish returns no effect, so this flag notes that no record names {8, 8} yet.
                  // The successful restore above returns an effect and leaves the flag clear.
                  s.held_back_unsaved = true;
              }),
         false},
        {"one that gave way stays held back when it ends",
         with(restoring,
              [&](session& s) {
                  s.data = holding;
                  // Having given way, the session being restored is itself still wanted: {7, 7}
                  // stays held back, and the {8, 8} in its record is not taken over.
                  s.request = restore_request::given_way;
                  s.held_back = held;
              }),
         session_finish_action{},
         with(session{false, true, std::nullopt, restore_request::given_way},
              [&](session& s) { s.held_back = held; }),
         false},
        {"a refusal ends a restore asked again; the session stays held back", asked_again,
         restore_session_refused_action{"why"},
         with(gave_way,
              [](session& s) {
                  // Built from gave_way, so again is expected to be cleared while held_back keeps
                  // {7, 7} for another try.
                  s.request = restore_request::refused;
                  s.reason = "why";
              }),
         false},
        {"a save's record names the held-back session",
         with(gave_way, [](session& s) { s.held_back_unsaved = true; }),
         save_session_action{"/u/a", std::nullopt},
         with(gave_way, [](session& s) { s.busy = true; }), true},
        {"the user lets the held-back session go", gave_way, discard_held_back_session_action{},
         with(gave_way,
              [](session& s) {
                  s.held_back = {};
                  // Emptying held_back is also a change that no record holds yet. The next save
                  // clears the flag, as in the case before this one.
                  s.held_back_unsaved = true;
              }),
         false},
        {"letting go with none held back changes nothing", session{},
         discard_held_back_session_action{}, session{}, false},
        // A restored document that no file holds, in `unsaved`.
        {"restored, the work it brought back notes what its session held back",
         with(restoring,
              [&](session& s) {
                  s.data = holding;
                  // The first identifier is the session the work came from, the second the one
                  // that session held back, not known until the record is read.
                  s.unsaved = restored_work{held, {}, 0};
              }),
         session_restored_action{},
         with(session{true, true, std::nullopt, restore_request::restored},
              [&](session& s) {
                  s.restoring = held;
                  s.held_back = next;
                  // The {8, 8} from the record goes to both places, so saving the work later can
                  // fall back to it.
                  s.unsaved = restored_work{held, next, 0};
              }),
         true},
        {"restored over replaced work, that work stays held back",
         with(restoring,
              [&](session& s) {
                  s.data = holding;
                  s.again = true;
                  s.held_back = replaced;
                  // The last value marks the work as replaced. It exists nowhere but in session
                  // {9, 9}, so that one keeps its place and the {8, 8} in the new record doesn't
                  // push it out.
                  s.unsaved = restored_work{replaced, held, 0, true};
              }),
         session_restored_action{},
         with(session{true, true, std::nullopt, restore_request::restored},
              [&](session& s) {
                  s.restoring = held;
                  s.held_back = replaced;
                  s.unsaved = restored_work{replaced, held, 0, true};
              }),
         true},
        {"letting go of replaced work lets its record go too",
         with(session{},
              [&](session& s) {
                  s.held_back = replaced;
                  // Since the work was replaced, held_back names the work itself, and letting go
                  // must clear both. Otherwise a later save of that work could bring {8, 8}'s
                  // predecessor, {7, 7}, back.
                  s.unsaved = restored_work{replaced, held, 0, true};
              }),
         discard_held_back_session_action{},
         with(session{}, [](session& s) { s.held_back_unsaved = true; }), false},
        {"letting go while restored work is open lets go of what it held back",
         with(session{},
              [&](session& s) {
                  s.held_back = held;
                  // Not replaced, so the work is still the open document. It stays followed, and
                  // only the {7, 7} it held back is removed, from both places.
                  s.unsaved = restored_work{replaced, held, 0};
              }),
         discard_held_back_session_action{},
         with(session{},
              [&](session& s) {
                  s.held_back_unsaved = true;
                  s.unsaved = restored_work{replaced, {}, 0};
              }),
         false},
    };
    for (const auto& c : cases) {
        auto [after, effect] = update(c.before, c.action);
        EXPECT_EQ(after, c.after) << c.name;
        EXPECT_EQ(!effect.is_noop(), c.has_effect) << c.name;
    }
}

// A restored document that no file holds is held back once something
// replaces it, and once it is saved it gives way to what its session held
// back.
TEST(session_reducer, restored_work_held_back_until_saved)
{
    const session_id restored{7, 7};
    const session_id earlier{8, 8};
    session open;
    open.held_back = earlier;
    // Session {7, 7} is open with work no file holds, and {8, 8} waits behind it. The helpers
    // below change the session passed to them, so each step works on a copy.
    open.unsaved = restored_work{restored, earlier, 3};

    auto replaced = open;
    hold_back_restored_work(replaced);
    EXPECT_EQ(replaced.held_back, restored);
    EXPECT_TRUE(replaced.held_back_unsaved);
    // The next check reads through the optional, so the test has to stop here if it is empty.
    ASSERT_TRUE(replaced.unsaved);
    EXPECT_TRUE(replaced.unsaved->replaced);
    // Replaced again, it stays held back as it is.
    auto twice = replaced;
    // Cleared by hand, so that a second call setting it again would show.
    twice.held_back_unsaved = false;
    hold_back_restored_work(twice);
    EXPECT_EQ(twice.held_back, restored);
    EXPECT_FALSE(twice.held_back_unsaved);

    auto saved_after = replaced;
    // The work now has a file, so held_back moves from {7, 7} back to {8, 8} and the work is no
    // longer followed.
    restored_work_saved(saved_after);
    EXPECT_EQ(saved_after.held_back, earlier);
    EXPECT_FALSE(saved_after.unsaved);

    auto saved_open = open;
    restored_work_saved(saved_open);
    EXPECT_EQ(saved_open.held_back, earlier);
    // {8, 8} was already the one held back, so the save changes nothing that a record would have
    // to note.
    EXPECT_FALSE(saved_open.held_back_unsaved);
    EXPECT_FALSE(saved_open.unsaved);
    // With none followed, nothing changes.
    session none;
    none.held_back = earlier;
    hold_back_restored_work(none);
    restored_work_saved(none);
    EXPECT_EQ(none.held_back, earlier);
    EXPECT_FALSE(none.held_back_unsaved);
}

TEST(session_reducer, a_save_is_taken_again_after_finish)
{
    auto [s1, e1] = update(session{}, save_session_action{});
    // Starts from s1, which is busy, so this save is dropped rather than queued: after finish it
    // takes a new action to save.
    auto [s2, e2] = update(s1, save_session_action{});
    EXPECT_TRUE(e2.is_noop());
    auto [s3, e3] = update(s2, session_finish_action{});
    auto [s4, e4] = update(s3, save_session_action{});
    EXPECT_TRUE(s4.busy);
    EXPECT_FALSE(e4.is_noop());
}

TEST(session_reducer, alternatives_follow_the_index_order)
{
    // The session fixture counts actions by index, not by type. Inserting or moving an alternative
    // would make those counts refer to another action without a compile error, so the order is
    // fixed here.
    EXPECT_EQ(std::variant_size_v<session_action>, 8u);
    EXPECT_EQ(session_action{restore_session_refused_action{}}.index(), 6u);
    EXPECT_EQ(session_action{discard_held_back_session_action{}}.index(), 7u);
    EXPECT_EQ(session_action{restore_session_start_action{}}.index(), 2u);
    EXPECT_EQ(session_action{session_finish_action{}}.index(), 4u);
    EXPECT_EQ(session_action{cleanup_session_files_action{}}.index(), 5u);
}

} // namespace
} // namespace osr::model
