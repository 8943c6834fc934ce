// Export and publish through the editor's store, against a loopback server
// on 127.0.0.1:443 that plays the account service and the storage.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "osr/format/load_document.hpp"
#include "osr/format/save_document.hpp"
#include "osr/model/app/app_queries.hpp"
#include "osr/model/app/app_reducer.hpp"
#include "osr/model/app/app_store.hpp"
#include "osr/model/arrangement/initial.hpp"
#include "osr/model/arrangement/reducer.hpp"
#include "osr/store/asio_event_loop.hpp"
#include "osr/store/store.hpp"
#include "osr/util/archive.hpp"
#include "osr/util/digest.hpp"
#include "tests/model/account/upload_fixture.hpp"
#include "tests/support/network_namespace.hpp"

namespace osr::model {
namespace {

namespace fs = std::filesystem;
using namespace test;
using osr::test::tls_test_server;
using app_store = store::store<melvador_app_action, melvador_app, melvador_app_deps>;

// The states the store makes, seen from the test's thread.
class state_observer
{
public:
    // Called from the reducer, thus on the store's thread. It copies the state under the lock and
    // wakes the test, which may be waiting in wait_for.
    void applied(const melvador_app& app)
    {
        std::lock_guard lock{mutex_};
        last_ = app;
        changed_.notify_all();
    }

    // Waits (at most 20 s) until pred holds for the state, and returns it.
    template <class Pred> melvador_app wait_for(Pred pred)
    {
        std::unique_lock lock{mutex_};
        // The predicate is tested before the first wait, so a state that arrived earlier is not
        // missed. After a timeout the latest state is returned all the same, and callers have to
        // check it themselves.
        changed_.wait_for(lock, std::chrono::seconds{20}, [&] { return pred(last_); });
        return last_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_. Until the first action is reduced it is a default app, so predicates must
    // cope with an empty one.
    melvador_app last_;
};

// The arrangement names its audio before the samples are there, so the cache must be asked too.
// The test for an empty order comes first because at(0) needs an element.
bool audio_loaded(const melvador_app& app)
{
    const auto a = current_arrangement(app);
    return !a.audio_file_order.empty() && find_audio(app.audio_cache, a.audio_file_order.at(0));
}

bool notice_shown(const melvador_app& app)
{
    return std::any_of(app.messenger.messages.begin(), app.messenger.messages.end(),
                       [](const message& m) { return m.kind == message_finished; });
}

// Adds a complete app store to the upload fixture, with a thread of its own for the store's loop
// and a worker pool for its effects.
class publish_end_to_end : public upload_network
{
protected:
    // A bundle of one audio file and a document that plays it.
    std::string small_project()
    {
        const auto wav = tmp / "a.wav";
        osr::test::write_audio_file(wav, osr::test::make_sine(440, 0.05, 32000, 1));
        document_t d;
        // A fixed seed gives the same starting arrangement on each run.
        d.arrangement = initial_arrangement(util::random_engine{11});
        // The same path must name the archive entry below, or the document would refer to audio
        // that the bundle does not hold.
        d.arrangement = update(std::move(d.arrangement), add_audio_action{"audio/a.wav"});
        d.arrangement.meta.artist_name = "Ann";
        d.arrangement.meta.track_title = "Song";
        const auto bundle = (tmp / "project.osrmelvador").string();
        auto archive = util::zip_archive::open(bundle, ZIP_CREATE | ZIP_TRUNCATE);
        archive.add_bytes("audio/a.wav", osr::test::read_bytes(wav));
        archive.add_bytes(bundle_document_entry, save_document_content(d));
        // libzip writes the archive when it is closed, so this has to happen before the path is
        // handed out for loading.
        archive.close();
        return bundle;
    }

