#include "osr/util/atomic_file.hpp"

#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/file_checks.hpp"
#include "tests/support/forked.hpp"
#include "tests/support/temp_dir.hpp"

namespace osr::util {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_text;
using test::write_text;

class atomic_file : public test::temp_dir_test
{
};

TEST_F(atomic_file, creates_and_replaces_leaving_no_temporary_file)
{
    const auto target = tmp / "a.json";
    write_file_atomically(target, "first");
    EXPECT_EQ(read_text(target), "first");
    write_file_atomically(target, "second, longer");
    EXPECT_EQ(read_text(target), "second, longer");
    write_file_atomically(target, "");
    EXPECT_EQ(read_text(target), "");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"a.json"});
}

TEST_F(atomic_file, new_file_gets_the_given_mode)
{
    const auto old_mask = ::umask(022);
    write_file_atomically(tmp / "secret", "s", fs::perms::owner_read | fs::perms::owner_write);
    write_file_atomically(tmp / "plain", "p");
    ::umask(old_mask);
    EXPECT_EQ(fs::status(tmp / "secret").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(tmp / "plain").permissions() & fs::perms::all,
              static_cast<fs::perms>(0644));
}

// CI runs as root, so the failures come from the file system's shape.
TEST_F(atomic_file, failures_leave_the_old_file_and_no_temporary_file)
{
    write_text(tmp / "file", "old");
    const std::vector<fs::path> targets{
        tmp / "missing" / "a.json",              // no folder
        tmp / "file" / "a.json",                 // a file where the folder belongs
        tmp / (std::string(300, 'n') + ".json"), // a name too long
    };
    for (const auto& target : targets) {
        EXPECT_THROW(write_file_atomically(target, "new"), fs::filesystem_error) << target;
    }
    EXPECT_EQ(read_text(tmp / "file"), "old");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"file"});
    EXPECT_THROW(write_file_atomically(tmp.path() / "", "x"), fs::filesystem_error);
}

TEST_F(atomic_file, a_stream_fill_replaces_whole_or_not_at_all)
{
    const auto target = tmp / "doc";
    const std::string big(200 * 1024, 'x'); // more than the stream's buffer
    write_file_atomically(target, [&](std::ostream& out) { out << "head " << big; });
    EXPECT_EQ(read_text(target), "head " + big);
    EXPECT_THROW(write_file_atomically(target,
                                       [&](std::ostream& out) {
                                           out << big;
                                           throw std::runtime_error("fill failed");
                                       }),
                 std::runtime_error);
    EXPECT_EQ(read_text(target), "head " + big);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"doc"});

    // A device is refused, not renamed over.
    EXPECT_THROW(write_file_atomically("/dev/full", "x"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

TEST_F(atomic_file, pending_file_takes_a_writer_by_path)
{
    const auto target = tmp / "doc";
    write_text(target, "old");
    {
        pending_file file{target};
        std::ofstream(file.path(), std::ios::binary | std::ios::trunc) << "by path";
        EXPECT_EQ(read_text(target), "old");
        file.commit();
    }
    EXPECT_EQ(read_text(target), "by path");
    {
        pending_file abandoned{target};
        abandoned.write("never");
    }
    EXPECT_EQ(read_text(target), "by path");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"doc"});
}

TEST_F(atomic_file, copy_replaces_the_target_whole)
{
    write_text(tmp / "from", "source bytes");
    write_text(tmp / "to", "old");
    copy_file_atomically(tmp / "from", tmp / "to");
    EXPECT_EQ(read_text(tmp / "to"), "source bytes");
    EXPECT_THROW(copy_file_atomically(tmp / "absent", tmp / "to"), fs::filesystem_error);
    EXPECT_EQ(read_text(tmp / "to"), "source bytes");
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"from", "to"}));
}

TEST_F(atomic_file, full_disk_and_read_only_folder_leave_the_old_file)
{
    const auto dir = tmp / "mnt";
    fs::create_directory(dir);
    auto report = test::run_in_mount_namespace([&]() -> std::string {
        test::mount_tmpfs(dir, 64 * 1024);
        const auto target = dir / "a.json";
        write_file_atomically(target, "old");
        try {
            write_file_atomically(target, std::string(256 * 1024, 'x'));
            return "a write larger than the disk succeeded";
        } catch (const fs::filesystem_error& e) {
            if (e.code() != std::errc::no_space_on_device)
                return std::string{"unexpected error: "} + e.what();
        }
        if (read_text(target) != "old" || names_in(dir) != std::vector<std::string>{"a.json"})
            return "full disk: old file or folder changed";
        test::remount_read_only(dir, 64 * 1024);
        try {
            write_file_atomically(target, "new");
            return "a write into a read-only folder succeeded";
        } catch (const fs::filesystem_error& e) {
            if (e.code() != std::errc::read_only_file_system)
                return std::string{"unexpected error: "} + e.what();
        }
        if (read_text(target) != "old")
            return "read-only: old file changed";
        return {};
    });
    if (report.refused)
        GTEST_SKIP() << report.text;
    EXPECT_EQ(report.text, "");
}

TEST_F(atomic_file, killed_writer_leaves_a_whole_file)
{
    const auto target = tmp / "big";
    const std::string a(1 << 20, 'a');
    const std::string b(1 << 20, 'b');
    write_text(target, "old");
    const bool killed = test::kill_child_when(
        [&] {
            for (int i = 0;; ++i)
                write_file_atomically(target, i % 2 ? b : a);
        },
        // A temporary file exists: the child is inside a write.
        [&] { return names_in(tmp.path()).size() > 1; });
    ASSERT_TRUE(killed);
    const auto text = read_text(target);
    EXPECT_TRUE(text == "old" || text == a || text == b)
        << "torn file of " << text.size() << " bytes";
}

} // namespace
} // namespace osr::util
