/*
 * Runs the load and save effects of the account store on real files in a temporary folder, then
 * checks the account, the file and the log. The store has a manual event loop, and the tests read
 * the results directly after dispatch returns. Most tests write a file, call load, which starts a
 * fresh store, and compare the account that comes back. Loading also writes: a missing or rejected
 * file is replaced by an empty one and a good one is rewritten in its plain form, while a pipe or
 * a folder stays as it is. After each test the captured log is searched for secrets.
 */
#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "osr/model/account/subscription.hpp"
#include "osr/model/account/subscription_effects.hpp"
#include "osr/net/http_client_asio.hpp"
#include "osr/store/store.hpp"
#include "tests/model/account/account_fixture.hpp"
#include "tests/support/file_checks.hpp"
#include "tests/support/forked.hpp"
#include "tests/support/number_texts.hpp"
#include "tests/support/temp_dir.hpp"

namespace osr::model {
namespace {

namespace fs = std::filesystem;
using namespace test;
using osr::test::names_in;
using osr::test::read_text;
using osr::test::write_text;
using account_store = store::store<account_app_action, account_app, account_deps>;

// The exact text saved for a default subscription: two members, four spaces of indent and no
// newline at the end.
constexpr const char* empty_file = "{\n    \"auth_token\": \"\",\n    \"eula_hash\": \"\"\n}";
const std::string some_hash(64, 'a');

fs::perms mode_of(const fs::path& p)
{
    return fs::status(p).permissions() & fs::perms::mask;
}

class subscription_file : public osr::test::temp_dir_test
{
protected:
    void TearDown() override { expect_no_secrets(log); }

    // Without d the dependencies carry no app_dirs, the case in which both effects just warn. The
    // client is held by reference, so a store must not outlive the fixture.
    account_store make_store(std::optional<app_dirs> d, account_app init = {})
    {
        auto& c = static_cast<net::http_client&>(client);
        auto deps = d ? account_deps{store::make_deps(std::ref(c), *d)}
                      : account_deps{store::make_deps(std::ref(c))};
        return account_store{std::move(init), account_app_reducer(nullptr),
                             store::with_manual_event_loop{}, std::move(deps)};
    }

    // Each call builds a new store with a default account, as a restart would, so whatever comes
    // back was read from the file.
    subscription load(const app_dirs& d)
    {
        auto s = make_store(d);
        s.dispatch(subscription_action{load_subscription_action{}});
        EXPECT_EQ(s.get().messages.messages.size(), 0u) << "no message for a loaded account";
        return s.get().account;
    }

    // Expected file text for a token and a digest. The first member and the state are left blank
    // because they are not part of the file.
    std::string token_file(const std::string& token, const std::string& hash)
    {
        return subscription_to_json({"", token, hash, {}});
    }

