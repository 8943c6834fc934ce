#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "osr/util/archive.hpp"
#include "tests/support/file_checks.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_bytes.hpp"

namespace {

using osr::util::archive_entry_reader;
using osr::util::open_archive_buffer_entry;
using osr::util::open_archive_entry;
using osr::util::read_from_archive;
using osr::util::read_from_archive_buffer;
using osr::util::zip_archive;

std::string slurp(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const std::filesystem::path& p, const std::string& bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string noise(std::size_t n)
{
    std::mt19937 g(7);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = static_cast<char>(g());
    }
    return s;
}

struct entry
{
    std::string name;
    std::string bytes;
    bool stored = false; // no compression
};

void make_zip(const std::filesystem::path& path, const std::vector<entry>& entries)
{
    auto archive = zip_archive::open(path.string(), ZIP_CREATE | ZIP_TRUNCATE);
    for (const auto& e : entries) {
        const auto index = archive.add_bytes(e.name, e.bytes);
        if (e.stored) {
            ASSERT_EQ(zip_set_file_compression(archive.get(), index, ZIP_CM_STORE, 0), 0);
        }
    }
    archive.close();
}

// Rewrites the uncompressed size that the local and the central header
// declare for the (only) entry.
std::string with_declared_size(std::string bytes, std::uint32_t size)
{
    auto patch = [&](const char* signature, std::size_t offset) {
        const std::size_t at = bytes.find(std::string(signature, 4));
        ASSERT_NE(at, std::string::npos);
        for (int i = 0; i < 4; ++i) {
            bytes[at + offset + i] = static_cast<char>((size >> (8 * i)) & 0xff);
        }
    };
    patch("PK\x03\x04", 22);
    patch("PK\x01\x02", 24);
    return bytes;
}

template <class F> std::string error_of(F f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

class archive_test : public osr::test::temp_dir_test
{
protected:
    void SetUp() override
    {
        make_zip(bundle, {{"arrangement.doc", "{\"version\": \"10.0\"}"},
                          {"empty", ""},
                          {"audio/big.wav", big},
                          {"audio/raw.bin", big, true}});
    }
    std::string path_of(const char* name) const { return (tmp / name).string(); }

    // Read from memory and from the file spat at `name`, the entry `read` is
    // refused as sharing its data with another.
    void expect_overlap_refused(const std::string& bytes, const char* name,
                                const std::string& read) const
    {
        SCOPED_TRACE(read);
        EXPECT_NE(error_of([&] {
                      read_from_archive_buffer(bytes, read);
                  }).find("archive entries overlap"),
                  std::string::npos);
        EXPECT_NE(error_of([&] {
                      read_from_archive(path_of(name), read);
                  }).find("archive entries overlap"),
                  std::string::npos);
    }

    const std::string big = noise(3 * 4096 + 17); // several chunks, not a multiple
    const std::filesystem::path bundle = tmp / "bundle.zip";
};

TEST_F(archive_test, reads_entries_from_disk_and_from_memory)
{
    const std::string bytes = slurp(bundle);
    for (const char* name : {"arrangement.doc", "empty", "audio/big.wav", "audio/raw.bin"}) {
        SCOPED_TRACE(name);
        const std::string expected = std::string(name) == "arrangement.doc"
                                         ? "{\"version\": \"10.0\"}"
                                     : std::string(name) == "empty" ? ""
                                                                    : big;
        EXPECT_EQ(read_from_archive(bundle.string(), name), expected);
        EXPECT_EQ(read_from_archive_buffer(bytes, name), expected);
        std::ostringstream out;
        read_from_archive(bundle.string(), name, out);
        EXPECT_EQ(out.str(), expected);
    }
}

TEST_F(archive_test, missing_entries_name_the_entry)
{
    const std::string bytes = slurp(bundle);
    for (const char* name : {"Arrangement.doc", "ARRANGEMENT.DOC", "arrangement", "nope", ""}) {
        EXPECT_EQ(error_of([&] { read_from_archive(bundle.string(), name); }),
                  std::string(name) + " doesn't exist in " + bundle.string());
        EXPECT_EQ(error_of([&] { read_from_archive_buffer(bytes, name); }),
                  std::string(name) + " doesn't exist in archive");
    }
}

TEST_F(archive_test, unreadable_archives_give_libzips_text)
{
    spit(tmp / "garbage.zip", noise(5000));
    spit(tmp / "truncated.zip", slurp(bundle).substr(0, 300));
    std::filesystem::create_directory(tmp / "folder.zip");
    for (const char* name : {"missing.zip", "garbage.zip", "truncated.zip", "folder.zip"}) {
        SCOPED_TRACE(name);
        const std::string text =
            error_of([&] { read_from_archive(path_of(name), "arrangement.doc"); });
        EXPECT_NE(text, "<no error>");
        EXPECT_EQ(text.find("doesn't exist"), std::string::npos) << text;
        EXPECT_FALSE(text.empty());
    }
    EXPECT_NE(
        error_of([&] { read_from_archive(path_of("missing.zip"), "x"); }).find("No such file"),
        std::string::npos);
    // In memory; under the leak checker this also shows the source is freed
    // when the open fails.
    for (const std::string& bytes :
         {noise(5000), slurp(bundle).substr(0, 300), std::string("PK")}) {
        const std::string text =
            error_of([&] { read_from_archive_buffer(bytes, "arrangement.doc"); });
        EXPECT_NE(text, "<no error>");
        EXPECT_EQ(text.find("doesn't exist"), std::string::npos) << text;
    }
}

TEST_F(archive_test, corrupt_entry_data_fail_instead_of_returning_garbage)
{
    std::string bytes = slurp(bundle);
    // Damage the middle of the compressed audio entry.
    const std::size_t at = bytes.find("audio/big.wav") + 40;
    for (std::size_t i = 0; i < 64; ++i) {
        bytes[at + i] = static_cast<char>(~bytes[at + i]);
    }
    spit(tmp / "damaged.zip", bytes);
    EXPECT_NE(error_of([&] { read_from_archive(path_of("damaged.zip"), "audio/big.wav"); }),
              "<no error>");
    EXPECT_NE(error_of([&] { read_from_archive_buffer(bytes, "audio/big.wav"); }), "<no error>");
    // The untouched entry of the same archive still reads.
    EXPECT_EQ(read_from_archive_buffer(bytes, "arrangement.doc"), "{\"version\": \"10.0\"}");
}

// A small archive can declare, or inflate to, far more than it holds.
TEST_F(archive_test, oversized_entries_are_refused_before_reading)
{
    const std::string zeros(2 << 20, '\0'); // 2 MiB that deflate to a few KiB
    make_zip(tmp / "bomb.zip", {{"doc", zeros}});
    EXPECT_LT(std::filesystem::file_size(tmp / "bomb.zip"), 64u * 1024);
    EXPECT_EQ(error_of([&] { read_from_archive(path_of("bomb.zip"), "doc", 1 << 20); }),
              "archive entry too large: 2097152 bytes, limit 1048576");
    EXPECT_EQ(read_from_archive(path_of("bomb.zip"), "doc", 2 << 20).size(), zeros.size());

    // A declared size above the default limit, on a tiny archive.
    std::ostringstream out;
    const std::string claims_4g = with_declared_size(slurp(tmp / "bomb.zip"), 0xf0000000u);
    spit(tmp / "claims.zip", claims_4g);
    EXPECT_NE(error_of([&] {
                  read_from_archive(path_of("claims.zip"), "doc", out);
              }).find("archive entry too large"),
              std::string::npos);
    EXPECT_TRUE(out.str().empty()); // nothing was read
    EXPECT_NE(error_of([&] { read_from_archive_buffer(claims_4g, "doc"); }).find("too large"),
              std::string::npos);
}

TEST_F(archive_test, data_that_do_not_match_the_declared_size_fail)
{
    const std::string payload = noise(10000);
    for (bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "stored" : "deflated");
        make_zip(tmp / "ok.zip", {{"doc", payload, stored}});
        const std::string bytes = slurp(tmp / "ok.zip");
        for (std::uint32_t declared : {100u, 9999u, 10001u, 20000u}) {
            SCOPED_TRACE(declared);
            const std::string text = error_of(
                [&] { read_from_archive_buffer(with_declared_size(bytes, declared), "doc"); });
            EXPECT_NE(text, "<no error>");
            if (!stored) {
                // libzip itself does not notice; the reader must.
                EXPECT_EQ(text, declared < payload.size()
                                    ? "archive entry longer than its declared size"
                                    : "archive entry shorter than its declared size");
            }
        }
        EXPECT_EQ(read_from_archive_buffer(bytes, "doc"), payload);
    }
}

TEST_F(archive_test, wrapper_writes_replaces_and_discards)
{
    const auto path = tmp / "w.zip";
    spit(tmp / "source.bin", big);
    {
        auto archive = zip_archive::open(path.string(), ZIP_CREATE | ZIP_TRUNCATE);
        archive.add_bytes("a", "first");
        archive.add_bytes("a", "second"); // replaces
        archive.add_file("b", (tmp / "source.bin").string());
        archive.close();
    }
    EXPECT_EQ(read_from_archive(path.string(), "a"), "second");
    EXPECT_EQ(read_from_archive(path.string(), "b"), big);
    {
        auto archive = zip_archive::open(path.string(), 0);
        archive.add_bytes("c", "never written");
        // Destroyed without close(): nothing changes on disk.
    }
    EXPECT_NE(error_of([&] { read_from_archive(path.string(), "c"); }).find("doesn't exist"),
              std::string::npos);
    // A missing source file fails when the archive is written at the latest;
    // the archive on disk is left as it was.
    EXPECT_THROW(
        {
            auto archive = zip_archive::open(path.string(), 0);
            archive.add_file("d", (tmp / "no such file").string());
            archive.close();
        },
        std::runtime_error);
    EXPECT_EQ(read_from_archive(path.string(), "a"), "second");
}

// --- hostile archives -------------------------------------------------------

TEST_F(archive_test, a_named_pipe_or_a_folder_is_refused_unread)
{
    osr::test::make_fifo(tmp / "pipe.zip");
    std::filesystem::create_directory(tmp / "folder.zip");
    for (const char* name : {"pipe.zip", "folder.zip"}) {
        EXPECT_NE(
            error_of([&] { read_from_archive(path_of(name), "a"); }).find("not a regular file"),
            std::string::npos)
            << name;
        EXPECT_THROW(zip_archive::open(path_of(name), ZIP_RDONLY), std::runtime_error) << name;
    }
}

// Readers disagree on which of two entries of one name they take.
TEST_F(archive_test, repeated_entry_names_are_refused)
{
    struct case_t
    {
        std::string first, second, read;
    };
    const std::vector<case_t> cases{
        {"arrangement.osrmelvador", "arrangement.osrmelvadoX", "arrangement.osrmelvador"},
        {"audio/a.wav", "audio/b.wav", "audio/a.wav"},
        {"x", "y", "missing"},
    };
    for (const auto& c : cases) {
        make_zip(tmp / "two.zip", {{c.first, "first"}, {c.second, "second"}});
        EXPECT_EQ(read_from_archive(path_of("two.zip"), c.first), "first");
        const auto bytes = osr::test::with_name_replaced(slurp(tmp / "two.zip"), c.second, c.first);
        spit(tmp / "same.zip", bytes);
        const auto expected = "archive entry name repeats: " + c.first;
        EXPECT_EQ(error_of([&] { read_from_archive(path_of("same.zip"), c.read); }), expected);
        EXPECT_EQ(error_of([&] { read_from_archive_buffer(bytes, c.read); }), expected);
    }
}

// One deflated stream counted as many entries inflates many times over.
TEST_F(archive_test, entries_that_share_their_data_are_refused)
{
    make_zip(tmp / "one.zip", {{"a.wav", std::string(1 << 20, '\0')}, {"doc", "{}"}});
    const auto one = slurp(tmp / "one.zip");
    EXPECT_EQ(read_from_archive_buffer(one, "a.wav").size(), 1u << 20);
    for (const std::vector<std::string>& copies :
         {std::vector<std::string>{"b.wav"},
          std::vector<std::string>{"b.wav", "c.wav", "d.wav", "e.wav", "f.wav", "g.wav", "h.wav"},
          std::vector<std::string>{"a much longer name.wav"}}) {
        const auto bytes = osr::test::with_entries_sharing(one, "a.wav", copies);
        spit(tmp / "shared.zip", bytes);
        for (const auto& read : {std::string{"doc"}, copies.back()})
            expect_overlap_refused(bytes, "shared.zip", read);
    }
}

TEST_F(archive_test, a_total_limit_counts_every_entry_but_the_one_excepted)
{
    make_zip(
        tmp / "three.zip",
        {{"doc", std::string(100, 'd')}, {"a", std::string(60, 'a')}, {"b", std::string(40, 'b')}});
    const auto bytes = slurp(tmp / "three.zip");
    const auto max = osr::util::max_archive_entry_size;
    using limit = osr::util::archive_total_limit;
    // The total at the limit reads; one byte past it is refused.
    EXPECT_EQ(read_from_archive(path_of("three.zip"), "a", max, limit{100, "doc"}).size(), 60u);
    EXPECT_EQ(read_from_archive_buffer(bytes, "doc", max, limit{100, "doc"}).size(), 100u);
    EXPECT_EQ(error_of([&] {
                  read_from_archive(path_of("three.zip"), "a", max, limit{99, "doc"});
              }),
              "archive entries declare more than 99 bytes together");
    EXPECT_EQ(error_of([&] {
                  read_from_archive_buffer(bytes, "doc", max, limit{139, "a"});
              }),
              "archive entries declare more than 139 bytes together");
}

// --- entries read as streams ------------------------------------------------

// Everything left of an entry's stream, read in pieces of `piece` bytes.
std::string rest_of(archive_entry_reader& r, std::size_t piece = 1000)
{
    std::string out;
    std::string buffer(piece, '\0');
    for (;;) {
        const std::size_t n = r.read(buffer.data(), buffer.size());
        out.append(buffer, 0, n);
        if (n < buffer.size())
            return out;
    }
}

// Reads and seeks in the order a decoder might make them, against the bytes
// themselves: forwards and backwards, across the reader's chunks of 4,096
// bytes (a skip of one chunk, of one byte past it, and of one short of it),
// past the end and back to the start.
TEST_F(archive_test, an_entry_reads_as_a_stream_from_any_position)
{
    const std::string payload = noise(5 * 4096 + 123);
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "stored" : "deflated");
        make_zip(tmp / "s.zip", {{"a.bin", payload, stored}});
        const std::string bytes = slurp(tmp / "s.zip");
        for (const bool from_memory : {false, true}) {
            SCOPED_TRACE(from_memory ? "from memory" : "from disk");
            auto r = from_memory ? open_archive_buffer_entry(bytes, "a.bin")
                                 : open_archive_entry(path_of("s.zip"), "a.bin");
            EXPECT_EQ(r.size(), payload.size());
            char out[5000];
            struct step
            {
                std::uint64_t seek;
                std::size_t read;
            };
            const step steps[] = {
                {0, 12},      {0, 44},      {4096, 1},    {4097, 100},
                {44, 4096},   {4140, 4097}, {8237, 10},   {9, 3},
                {4095, 2},    {12000, 1},   {40, 4000},   {payload.size() - 5, 10},
                {1 << 30, 4}, {0, 4097},    {4097, 4095}, {20000, 5000}};
            for (const auto& s : steps) {
                SCOPED_TRACE(testing::Message() << "at " << s.seek << ", " << s.read << " bytes");
                r.seek(s.seek);
                const std::uint64_t at = std::min<std::uint64_t>(s.seek, payload.size());
                EXPECT_EQ(r.position(), at);
                const std::size_t n = r.read(out, s.read);
                const std::size_t expected =
                    static_cast<std::size_t>(std::min<std::uint64_t>(s.read, payload.size() - at));
                ASSERT_EQ(n, expected);
                EXPECT_EQ(std::string(out, n), payload.substr(static_cast<std::size_t>(at), n));
                EXPECT_EQ(r.position(), at + n);
            }
            r.seek(3);
            EXPECT_EQ(rest_of(r), payload.substr(3));
            EXPECT_NO_THROW(r.finish());
        }
    }
}

