/*
 * Checks loading a document by path or from the bytes of a bundle, mostly through one question:
 * what the relative name "audio/x.wav" becomes. doc_text writes a document with that single audio
 * file, make_zip wraps it in a bundle, and path_of reads the resolved name back out of the loaded
 * document. Plain files resolve against a folder or a given location, bundles against themselves.
 * The failure test builds one broken input per reason and expects the message to tell that reason.
 */
#include "osr/format/load_document.hpp"

#include "support.hpp"

#include "osr/util/archive.hpp"
#include "tests/support/current_folder.hpp"
#include "tests/support/file_checks.hpp"
#include "tests/support/temp_dir.hpp"

#include <zip.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace osr;
using namespace osr::model;
namespace fs = std::filesystem;
using test::error_of;

// doc_text writes this id as the key and path_of looks it up again, so both have to use the same
// one.
const std::string audio_id = test::id_text('1');

// The version is a parameter so that a test can ask for one the loader refuses, such as "11.0.0".
std::string doc_text(const std::string& version = "10.0.0")
{
    return R"({"version": ")" + version + R"(", "arrangement": {"audio_files": [{"key": ")" +
           audio_id + R"(", "value": "audio/x.wav"}]}})";
}

std::string path_of(const document_t& d)
{
    return d.arrangement.audio_files.at(util::parse_uuid<audio_file_tag>(audio_id));
}

// The entry called name is added first, which with_declared_size relies on when it patches the
// first headers it finds. ASSERT_EQ needs a function returning void, and on failure it leaves this
// helper but not the test that called it.
void make_zip(const fs::path& path, const std::string& name, const std::string& bytes)
{
    auto archive = util::zip_archive::open(path.string(), ZIP_CREATE | ZIP_TRUNCATE);
    const auto index = archive.add_bytes(name, bytes);
    // Stored without compression, the document's bytes stand in the archive as they are, with
    // equal packed and unpacked sizes until a test changes what the headers declare.
    ASSERT_EQ(zip_set_file_compression(archive.get(), index, ZIP_CM_STORE, 0), 0);
    archive.add_bytes("audio/x.wav", "not really audio");
    archive.close();
}

// The uncompressed size both headers of the first entry declare.
std::string with_declared_size(std::string bytes, std::uint32_t size)
{
    // In the zip format the uncompressed size lies 22 bytes into a local file header and 24 bytes
    // into a central directory header. Both have to change, or the two would contradict each
    // other. The bytes must come from a real archive, since the positions found are used directly.
    for (const auto& [signature, offset] :
         {std::pair<std::string, std::size_t>{"PK\x03\x04", 22}, {"PK\x01\x02", 24}}) {
        const std::size_t at = bytes.find(signature);
        for (int i = 0; i < 4; ++i) {
            // Zip numbers are little-endian: 0xffffff00 is written as the bytes 00 ff ff ff.
            bytes[at + offset + i] = static_cast<char>((size >> (8 * i)) & 0xff);
        }
    }
    return bytes;
}

class load_document_test : public test::temp_dir_test
{
};

TEST_F(load_document_test, a_plain_file_resolves_against_its_folder_or_the_given_location)
{
    const fs::path file = tmp / "song.json";
    test::write_file(file, doc_text());
    EXPECT_EQ(path_of(load_document(file.string(), document_location_none{})),
              (tmp / "audio/x.wav").string());
    // A URL location wins over the folder of the file: its last part, s.json, gives way to the
    // audio name.
    EXPECT_EQ(path_of(load_document(file.string(), document_location_url{"http://h/p/s.json"})),
              "http://h/p/audio/x.wav");
    EXPECT_EQ(load_document(file.string(), {}).version, (format::version{10, 0, 0}));
}

TEST_F(load_document_test, a_bundle_resolves_against_itself_whatever_the_location)
{
    const fs::path bundle = tmp / "song.osrmelvador";
    make_zip(bundle, bundle_document_entry, doc_text());
    const std::string expected = "bundle:" + bundle.string() + ":audio/x.wav";
    EXPECT_EQ(path_of(load_document(bundle.string(), document_location_none{})), expected);
    // Were the location used, the audio would come out as a plain path under tmp.
    EXPECT_EQ(path_of(load_document(bundle.string(), document_location_file{tmp / "x.json"})),
              expected);

    const std::string bytes = test::read_file(bundle);
    // Bytes alone have no path to name, so the audio keeps its name inside the bundle.
    EXPECT_EQ(path_of(load_document_from_bundle_content(bytes)), "audio/x.wav");
}

