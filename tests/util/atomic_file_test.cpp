#include "osr/util/atomic_file.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Every way of replacing a file, each writing `text` over `target`.
struct file_writer
{
    const char* name;
    void (*write)(const fs::path& target, const std::string& text);
};

const file_writer file_writers[] = {
    {"bytes", [](const fs::path& t, const std::string& text) { write_file_atomically(t, text); }},
    {"stream",
     [](const fs::path& t, const std::string& text) {
         write_file_atomically(t, [&](std::ostream& out) { out << text; });
     }},
    {"copy",
     [](const fs::path& t, const std::string& text) {
         // Beside the target's folder, which then holds only the target.
         const auto from = t.parent_path().parent_path() / "copy source";
         write_text(from, text);
         copy_file_atomically(from, t);
     }},
    {"by path",
     [](const fs::path& t, const std::string& text) {
         pending_file file{t};
         std::ofstream(file.path(), std::ios::binary | std::ios::trunc) << text;
         file.commit();
     }},
    {"by path, with room",
     [](const fs::path& t, const std::string& text) {
         pending_file file{t, default_file_perms, file_calls::system(), 7};
         // A writer by path that goes through a temporary name of its own.
         const auto own = file.path().string() + ".XXXXXX";
         write_text(own, text);
         fs::rename(own, file.path());
         file.commit();
     }},
};

TEST_F(atomic_file, a_name_that_fits_fits_as_its_temporary_file)
{
    const auto dir = tmp / "out";
    fs::create_directory(dir);
    for (const auto& writer : file_writers) {
        for (const std::size_t size : {1, 200, 218, 219, 238, 239, 254, 255}) {
            // Two-byte characters too: a cut never splits one.
            for (const std::string unit : {"n", "\xc3\xa9"}) {
                std::string name;
                while (name.size() + unit.size() <= size)
                    name += unit;
                name.resize(size, 'n');
                const auto target = dir / name;
                writer.write(target, "first");
                writer.write(target, "second");
                EXPECT_EQ(read_text(target), "second") << writer.name << " " << size;
                EXPECT_EQ(names_in(dir), std::vector<std::string>{name})
                    << writer.name << " " << size;
                fs::remove(target);
            }
        }
        EXPECT_THROW(writer.write(dir / std::string(256, 'n'), "x"), fs::filesystem_error)
            << writer.name;
        EXPECT_TRUE(names_in(dir).empty()) << writer.name;
    }
}

// Names in `dir` other than `except`.
std::vector<std::string> others_in(const fs::path& dir, const std::vector<std::string>& except)
{
    auto names = names_in(dir);
    std::erase_if(names, [&](const std::string& n) {
        return std::find(except.begin(), except.end(), n) != except.end();
    });
    return names;
}

// A pid that no process has: a child that has ended and been reaped.
pid_t ended_pid()
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// The name of a temporary file of `target` as another writer would make it,
// with `pid` and `n` in place of the real ones.
std::string temp_name_of(const fs::path& target, const std::string& pid, const std::string& n)
{
    const pending_file probe{target};
    const auto name = probe.path().filename().string();
    return name.substr(0, name.rfind(".tmp-")) + ".tmp-" + pid + "-" + n;
}

TEST_F(atomic_file, the_next_save_removes_what_killed_writers_left)
{
    for (const std::size_t size : {6, 255}) {
        const std::string name(size, 'k');
        const auto target = tmp / name;
        const auto other = tmp / ("other" + name.substr(5));
        const std::string other_name = other.filename().string();
        write_text(target, "old");
        for (int kill = 0; kill < 8; ++kill) {
            const auto before = names_in(tmp.path());
            // Killed in the middle of its write, before it could commit.
            ASSERT_TRUE(test::kill_child_when(
                [&] {
                    write_file_atomically(target, [](std::ostream& out) {
                        out << std::string(100 * 1024, 'p');
                        for (;;)
                            ::pause();
                    });
                },
                [&] { return names_in(tmp.path()).size() > before.size(); }));
        }
        const auto stale = others_in(tmp.path(), {name});
        ASSERT_EQ(stale.size(), 8u);

        // Another target's stale file stays for that target's own next save.
        write_text(other, "o");
        const auto other_stale = temp_name_of(other, std::to_string(ended_pid()), "1");
        write_text(tmp / other_stale, "stale");
        // This process's pid, and no writer of it holds the name: a former
        // process of the same pid left it.
        const auto own_stale = temp_name_of(target, std::to_string(::getpid()), "999999999");
        write_text(tmp / own_stale, "stale");
        // What a writer by path (libzip) left beside a killed writer's file.
        const auto beside_stale =
            temp_name_of(target, std::to_string(ended_pid()), "3") + ".Ab12Cd";
        write_text(tmp / beside_stale, "stale");

        // Live writers keep their files: one of another thread of this
        // process, one of another process.
        pending_file live_here{target};
        live_here.write("live");
        const auto waiting = names_in(tmp.path());
        std::vector<std::string> left;
        ASSERT_TRUE(test::kill_child_when(
            [&] {
                const pending_file live_there{target};
                for (;;)
                    ::pause();
            },
            [&] {
                if (names_in(tmp.path()).size() == waiting.size())
                    return false;
                write_file_atomically(target, "new");
                left = others_in(tmp.path(), {name, other_name, other_stale});
                return true;
            }));
        EXPECT_EQ(read_text(target), "new");
        ASSERT_EQ(left.size(), 2u) << size; // this process's writer and the child's
        EXPECT_NE(std::find(left.begin(), left.end(), live_here.path().filename().string()),
                  left.end());
        EXPECT_TRUE(fs::exists(tmp / other_stale));
        EXPECT_FALSE(fs::exists(tmp / own_stale));
        EXPECT_FALSE(fs::exists(tmp / beside_stale));

        // The child is gone now: its file goes with the next save, and the
        // other target's with that target's.
        write_file_atomically(other, "o2");
        live_here.commit();
        EXPECT_EQ(read_text(target), "live");
        EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{name, other_name})) << size;
        fs::remove(target);
        fs::remove(other);
    }
}

} // namespace
} // namespace osr::util