// A compressed entry read further back than the window reads its data again;
// when the archive has gone short meanwhile, that fails, and so does every
// read after it, each with an error rather than a read of nothing.
TEST_F(archive_test, a_stream_that_cannot_be_opened_again_keeps_failing)
{
    const std::string payload = noise(osr::util::archive_entry_window + 3 * 4096 + 17);
    make_zip(tmp / "short.zip", {{"a.bin", payload, false}});
    auto r = open_archive_entry(path_of("short.zip"), "a.bin");
    std::string out(osr::util::archive_entry_window + 5000, '\0');
    ASSERT_EQ(r.read(out.data(), out.size()), out.size());
    std::filesystem::resize_file(tmp / "short.zip", 20);
    r.seek(0);
    EXPECT_THROW(r.read(out.data(), 10), std::runtime_error);
    EXPECT_THROW(r.read(out.data(), 10), std::runtime_error);
    EXPECT_THROW(r.finish(), std::runtime_error);
}

// An entry of `method` (ZIP_CM_*) holding `bytes`, alone in an archive at
// `path`; its bytes are returned.
std::string zip_of_method(const std::filesystem::path& path, const std::string& bytes,
                          zip_int32_t method)
{
    auto archive = zip_archive::open(path.string(), ZIP_CREATE | ZIP_TRUNCATE);
    const auto index = archive.add_bytes("a.bin", bytes);
    EXPECT_EQ(zip_set_file_compression(archive.get(), index, method, 0), 0);
    archive.close();
    return slurp(path);
}