// Bundle bytes known by a path: where that path holds the very bundle, the
// audio is named in it on disk; anywhere else it stays an entry of the bytes.
TEST_F(load_document_test, bundle_bytes_name_their_audio_on_disk_only_where_the_path_holds_them)
{
    const fs::path bundle = tmp / "song.osrmelvador";
    make_zip(bundle, bundle_document_entry, doc_text());
    const std::string bytes = test::read_file(bundle);
    const fs::path other = tmp / "other.osrmelvador";
    // This bundle has the same document text but other audio, so comparing the documents alone
    // would wrongly take it for the one in bytes.
    auto archive = util::zip_archive::open(other.string(), ZIP_CREATE | ZIP_TRUNCATE);
    archive.add_bytes(bundle_document_entry, doc_text());
    archive.add_bytes("audio/x.wav", "other audio");
    archive.close();
    const fs::path plain = tmp / "plain.json";
    test::write_file(plain, doc_text());
    const std::string on_disk = "bundle:" + bundle.string() + ":audio/x.wav";
    // Just the first two rows hold the same bundle on disk. The path with a dot in it comes out in
    // its plain form, and a path that leads nowhere or to something else is no error: the audio
    // stays an entry of the bytes.
    const struct
    {
        const char* what;
        std::string path;
        std::string audio;
    } rows[] = {
        {"the bundle itself", bundle.string(), on_disk},
        {"the bundle by a path with dots", (tmp / "." / "song.osrmelvador").string(), on_disk},
        {"a bundle whose audio differs", other.string(), "audio/x.wav"},
        {"a plain document", plain.string(), "audio/x.wav"},
        {"no file", (tmp / "none.osrmelvador").string(), "audio/x.wav"},
        {"a folder", tmp.path().string(), "audio/x.wav"},
        {"a bare name", "song.osrmelvador", "audio/x.wav"},
        {"nothing", "", "audio/x.wav"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(path_of(load_document_from_bundle_content(bytes, row.path)), row.audio);
    }
    // A bare name is taken in the current folder, as every path is.
    test::current_folder here{tmp.path()};
    EXPECT_EQ(path_of(load_document_from_bundle_content(bytes, "song.osrmelvador")), on_disk);
}

TEST_F(load_document_test, failures_name_their_real_reason)
{
    const fs::path newer = tmp / "newer.osrmelvador";
    make_zip(newer, bundle_document_entry, doc_text("11.0.0"));
    const fs::path no_entry = tmp / "empty.osrmelvador";
    make_zip(no_entry, "other.json", doc_text());
    const fs::path legacy = tmp / "legacy.osrmelvador";
    make_zip(legacy, bundle_document_entry, "0, sections 1;\n");
    const fs::path broken = tmp / "broken.osrmelvador";
    // The text starts with the signature of a local file header, so it looks like a zip at first
    // and fails when it is opened as one.
    test::write_file(broken, "PK\x03\x04 and nothing of a zip");
    const fs::path huge = tmp / "huge.osrmelvador";
    make_zip(huge, bundle_document_entry, doc_text());
    // An entry that declares 4 GiB is refused before anything is read.
    test::write_file(huge, with_declared_size(test::read_file(huge), 0xffffff00u));

    // Named pipes would hold the reader until somebody writes to them.
    test::make_fifo(tmp / "pipe.osrmelvador");
    test::make_fifo(tmp / "pipe.txt"); // where a legacy text would be

    // Matched as fragments. Where a message carries a path, the row includes it, so the error has
    // to name the file that was asked for.
    const std::pair<std::string, std::string> cases[] = {
        {(tmp / "pipe.osrmelvador").string(), "not a regular file"},
        {(tmp / "pipe.txt").string(), "not a regular file"},
        {newer.string(), "document uses a newer version of the format"},
        {no_entry.string(), "arrangement.osrmelvador doesn't exist in " + no_entry.string()},
        {legacy.string(), "Error parsing file, line: "},
        {broken.string(), "Not a zip archive"},
        {huge.string(), "archive entry too large"},
        {tmp.path().string(), "cannot open a folder as a document: " + tmp.path().string()},
        {(tmp / "missing.json").string(), "No such file or directory"},
    };
    for (const auto& [path, message] : cases) {
        const std::string got = error_of([&] { load_document(path, {}); });
        EXPECT_NE(got.find(message), std::string::npos) << path << ": got \"" << got << "\"";
    }

    EXPECT_EQ(error_of([&] { load_document_from_bundle_content(test::read_file(newer)); }),
              "document uses a newer version of the format");
    // Without a path the message says "archive" where the same failure above names the file.
    EXPECT_EQ(error_of([&] { load_document_from_bundle_content(test::read_file(no_entry)); }),
              "arrangement.osrmelvador doesn't exist in archive");
    EXPECT_NE(error_of([&] {
                  load_document_from_bundle_content(test::read_file(huge));
              }).find("archive entry too large"),
              std::string::npos);
}

// Relative names are taken against the current folder, for plain files and
// bundles alike, and the audio paths come out absolute.
TEST_F(load_document_test, a_relative_path_opens_against_the_current_folder)
{
    make_zip(tmp / "rel.osrmelvador", bundle_document_entry, doc_text());
    fs::create_directory(tmp / "sub");
    test::write_file(tmp / "sub" / "rel.json", doc_text());
    const test::current_folder here{tmp.path()};
    // The last row goes through "sub/.." and has to give the same audio path as the row before it,
    // so the result is normalised and not just joined.
    const std::pair<std::string, std::string> cases[] = {
        {"rel.osrmelvador", "bundle:" + (tmp / "rel.osrmelvador").string() + ":audio/x.wav"},
        {"sub/rel.json", (tmp / "sub" / "audio" / "x.wav").string()},
        {"./sub/../sub/rel.json", (tmp / "sub" / "audio" / "x.wav").string()},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(path_of(load_document(path, {})), expected) << path;
    }
    // A relative location given with the file resolves the same way.
    EXPECT_EQ(path_of(load_document("sub/rel.json", document_location_file{"sub/x.json"})),
              (tmp / "sub" / "audio" / "x.wav").string());
}

} // namespace
