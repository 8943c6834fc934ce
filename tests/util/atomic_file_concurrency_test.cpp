#include <atomic>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "osr/util/atomic_file.hpp"
#include "tests/support/file_checks.hpp"
#include "tests/support/temp_dir.hpp"

namespace osr::util {
namespace {

// Each successful save removes the stale temporary files of its target: it
// must never take the file of another thread saving the same target, whose
// rename would then fail.
TEST(atomic_file_concurrency, saves_of_one_target_never_remove_each_others_files)
{
    test::temp_dir tmp;
    for (const std::size_t size : {6, 255}) {
        const auto target = tmp / std::string(size, 't');
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 40; ++i) {
                    try {
                        if (i % 2 == 0) {
                            write_file_atomically(target,
                                                  std::to_string(t) + "-" + std::to_string(i));
                        } else {
                            pending_file file{target};
                            file.write(std::string(4096, 'x'));
                            file.commit();
                        }
                    } catch (const std::exception&) {
                        ++failures;
                    }
                }
            });
        }
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(failures.load(), 0) << size;
        EXPECT_EQ(test::names_in(tmp.path()), std::vector<std::string>{target.filename().string()});
        std::filesystem::remove(target);
    }
}

} // namespace
} // namespace osr::util