// Bytes that deflate to about a third: noise in the first quarter of each
// kilobyte.
std::string partly_noise(std::size_t n)
{
    std::string s = noise(n);
    for (std::size_t i = 0; i < n; ++i)
        if (i % 1024 >= 256)
            s[i] = '\0';
    return s;
}

constexpr std::uint64_t window = osr::util::archive_entry_window;
constexpr std::uint64_t interval = osr::util::archive_inflate_interval;
// What the window holds behind the end of the last read, however far the
// stream has read ahead.
constexpr std::uint64_t kept_behind = window - 4096;

// Stored and deflated entries of several intervals, read as decoders read
// them: forward, stepping back after each read as far as the window holds,
// each byte given once; back to the window's first byte,
// nothing given again; one byte further back, given again from a seek in
// place or the last point of the inflation before it; and from the end
// backwards in steps longer than the window, as a last page is sought. Each
// read further back than the window gives again at most what it reads and
// the window, and for a deflated entry an interval more, never the entry
// from its start; the checksum still holds for the whole entry, and fails
// for a damaged one.
TEST_F(archive_test, reads_further_back_than_the_window_give_little_again)
{
    const std::string payload = partly_noise(4 * interval + 12345);
    const std::uint64_t size = payload.size();
    constexpr std::uint64_t step = 200000;
    for (const bool stored : {true, false}) {
        SCOPED_TRACE(stored ? "stored" : "deflated");
        const std::string bytes =
            zip_of_method(tmp / "big.zip", payload, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE);
        const std::uint64_t again_at_most = window + (stored ? 0 : interval);
        for (const bool from_memory : {false, true}) {
            SCOPED_TRACE(from_memory ? "from memory" : "from disk");
            auto r = from_memory ? open_archive_buffer_entry(bytes, "a.bin")
                                 : open_archive_entry(path_of("big.zip"), "a.bin");
            std::string out(step, '\0');
            // Forward, and after each read back to what the window holds of it.
            for (std::uint64_t at = 0; at < size; at += 1000) {
                r.seek(at);
                const std::size_t n = r.read(out.data(), 1000);
                ASSERT_EQ(out.substr(0, n), payload.substr(at, n));
                if (at + n >= kept_behind) {
                    r.seek(at + n - kept_behind);
                    ASSERT_EQ(r.read(out.data(), 1), 1u);
                    ASSERT_EQ(out[0], payload[at + n - kept_behind]);
                }
            }
            EXPECT_EQ(r.streamed(), size);
            r.seek(size - window);
            ASSERT_EQ(r.read(out.data(), window), window);
            EXPECT_EQ(out.substr(0, window), payload.substr(size - window));
            EXPECT_EQ(r.streamed(), size);
            r.seek(size - window - 1);
            ASSERT_EQ(r.read(out.data(), 1), 1u);
            EXPECT_EQ(out[0], payload[size - window - 1]);
            EXPECT_GT(r.streamed(), size);
            EXPECT_LE(r.streamed(), size + again_at_most);
            for (std::uint64_t at = size; at > 0;) {
                at = at > step ? at - step : 0;
                SCOPED_TRACE(at);
                const std::uint64_t before = r.streamed();
                r.seek(at);
                const std::size_t n = r.read(out.data(), step);
                ASSERT_EQ(out.substr(0, n), payload.substr(at, n));
                EXPECT_LE(r.streamed() - before, step + again_at_most);
            }
            EXPECT_NO_THROW(r.finish());
        }
        if (stored)
            continue;
        // Damaged near its end, past where any read above begins again.
        std::string damaged = bytes;
        damaged[bytes.rfind("PK\x01\x02") - 100] ^= 0x55;
        const std::string text = error_of([&] {
            auto r = open_archive_buffer_entry(damaged, "a.bin");
            std::string out(step, '\0');
            r.seek(size - step);
            r.read(out.data(), step);
            r.seek(0);
            r.read(out.data(), step);
            r.finish();
        });
        EXPECT_NE(text, "<no error>");
    }
}

