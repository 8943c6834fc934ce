/*
 * Gives session tests a private folder tree and stores that run the real update behind a small
 * recorder. Each dispatched action leaves its variant index in a list shared, under one mutex, by
 * the reducer and seen_count. SetUp must run before a test asks for the temporary recordings path,
 * because it points TMPDIR into the test's folder and TearDown puts it back.
 */
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osr/format/recordings.hpp"
#include "osr/model/settings/session_paths.hpp"
#include "osr/model/settings/session_reducer.hpp"
#include "osr/store/store.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace osr::model::test {

using session_store = store::store<session_action, session, session_deps>;

inline const session_id session_a{0xa1, 0xa2};
inline const session_id session_b{0xb1, 0xb2};

// A document whose only content is its audio files.
inline document_t document_with(std::vector<std::string> audio_paths)
{
    document_t doc;
    std::uint64_t n = 1;
    for (auto& p : audio_paths) {
        // set returns a new map, so the result is assigned back. Identifiers count up from {1, 1}:
        // two paths get {1, 1} and {2, 2}.
        doc.arrangement.audio_files =
            doc.arrangement.audio_files.set(uuid_for<audio_file_tag>{n, n}, std::move(p));
        ++n;
    }
    return doc;
}

// Real files under a temporary folder, which is also the system's temporary
// directory (so the temporary recordings lie in it), and session stores
// whose reducer notes every action it sees.
class session_test : public osr::test::temp_dir_test
{
protected:
    void SetUp() override
    {
        // Copied into a string, because setenv may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("TMPDIR"))
            old_tmpdir = old;
        std::filesystem::create_directories(tmp / "sys");
        ::setenv("TMPDIR", (tmp / "sys").c_str(), 1);
    }
    void TearDown() override
    {
        if (old_tmpdir)
            ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    std::filesystem::path recordings_tmp() const
    {
        return std::filesystem::path{get_temporary_recordings_path()};
    }

    // The reducer captures this fixture, so the store must be destroyed before it.
    std::unique_ptr<session_store> make_store(session_deps deps)
    {
        return std::make_unique<session_store>(
            session{},
            [this](session s, session_action a) {
                {
                    // The lock covers the note alone, not update, and the index is read before the
                    // action is moved from.
                    std::lock_guard guard{seen_mutex};
                    seen.push_back(a.index());
                }
                return update(std::move(s), std::move(a));
            },
            store::with_manual_event_loop{}, std::move(deps));
    }
    std::unique_ptr<session_store> make_store(util::workers& pool, session_params params)
    {
        // The pool goes in by reference and must outlive the store.
        return make_store(store::make_deps(std::ref(pool), dirs, params));
    }

    std::size_t seen_count(std::size_t index)
    {
        std::lock_guard guard{seen_mutex};
        return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), index));
    }

    std::filesystem::path session_dir(session_id id) const
    {
        return sessions_dir(dirs) / session_dir_name(util::uuid_to_string(id));
    }

    app_dirs dirs{(tmp / "config").string(), (tmp / "data").string()};
    std::mutex seen_mutex;
    std::vector<std::size_t> seen;
    std::optional<std::string> old_tmpdir;
    osr::test::log_capture log;
};

} // namespace osr::model::test