    // The wrapped reducer shows each new state to the observer before handing the result back to
    // the store. The lambda and the references point into this fixture, so the store must be gone
    // before the fixture is.
    std::unique_ptr<app_store> make_store()
    {
        return std::make_unique<app_store>(
            melvador_app{},
            [this](melvador_app app, melvador_app_action a) {
                auto result = update(std::move(app), std::move(a));
                observer.applied(result.first);
                return result;
            },
            store::with_boost_asio_event_loop{store_io.get_executor()},
            store::make_deps(std::ref(static_cast<util::workers&>(workers)),
                             std::ref(static_cast<net::http_client&>(client)),
                             app_dirs{(tmp / "config").string(), (tmp / "data").string()}, params,
                             session_params{}));
    }

    // The store's own thread, to which its loop carries every dispatch, as a
    // host's loop does: the reducer never runs on the upload's small stack.
    void start_store_thread()
    {
        // run() does not return while store_guard exists, even when nothing is queued.
        store_thread = std::thread{[this] { store_io.run(); }};
    }
    void stop_store_thread()
    {
        // The guard goes first: with it in place run() would not end and the join would block. The
        // joinable test allows a second call, which the destructor makes after a test that has
        // already stopped the thread.
        store_guard.reset();
        if (store_thread.joinable())
            store_thread.join();
    }
    // Covers a test that ends early at a failed assertion: destroying a std::thread that is still
    // joinable calls std::terminate.
    ~publish_end_to_end() override { stop_store_thread(); }

    util::thread_pool_workers workers{2};
    state_observer observer;
    boost::asio::io_context store_io;
    // Declared after store_io, whose executor it takes when it is built.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> store_guard{
        store_io.get_executor()};
    std::thread store_thread;
};

TEST_F(publish_end_to_end, an_exported_project_is_published_and_its_share_address_shown)
{
    // A network namespace has its own ports, so the server can listen on 443 itself and this test
    // needs no port_redirect.
    osr::test::in_network_namespace([&] {
        // The storage address names another port and plain http: the PUT
        // still goes over TLS to port 443.
        tls_test_server server{certs.localhost,
                               upload_script(start_reply(
                                   "http://localhost:8443/bucket/p.osrmelvador?" + storage_secret)),
                               443};
        auto store = make_store();
        start_store_thread();
        store->dispatch(load_action{small_project()});
        // The dispatch merely queues the load, so the export waits for the audio. The predicate is
        // applied once more because wait_for also returns after a timeout.
        ASSERT_TRUE(audio_loaded(observer.wait_for(audio_loaded)));
        const auto exported = (tmp / "out" / "song.osrmelvador").string();
        fs::create_directories(tmp / "out");
        // No separate publish action follows: this one export writes the file and leads to the
        // upload. Its file name reappears as original_file_name in the start request.
        store->dispatch(bundle_action{export_action{exported, std::nullopt, false, true}});

        const auto app = observer.wait_for(notice_shown);
        const std::vector<message> list{app.messenger.messages.begin(),
                                        app.messenger.messages.end()};
        // A single entry means that the progress message has been dismissed by the time the notice
        // appears.
        ASSERT_EQ(list.size(), 1u) << (list.empty() ? "" : list[0].text);
        EXPECT_EQ(
            list[0],
            (message{message_finished, "Upload successfully finished.", share_url, "", 0.0f, {}}));

        const auto conns = server.wait_for_connections(3);
        ASSERT_EQ(conns.size(), 3u);
        EXPECT_NE(conns[0].received.find("\"name\": \"Ann - Song\""), std::string::npos);
        EXPECT_NE(conns[0].received.find("\"original_file_name\": \"song.osrmelvador\""),
                  std::string::npos);
        EXPECT_EQ(conns[1].target, "/bucket/p.osrmelvador?" + storage_secret);
        // Compared with the exported file, not with the project bundle that was loaded.
        EXPECT_EQ(conns[1].body_sha256, util::sha256_digest(osr::test::read_bytes(exported)));
        EXPECT_EQ(conns[2].target, finish_target);
        stop();
        // The thread is joined before the store is destroyed, so no queued handler can run on a
        // dead store, and the log is read after both.
        stop_store_thread();
        store.reset();
        expect_no_secrets(log, {storage_secret});
    });
}

} // namespace
} // namespace osr::model