// libzip inflates an entry of another compression (bzip2) itself and cannot
// seek in it: a read further back than the window reads it again from its
// start, which a reader may ask for max_archive_entry_restarts times; once
// more is refused, and the reader keeps failing so.
TEST_F(archive_test, an_entry_that_cannot_seek_is_read_from_its_start_a_bounded_number_of_times)
{
    const std::string payload = partly_noise(2 * window + 100);
    const std::string bytes = zip_of_method(tmp / "bzip2.zip", payload, ZIP_CM_BZIP2);
    auto r = open_archive_buffer_entry(bytes, "a.bin");
    const std::string refusal = "archive entry read again from its start more than " +
                                std::to_string(osr::util::max_archive_entry_restarts) +
                                " times: its compression cannot seek";
    char c = 0;
    for (int restarts = 0; restarts <= osr::util::max_archive_entry_restarts; ++restarts) {
        SCOPED_TRACE(restarts);
        r.seek(payload.size() - 1);
        ASSERT_EQ(r.read(&c, 1), 1u);
        EXPECT_EQ(c, payload.back());
        EXPECT_EQ(r.streamed(), (restarts + 1) * payload.size());
        r.seek(0);
        if (restarts < osr::util::max_archive_entry_restarts) {
            ASSERT_EQ(r.read(&c, 1), 1u);
            EXPECT_EQ(c, payload.front());
        } else {
            EXPECT_EQ(error_of([&] { r.read(&c, 1); }), refusal);
        }
    }
    r.seek(payload.size() - 1);
    EXPECT_EQ(error_of([&] { r.read(&c, 1); }), refusal);
    EXPECT_EQ(error_of([&] { r.finish(); }), refusal);
}