    // Members are built in this order: client takes io and ssl, and file is derived from dirs, so
    // those declarations must stay in sequence.
    osr::test::log_capture log;
    boost::asio::io_context io;
    boost::asio::ssl::context ssl{boost::asio::ssl::context::tls_client};
    // Never called: these tests send no request.
    net::http_client_asio client{io, ssl};
    app_dirs dirs{(tmp / "config" / "osr").string(), (tmp / "data").string()};
    fs::path file = subscription_file_path(dirs);
};

// A missing file is no fatal error: the load warns, leaves the default account and saves it at
// once, creating the folder on the way.
TEST_F(subscription_file, first_start_without_a_file_writes_an_empty_one)
{
    const auto s = load(dirs);
    EXPECT_EQ(s, subscription{});
    EXPECT_TRUE(log.contains("warning could not load subscription (" + file.string() + "): "))
        << log.text();
    EXPECT_EQ(read_text(file), empty_file);
    EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(log.contains("info saved subscription: " + file.string() + "\n"));
    // auth.json must be alone in the folder, so no temporary file remains from the write.
    EXPECT_EQ(names_in(dirs.config_dir), std::vector<std::string>{"auth.json"});
}

// Unlike a rejected file, one with an empty token is well formed: its digest is kept, the state
// says that nobody is logged in, and no warning is logged.
TEST_F(subscription_file, empty_token_reads_as_not_logged_in)
{
    fs::create_directories(dirs.config_dir);
    write_text(file, token_file("", some_hash));
    const auto s = load(dirs);
    EXPECT_EQ(s, (subscription{"", "", some_hash, subscription_state_auth_error{2}}));
    EXPECT_EQ(describe(s.state), "Not logged in.");
    EXPECT_FALSE(log.contains("warning")) << log.text();
}

TEST_F(subscription_file, token_survives_a_restart_in_a_file_of_its_owner)
{
    fs::create_directories(dirs.config_dir);
    // The members stand in another order than the writer's and among unknown ones, so the reader
    // has to go by name.
    write_text(file, "{\"eula_hash\": \"" + some_hash + "\", \"auth_token\": \"" + secret_token +
                         "\", \"user\": {\"name\": [1, 2]}, \"x\": 5}");
    // Readable by group and others at first; the rewrite must narrow this to 0600.
    fs::permissions(file, static_cast<fs::perms>(0644));
    const auto s = load(dirs);
    EXPECT_EQ(s, (subscription{"", secret_token, some_hash, subscription_state_valid{}}));
    EXPECT_TRUE(authenticated(s));
    // Read again, the file keeps only its two members, now for its owner only.
    EXPECT_EQ(read_text(file), token_file(secret_token, some_hash));
    EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);
    // The user number lives in memory only.
    auto numbered = s;
    numbered.author = 77;
    EXPECT_EQ(subscription_to_json(numbered), token_file(secret_token, some_hash));
}

// Both members must be present and be strings. One bad member discards the other too:
// {"auth_token": "t"} does not leave "t" behind but gives a default account.
TEST_F(subscription_file, rejected_files_lose_token_and_digest)
{
    const std::vector<std::pair<const char*, std::string>> rejected{
        {"numeric digest", "{\"auth_token\": \"t\", \"eula_hash\": 5}"},
        {"no digest", "{\"auth_token\": \"t\"}"},
        {"no token", "{\"eula_hash\": \"h\"}"},
        {"numeric token", "{\"auth_token\": 1, \"eula_hash\": \"h\"}"},
        {"array", "[\"t\", \"h\"]"},
        {"not json", "auth_token=t"},
        {"empty", ""},
        {"deeply nested",
         "{\"auth_token\": " + std::string(100000, '[') + std::string(100000, ']') + "}"},
    };
    for (const auto& [name, text] : rejected) {
        SCOPED_TRACE(name);
        fs::create_directories(dirs.config_dir);
        // Each load replaces the file with the empty one, so every row writes its own text first.
        write_text(file, text);
        EXPECT_EQ(load(dirs), subscription{});
        EXPECT_TRUE(log.contains("warning could not load subscription (" + file.string() + "): "));
        EXPECT_EQ(read_text(file), empty_file);
    }
}

TEST_F(subscription_file, numbers_in_other_members_leave_token_and_digest_whole)
{
    fs::create_directories(dirs.config_dir);
    // Each number is tried as the value of an unread member, alone and inside an array, where it
    // must not disturb the rest. The same number as auth_token then rejects the whole file.
    for (const auto& text : osr::test::number_texts()) {
        SCOPED_TRACE(text);
        write_text(file, "{\"auth_token\": \"t\", \"x\": " + text + ", \"eula_hash\": \"" +
                             some_hash + "\", \"y\": [" + text + "]}");
        const auto s = load(dirs);
        EXPECT_EQ(s.auth_token, "t");
        EXPECT_EQ(s.eula_hash, some_hash);
        write_text(file, "{\"auth_token\": " + text + ", \"eula_hash\": \"h\"}");
        EXPECT_EQ(load(dirs), subscription{});
    }
}

// A named pipe would hold the store's thread until somebody writes to it.
TEST_F(subscription_file, a_named_pipe_or_a_folder_is_refused_unread)
{
    fs::create_directories(dirs.config_dir);
    osr::test::make_fifo(file);
    // The default account comes back as for other bad files, but here no empty file may take the
    // place of what is there.
    EXPECT_EQ(load(dirs), subscription{});
    EXPECT_TRUE(log.contains("warning could not load subscription (" + file.string() + "): "));
    EXPECT_TRUE(log.contains("not a regular file")) << log.text();
    EXPECT_TRUE(fs::is_fifo(file)); // never renamed over
    // Frees the path so that a folder can be tried under the same name.
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_EQ(load(dirs), subscription{});
    EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(subscription_file, folder_that_cannot_be_created_is_logged_and_changes_nothing)
{
    // A folder cannot be created beneath a regular file whatever rights the user has, so the save
    // fails even for root.
    write_text(tmp / "plain", "a file, not a folder");
    const app_dirs blocked{(tmp / "plain" / "osr").string(), tmp.path().string()};
    const subscription before{"a@b.c", secret_token, some_hash, subscription_state_valid{}};
    auto s = make_store(blocked, {before, {}});
    s.dispatch(subscription_action{save_subscription_action{}});
    // A failed save is reported in the log alone: the account in memory stays as it was and no
    // message is shown.
    EXPECT_EQ(s.get().account, before);
    EXPECT_EQ(s.get().messages.messages.size(), 0u);
    const auto path = subscription_file_path(blocked).string();
    EXPECT_TRUE(log.contains("error could not save subscription (" + path + "): ")) << log.text();
    EXPECT_FALSE(log.contains("info saved"));
}

TEST_F(subscription_file, without_app_dirs_both_effects_warn_and_change_nothing)
{
    const account_app before{{"", "token", some_hash, {}}, {}};
    for (subscription_action a : {subscription_action{load_subscription_action{}},
                                  subscription_action{save_subscription_action{}}}) {
        // A new store for each action, so the load cannot influence what the save starts from.
        auto s = make_store(std::nullopt, before);
        s.dispatch(a);
        EXPECT_EQ(s.get().account, before.account);
    }
    // One warning from each of the two effects.
    EXPECT_EQ(log.count("warning "), 2u) << log.text();
    EXPECT_TRUE(log.contains("warning subscription not loaded: the store has no "
                             "osr::model::app_dirs"));
    EXPECT_TRUE(log.contains("warning subscription not saved: the store has no "
                             "osr::model::app_dirs"));
    // Nothing may be created on disk when no folder is known.
    EXPECT_FALSE(fs::exists(tmp / "config"));
}

// A disk that fills up in the middle of the write leaves the previous file
// as it was and no temporary file beside it.
TEST_F(subscription_file, failed_write_leaves_the_previous_file_whole)
{
    const auto old_text = token_file(secret_token, some_hash);
    // The mount stays inside its own namespace, away from the rest of the system. The body reports
    // through the text it returns: empty for success, otherwise what went wrong.
    auto report = osr::test::run_in_mount_namespace([&]() -> std::string {
        fs::create_directories(dirs.config_dir);
        // Room for a single block of 4096 bytes. The new text, a little over 3000 bytes, would fit
        // into a block of its own, so the save fails because none is free and not because the text
        // is too long.
        osr::test::mount_tmpfs(dirs.config_dir, 4096);
        write_text(file, old_text);
        // The old file holds the only block: the new one cannot get one.
        auto s = make_store(dirs, {{"", std::string(3000, 'n'), some_hash, {}}, {}});
        s.dispatch(subscription_action{save_subscription_action{}});
        if (read_text(file) != old_text)
            return "the file changed: " + read_text(file);
        if (names_in(dirs.config_dir) != std::vector<std::string>{"auth.json"})
            return "a temporary file was left";
        if (!log.contains("error could not save subscription (" + file.string() + "): "))
            return "no error logged: " + log.text();
        return {};
    });
    // Some systems do not let the test create a namespace or mount; it is then skipped with the
    // reason instead of failing.
    if (report.refused)
        GTEST_SKIP() << report.text;
    EXPECT_EQ(report.text, "");
}

} // namespace
} // namespace osr::model