namespace osr::util {
namespace {

// A folder of takes after killed writes: every killed writer's temporary
// file goes, whatever its target, and nothing else does.
TEST_F(atomic_file, a_folder_is_cleared_of_what_killed_writers_left_and_nothing_else)
{
    const std::string long_name = std::string(250, 'v') + ".wav";
    const auto dead = std::to_string(ended_pid());
    // Killed in the middle of a write, as a take's write would be.
    for (const auto& target : {std::string{"Vox.wav"}, long_name}) {
        const auto before = names_in(tmp.path());
        ASSERT_TRUE(test::kill_child_when(
            [&] {
                pending_file write{tmp / target};
                write.write(std::string(64 * 1024, 'w'));
                for (;;)
                    ::pause();
            },
            [&] { return names_in(tmp.path()).size() > before.size(); }));
    }
    const auto killed = names_in(tmp.path());
    ASSERT_EQ(killed.size(), 2u);

    struct row
    {
        std::string name;
        bool folder;
        bool removed;
    };
    const std::vector<row> rows{
        {temp_name_of(tmp / "Bass.wav", dead, "4"), false, true},
        {temp_name_of(tmp / "Bass.wav", dead, "5") + ".Ab12Cd", false, true},
        // This process's pid, with no writer of it holding the name.
        {temp_name_of(tmp / "Keys.wav", std::to_string(::getpid()), "999999999"), false, true},
        {"Vox.wav", false, false},
        {".Vox.wav", false, false},
        {"Vox.wav.tmp-" + dead + "-1", false, false}, // no leading dot
        {".Vox.wav.tmp-x-1", false, false},
        {".Vox.wav.tmp-" + dead, false, false},
        {temp_name_of(tmp / "Dir.wav", dead, "6"), true, false},
    };
    for (const auto& r : rows) {
        if (r.folder)
            fs::create_directory(tmp / r.name);
        else
            write_text(tmp / r.name, "x");
    }
    // Live writers keep theirs: one of this process, one of another.
    pending_file live_here{tmp / "Live.wav"};
    const auto waiting = names_in(tmp.path());
    std::size_t removed = 0;
    std::vector<std::string> left;
    ASSERT_TRUE(test::kill_child_when(
        [&] {
            const pending_file live_there{tmp / "There.wav"};
            for (;;)
                ::pause();
        },
        [&] {
            if (names_in(tmp.path()).size() == waiting.size())
                return false;
            removed = remove_stale_temporaries_in(tmp.path());
            left = names_in(tmp.path());
            return true;
        }));
    auto kept = [&](const std::string& n) {
        return std::find(left.begin(), left.end(), n) != left.end();
    };
    EXPECT_EQ(removed, 2u + 3u);
    for (const auto& k : killed)
        EXPECT_FALSE(kept(k)) << k;
    for (const auto& r : rows)
        EXPECT_EQ(kept(r.name), !r.removed) << r.name;
    EXPECT_TRUE(kept(live_here.path().filename().string()));
    EXPECT_EQ(left.size(), rows.size() - 3 + 2); // the two live writers' files
    EXPECT_EQ(remove_stale_temporaries_in(tmp / "missing"), 0u);
}

} // namespace
} // namespace osr::util