// The checksum and the declared length hold for the whole entry, also when
// the reader read only part of it, or skipped over some and came back.
TEST_F(archive_test, a_streamed_entry_is_checked_whole_when_finished)
{
    const std::string payload = noise(3 * 4096 + 17);
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "stored" : "deflated");
        make_zip(tmp / "ok.zip", {{"a.bin", payload, stored}});
        const std::string good = slurp(tmp / "ok.zip");
        // Damage near the end of the data, past what the reads below touch.
        std::string damaged = good;
        const std::size_t data = good.find("a.bin") + 5;
        damaged[data + (stored ? payload.size() - 10 : 2000)] ^= 0x55;
        for (const std::string* bytes : std::vector<const std::string*>{&good, &damaged}) {
            for (const bool skip : {false, true}) {
                SCOPED_TRACE(testing::Message() << (bytes == &good ? "good" : "damaged")
                                                << (skip ? ", skipping" : ""));
                const std::string text = error_of([&] {
                    auto r = open_archive_buffer_entry(*bytes, "a.bin");
                    char out[100];
                    if (skip) {
                        r.seek(9000);
                        r.read(out, 10);
                        r.seek(20);
                    }
                    r.read(out, sizeof out);
                    r.finish();
                });
                if (bytes == &good)
                    EXPECT_EQ(text, "<no error>");
                else
                    EXPECT_NE(text, "<no error>");
            }
        }
        for (std::uint32_t declared : {100u, 9999u, 20000u}) {
            SCOPED_TRACE(declared);
            const std::string bytes = with_declared_size(good, declared);
            const std::string text = error_of([&] {
                auto r = open_archive_buffer_entry(bytes, "a.bin");
                EXPECT_LE(rest_of(r).size(), declared);
                r.finish();
            });
            EXPECT_NE(text, "<no error>");
            if (!stored) {
                EXPECT_EQ(text, declared < payload.size()
                                    ? "archive entry longer than its declared size"
                                    : "archive entry shorter than its declared size");
            }
        }
    }
}

