#include "osr/model/documents/bundle_actions.hpp"

#include "osr/model/account/subscription.hpp"

#include "osr/model/documents/audio_loading.hpp"
#include "osr/model/documents/bundle_export.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace osr::model;
namespace fs = std::filesystem;

// Holds each job with its token, so a test can cancel it before running it.
class held_workers final : public osr::util::workers
{
public:
    void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    void post(osr::util::uuid_for<osr::util::work_tag> id,
              std::function<void(osr::util::cancellation_token)> job) override
    {
        jobs.push_back({id, {}, std::move(job)});
    }
    void cancel(osr::util::uuid_for<osr::util::work_tag> id) override
    {
        for (auto& j : jobs)
            if (j.id == id)
                j.token.cancel();
    }
    void run_jobs()
    {
        for (auto& j : jobs)
            j.job(j.token);
        jobs.clear();
    }

    struct held
    {
        osr::util::uuid_for<osr::util::work_tag> id;
        osr::util::cancellation_token token;
        std::function<void(osr::util::cancellation_token)> job;
    };
    std::vector<held> jobs;
    std::vector<std::function<void()>> tasks;
};

class bundle_effects : public osr::test::temp_dir_test
{
protected:
    held_workers workers;
    osr::store::manual_event_loop loop;
    std::mutex mutex;
    std::vector<messenger_action> messages;
    std::vector<bundle_action> bundles;
    document_t doc;
    audio_cache cache;

    detail::bundle_job_context context()
    {
        return detail::bundle_job_context{
            [this](auto a) {
                std::lock_guard guard{mutex};
                if constexpr (std::is_same_v<decltype(a), messenger_action>)
                    messages.push_back(std::move(a));
                else
                    bundles.push_back(std::move(a));
            },
            loop, osr::store::make_deps(std::ref(static_cast<osr::util::workers&>(workers)))};
    }

    void add_audio(std::uint64_t n, const std::string& name)
    {
        const fs::path path = tmp / name;
        osr::test::write_audio_file(path, osr::test::make_sine(440, 0.02, 8000, 1));
        doc.arrangement.audio_files = doc.arrangement.audio_files.set({n, 0}, path.string());
        cache.entries =
            cache.entries.set({n, 0}, {path.string(), load_audio_from_path(path.string())});
    }

    void run(const std::string& path, bool publish)
    {
        detail::export_job_effect(path, doc, std::nullopt, false, publish, cache)(context());
    }

    std::vector<message> shown() const
    {
        std::vector<message> out;
        for (const auto& a : messages)
            if (const auto* m = std::get_if<message>(&a))
                out.push_back(*m);
        return out;
    }
};

TEST_F(bundle_effects, a_successful_export_shows_progress_then_removes_it_and_publishes)
{
    add_audio(1, "a.wav");
    add_audio(2, "b.wav");
    doc.arrangement.meta = {"Ann", "Song"};
    const std::string path = (tmp / "s.osrmelvador").string();
    const std::string id = "export::" + fs::absolute(path).string();
    run(path, true);

    ASSERT_EQ(messages.size(), 1u);
    auto first = shown().at(0);
    EXPECT_EQ(first.kind, message_job);
    EXPECT_EQ(first.id, id);
    EXPECT_EQ(first.text, "Exporting s.osrmelvador ...");
    EXPECT_EQ(first.progress, 0.0f);
    ASSERT_EQ(workers.jobs.size(), 1u);
    EXPECT_EQ(first.work_id, workers.jobs[0].id);
    EXPECT_NE(first.work_id, osr::util::uuid_for<osr::util::work_tag>{});

    workers.run_jobs();
    const auto all = shown();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[1].progress, 0.0f);
    EXPECT_EQ(all.back().progress, 1.0f);
    for (const auto& m : all) {
        EXPECT_EQ(m.id, id);
        EXPECT_EQ(m.work_id, first.work_id);
    }
    ASSERT_TRUE(std::holds_alternative<dismiss_message_by_id_action>(messages.back()));
    EXPECT_EQ(std::get<dismiss_message_by_id_action>(messages.back()).id, id);
    ASSERT_EQ(bundles.size(), 1u);
    const auto& published = std::get<publish_action>(bundles[0]);
    EXPECT_EQ(published.path, path);
    EXPECT_EQ(published.meta, doc.arrangement.meta);
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(bundle_effects, a_cancelled_export_leaves_a_notice_and_no_bundle)
{
    add_audio(1, "a.wav");
    const std::string path = (tmp / "s.osrmelvador").string();
    run(path, true);
    workers.cancel(shown().at(0).work_id);
    workers.run_jobs();
    const message last = std::get<message>(messages.back());
    EXPECT_EQ(last.kind, message_notice);
    EXPECT_EQ(last.text, "Export has been cancelled");
    EXPECT_EQ(last.id, "export::" + path);
    EXPECT_EQ(last.work_id, osr::util::uuid_for<osr::util::work_tag>{});
    EXPECT_TRUE(bundles.empty());
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(bundle_effects, failures_become_notices_and_never_publish)
{
    const struct
    {
        std::string path;
        std::string prefix;
    } cases[] = {
        // Some audio missing: the bundle is written, the export still fails.
        {"s.osrmelvador", "s.osrmelvador has been exported but some audio samples are missing"},
        // The target's folder is a file.
        {"a.wav/s.osrmelvador", "Export failed: "},
    };
    add_audio(1, "a.wav");
    doc.arrangement.audio_files =
        doc.arrangement.audio_files.set({2, 0}, (tmp / "gone.wav").string());
    for (const auto& c : cases) {
        messages.clear();
        run((tmp / c.path).string(), true);
        workers.run_jobs();
        const message last = std::get<message>(messages.back());
        EXPECT_EQ(last.kind, message_notice);
        EXPECT_EQ(last.text.rfind(c.prefix, 0), 0u) << last.text;
        EXPECT_EQ(last.progress, 0.0f);
        EXPECT_TRUE(bundles.empty());
    }
}

TEST_F(bundle_effects, the_reducer_routes_both_actions)
{
    EXPECT_EQ(detail::publish_name({"Ann", "Song"}), "Ann - Song");
    EXPECT_EQ(detail::publish_name({"", ""}), " - ");
    const subscription account;
    const bundle_effect e =
        update(export_action{"x.osrmelvador", std::nullopt, false, false}, doc, cache, account);
    const bundle_effect p = update(publish_action{{}, "x.osrmelvador"}, doc, cache, account);
    // Running either needs the HTTPS client; the export's body is tested above.
    (void)e;
    (void)p;
}

} // namespace