// The same refusals as a whole read, with the same texts.
TEST_F(archive_test, a_streamed_entry_is_refused_as_a_whole_read_is)
{
    const std::string bytes = slurp(bundle);
    const auto max = osr::util::max_archive_entry_size;
    using limit = osr::util::archive_total_limit;
    for (const std::string& name : {std::string{"nope"}, std::string{"audio/big.wav"}}) {
        for (const auto& [size, total] :
             {std::pair{max, std::optional<limit>{}},
              std::pair{std::uint64_t{100}, std::optional<limit>{}},
              std::pair{max, std::optional<limit>{limit{100, "arrangement.doc"}}}}) {
            SCOPED_TRACE(name + ", " + std::to_string(size));
            EXPECT_EQ(error_of([&] { open_archive_entry(bundle.string(), name, size, total); }),
                      error_of([&] { read_from_archive(bundle.string(), name, size, total); }));
            EXPECT_EQ(error_of([&] { open_archive_buffer_entry(bytes, name, size, total); }),
                      error_of([&] { read_from_archive_buffer(bytes, name, size, total); }));
        }
    }
    EXPECT_EQ(error_of([&] { open_archive_entry(path_of("missing.zip"), "a"); }),
              error_of([&] { read_from_archive(path_of("missing.zip"), "a"); }));
    auto empty = open_archive_buffer_entry(bytes, "empty");
    char out[4];
    EXPECT_EQ(empty.read(out, sizeof out), 0u);
    EXPECT_NO_THROW(empty.finish());
}

// --- end-record signatures ---------------------------------------------------

const std::string end_signature("PK\x05\x06", 4);

// `n` end-record signatures written evenly over the last 5 KB of `bytes`, as
// samples may hold them (at most one every four bytes).
std::string with_signatures(std::string bytes, std::size_t n)
{
    const std::size_t span = std::min<std::size_t>(bytes.size(), 5 * 1024);
    for (std::size_t i = 0; i < n; ++i)
        bytes.replace(bytes.size() - span + i * (span / n), 4, end_signature);
    return bytes;
}

std::size_t signatures_in(const std::string& bytes)
{
    std::size_t n = 0;
    for (auto at = bytes.find(end_signature); at != std::string::npos;
         at = bytes.find(end_signature, at + 1))
        ++n;
    return n;
}

// An archive whose comment, the only place after its end record, holds
// `comment` (libzip writes no comment of control bytes, so it is put in place
// by hand).
void make_zip_with_comment(const std::filesystem::path& path, const std::vector<entry>& entries,
                           const std::string& comment)
{
    make_zip(path, entries);
    auto bytes = slurp(path);
    ASSERT_EQ(bytes.substr(bytes.size() - 22, 4), std::string("PK\x05\x06", 4));
    osr::test::zip_put(bytes, bytes.size() - 2, static_cast<std::uint32_t>(comment.size()), 2);
    spit(path, bytes + comment);
}

// What a read returns, or the text of its refusal.
template <class F> std::string outcome_of(F f)
{
    try {
        return f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

constexpr auto max_records = static_cast<std::size_t>(osr::util::max_archive_end_records);

// Stored audio holds any bytes, the end record's signature among them: the
// archive's own directory is found first, and what lies inside its entries'
// data counts as no record, however many there are.
TEST_F(archive_test, end_record_signatures_inside_entry_data_are_data)
{
    for (const std::size_t n : {max_records - 1, max_records, max_records + 1, std::size_t{1280}}) {
        const auto audio = with_signatures(noise(64 * 1024), n);
        ASSERT_EQ(signatures_in(audio), n);
        for (const bool stored : {true, false}) {
            SCOPED_TRACE(testing::Message() << n << (stored ? " stored" : " deflated"));
            make_zip(tmp / "marked.zip", {{"audio/a.wav", audio, stored}, {"doc", "{}"}});
            const auto bytes = slurp(tmp / "marked.zip");
            for (const char* name : {"audio/a.wav", "doc"}) {
                const std::string expected = std::string(name) == "doc" ? "{}" : audio;
                EXPECT_EQ(read_from_archive(path_of("marked.zip"), name), expected) << name;
                EXPECT_EQ(read_from_archive_buffer(bytes, name), expected) << name;
                auto entry = open_archive_buffer_entry(bytes, name);
                EXPECT_EQ(rest_of(entry), expected) << name;
            }
        }
    }
}

// Whole copies of the archive's own end record, naming its own directory,
// inside an entry's data are data as well.
TEST_F(archive_test, copies_of_the_end_record_inside_entry_data_are_data)
{
    auto audio = noise(64 * 1024);
    make_zip(tmp / "plain.zip", {{"a.wav", audio, true}, {"doc", "{}"}});
    const auto plain = slurp(tmp / "plain.zip");
    const auto record = plain.substr(plain.size() - 22);
    ASSERT_EQ(record.substr(0, 4), end_signature);
    for (std::size_t i = 0; i <= max_records; ++i)
        audio.replace(audio.size() - 2048 + i * 100, record.size(), record);
    make_zip(tmp / "copies.zip", {{"a.wav", audio, true}, {"doc", "{}"}});
    const auto bytes = slurp(tmp / "copies.zip");
    ASSERT_EQ(bytes.substr(bytes.size() - 22), record); // same sizes, same directory
    EXPECT_EQ(read_from_archive(path_of("copies.zip"), "a.wav"), audio);
    EXPECT_EQ(read_from_archive_buffer(bytes, "a.wav"), audio);
}

// Outside the entries' data the limit holds as it did: a comment full of end
// records is refused, one record short of the limit reads.
TEST_F(archive_test, a_comment_full_of_end_records_is_refused)
{
    const std::string slot = end_signature + std::string(18, ' ');
    for (const std::size_t n : {max_records - 1, max_records, max_records + 1, std::size_t{2900}}) {
        SCOPED_TRACE(n);
        std::string comment;
        for (std::size_t i = 0; i < n; ++i)
            comment += slot;
        make_zip_with_comment(tmp / "comment.zip", {{"a.wav", noise(5000), true}, {"doc", "{}"}},
                              comment);
        const auto bytes = slurp(tmp / "comment.zip");
        ASSERT_EQ(signatures_in(bytes), n + 1);
        // With the archive's own, the comment's records number n + 1.
        const std::string expected =
            n + 1 > max_records ? "archive holds too many end records" : "{}";
        EXPECT_EQ(outcome_of([&] { return read_from_archive(path_of("comment.zip"), "doc"); }),
                  expected);
        EXPECT_EQ(outcome_of([&] { return read_from_archive_buffer(bytes, "doc"); }), expected);
    }
}

// Entries that share stored data full of signatures are refused for what
// they are.
TEST_F(archive_test, shared_entry_data_full_of_signatures_are_refused)
{
    for (const std::size_t n : {max_records, max_records + 1}) {
        SCOPED_TRACE(n);
        make_zip(tmp / "one.zip",
                 {{"a.wav", with_signatures(noise(64 * 1024), n), true}, {"doc", "{}"}});
        const auto bytes =
            osr::test::with_entries_sharing(slurp(tmp / "one.zip"), "a.wav", {"b.wav"});
        spit(tmp / "shared.zip", bytes);
        for (const char* read : {"doc", "b.wav"})
            expect_overlap_refused(bytes, "shared.zip", read);
    }
}

// --- the directory libzip reads ----------------------------------------------

using osr::test::zip_record_entry;

// The names of the entries libzip itself reads in `bytes`, without our checks.
std::vector<std::string> libzip_names(const std::string& bytes)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (archive == nullptr) {
        zip_source_free(source);
        return {"<not opened>"};
    }
    std::vector<std::string> names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i)
        names.emplace_back(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0));
    zip_discard(archive);
    return names;
}

// Two stored entries of the same bytes, a.wav and b.wav, and beside their own
// directory one in which c.wav, of the same size and sum, shares a.wav's
// local header and data: a directory that agrees with the other in all but
// where its entries lie.
struct two_directories
{
    zip_record_entry a = osr::test::stored_entry("a.wav", noise(1000));
    zip_record_entry b = osr::test::stored_entry("b.wav", a.data);
    std::string records = osr::test::local_record(a) + osr::test::local_record(b);
    std::string own = osr::test::directory_of({a, b});
    std::string shared = osr::test::central_record(a, 0) +
                         osr::test::central_record(osr::test::stored_entry("c.wav", a.data), 0);
};

// libzip reads the directory that the ZIP64 end record names wherever a ZIP64
// locator lies just before the end record, whatever the end record names:
// the layout is checked on that directory, and the two entries that share
// their data there are refused, from disk and from memory. Where the ZIP64
// record names the entries' own directory, that is the one read.
TEST_F(archive_test, the_directory_that_libzip_reads_is_the_one_checked)
{
    const two_directories d;
    const std::uint64_t own_at = d.records.size();
    const std::uint64_t shared_at = own_at + d.own.size();
    const std::uint64_t records_at = shared_at + d.shared.size();
    struct case_t
    {
        const char* name;
        std::uint64_t zip64_names; // the directory the ZIP64 end record names
        std::uint64_t end_names;   // the one the end record names
        std::vector<std::string> libzip_reads;
    };
    const std::vector<case_t> cases{
        {"ZIP64 record naming the shared directory", shared_at, own_at, {"a.wav", "c.wav"}},
        {"ZIP64 record naming the own directory", own_at, shared_at, {"a.wav", "b.wav"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t size = c.zip64_names == own_at ? d.own.size() : d.shared.size();
        const std::string bytes =
            d.records + d.own + d.shared +
            osr::test::zip64_end_records(2, size, c.zip64_names, records_at) +
            osr::test::end_record(2, c.end_names == own_at ? d.own.size() : d.shared.size(),
                                  c.end_names);
        ASSERT_EQ(libzip_names(bytes), c.libzip_reads);
        spit(tmp / "two.zip", bytes);
        if (c.libzip_reads.back() == "c.wav") {
            expect_overlap_refused(bytes, "two.zip", "a.wav");
        } else {
            EXPECT_EQ(read_from_archive(path_of("two.zip"), "b.wav"), d.a.data);
            EXPECT_EQ(read_from_archive_buffer(bytes, "a.wav"), d.a.data);
        }
    }
}

// An end record inside an entry's data is no record the limit counts, but
// libzip may read the directory it names: here the archive's own directory
// names, for its second entry, bytes that are no local header, libzip finds
// that directory inconsistent and reads the one named from inside a.wav,
// where b.wav lies inside a.wav's data. That one is checked, and refused.
TEST_F(archive_test, a_directory_named_from_inside_an_entry_is_checked)
{
    const zip_record_entry b = osr::test::stored_entry("b.wav", std::string(100, 'b'));
    const std::string inner_b = osr::test::local_record(b);
    const zip_record_entry a =
        osr::test::stored_entry("a.wav", std::string(50, 'x') + inner_b + std::string(50, 'y'));
    std::string bytes = osr::test::local_record(a);
    const std::uint64_t b_at = bytes.size() - a.data.size() + 50;
    const std::string inner = osr::test::central_record(a, 0) + osr::test::central_record(b, b_at);
    const std::uint64_t inner_at = bytes.size();
    bytes += inner;
    const std::uint64_t inner_end_at = bytes.size();
    bytes += osr::test::end_record(2, inner.size(), inner_at);
    const std::string own =
        osr::test::central_record(a, 0) + osr::test::central_record(b, inner_end_at - 10);
    const std::uint64_t own_at = bytes.size();
    bytes += own + osr::test::end_record(2, own.size(), own_at);
    ASSERT_EQ(libzip_names(bytes), (std::vector<std::string>{"a.wav", "b.wav"}));
    spit(tmp / "inner.zip", bytes);
    expect_overlap_refused(bytes, "inner.zip", "b.wav");
}

// An archive whose end record says 0xFFFF... and whose ZIP64 end record names
// its directory, as archives of many entries or of large ones have, reads.
TEST_F(archive_test, an_honest_zip64_archive_reads)
{
    const std::vector<zip_record_entry> entries{osr::test::stored_entry("doc", "{}"),
                                                osr::test::deflated_entry("audio/a.wav", big),
                                                osr::test::stored_entry("audio/b.wav", big)};
    const std::string bytes = osr::test::zip_written_by_hand(entries, true);
    ASSERT_NE(bytes.find("PK\x06\x06"), std::string::npos);
    spit(tmp / "zip64.zip", bytes);
    for (const auto& e : entries) {
        const std::string expected = e.name == "doc" ? "{}" : big;
        EXPECT_EQ(read_from_archive(path_of("zip64.zip"), e.name), expected) << e.name;
        EXPECT_EQ(read_from_archive_buffer(bytes, e.name), expected) << e.name;
        auto entry = open_archive_buffer_entry(bytes, e.name);
        EXPECT_EQ(rest_of(entry), expected) << e.name;
        EXPECT_NO_THROW(entry.finish());
    }
}

} // namespace
