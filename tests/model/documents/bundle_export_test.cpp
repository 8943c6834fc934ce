#include "osr/model/documents/bundle_export.hpp"

#include "osr/format/load_document.hpp"
#include "osr/model/documents/audio_loading.hpp"
#include "osr/model/documents/bundle_paths.hpp"
#include "osr/model/documents/document_audio.hpp"
#include "osr/util/archive.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/ffmpeg_reader.hpp"
#include "tests/support/forked.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <zip.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace osr::model;
namespace fs = std::filesystem;

audio_file_id aid(std::uint64_t n)
{
    return {n, 0};
}

struct entry_info
{
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    bool operator==(const entry_info&) const = default;
};

// Every entry as libzip reads it; reading to the end checks the data against
// the stored CRC.
std::vector<entry_info> libzip_entries(const fs::path& bundle)
{
    auto archive = osr::util::zip_archive::open(bundle.string(), ZIP_RDONLY | ZIP_CHECKCONS);
    std::vector<entry_info> out;
    const auto n = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        EXPECT_EQ(zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st), 0);
        std::string data;
        archive.read_entry(
            static_cast<std::uint64_t>(i), [&](const char* d, std::size_t k) { data.append(d, k); },
            osr::util::max_archive_entry_size);
        EXPECT_EQ(data.size(), st.size) << st.name;
        out.push_back({st.name, st.size, st.crc});
    }
    return out;
}

// The same through python3's zipfile, which also checks every CRC.
std::vector<entry_info> python_entries(const fs::path& bundle)
{
    const std::string command = "python3 -S -c 'import sys, zipfile\n"
                                "z = zipfile.ZipFile(sys.argv[1])\n"
                                "assert z.testzip() is None\n"
                                "assert z.comment == b\"\"\n"
                                "for i in z.infolist(): print(i.filename, i.file_size, i.CRC)' " +
                                bundle.string();
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::vector<entry_info> out;
    char name[4096];
    unsigned long long size = 0;
    unsigned long crc = 0;
    while (std::fscanf(pipe.get(), "%4095s %llu %lu", name, &size, &crc) == 3)
        out.push_back({name, size, static_cast<std::uint32_t>(crc)});
    EXPECT_EQ(pclose(pipe.release()), 0);
    return out;
}

std::vector<std::string> names(const std::vector<entry_info>& entries)
{
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.name);
    return out;
}

class bundle_export : public osr::test::temp_dir_test
{
protected:
    document_t doc;
    audio_cache cache;
    std::vector<double> progress;
    osr::util::cancellation_token token;

    // A 16-bit WAV of the given length; decoded into the cache when `decoded`.
    std::string add_audio(std::uint64_t n, const fs::path& relative, double seconds = 0.05,
                          int channels = 1, bool decoded = true, int format = 0)
    {
        const fs::path path = tmp / relative;
        fs::create_directories(path.parent_path());
        osr::test::write_audio_file(
            path, osr::test::make_sine(220.0 * static_cast<double>(n), seconds, 8000, channels),
            format);
        doc.arrangement.audio_files = doc.arrangement.audio_files.set(aid(n), path.string());
        doc.arrangement.audio_file_order = doc.arrangement.audio_file_order.push_back(aid(n));
        if (decoded)
            cache.entries =
                cache.entries.set(aid(n), {path.string(), load_audio_from_path(path.string())});
        return path.string();
    }

    // Noise, so that deflate has real work; decoded into the cache.
    void add_noise(std::uint64_t n, const fs::path& relative, double seconds)
    {
        osr::test::audio_data noise;
        noise.sample_rate = 44100;
        std::mt19937 rng{7};
        std::uniform_real_distribution<float> d{-0.5f, 0.5f};
        noise.samples.resize(static_cast<std::size_t>(44100 * seconds));
        for (auto& s : noise.samples)
            s = d(rng);
        const fs::path path = tmp / relative;
        fs::create_directories(path.parent_path());
        osr::test::write_audio_file(path, noise);
        doc.arrangement.audio_files = doc.arrangement.audio_files.set(aid(n), path.string());
        cache.entries =
            cache.entries.set(aid(n), {path.string(), load_audio_from_path(path.string())});
    }

    export_result run(const fs::path& out, std::optional<osr::audio::settings> settings = {},
                      bool minimize = false)
    {
        return export_bundle(out.string(), doc, std::move(settings), minimize, cache, token,
                             [this](double p) { progress.push_back(p); });
    }

    // 16-bit samples encode back unchanged at their own width.
    static osr::audio::settings flac(int bits = 16, const std::string& device = ".flac")
    {
        osr::audio::settings s;
        s.device = device;
        s.sample_rate = 0;
        s.bit_depth = bits;
        return s;
    }

    // The integers of a bundle's entry, as libsndfile reads them.
    std::vector<int> entry_ints(const fs::path& bundle, const std::string& entry)
    {
        const fs::path file = tmp / ("entry_" + fs::path(entry).filename().string());
        osr::test::write_bytes(file, osr::util::read_from_archive(bundle.string(), entry));
        return osr::test::read_audio_ints(file);
    }

    // Only the given names in the folder: no temporary file left behind.
    static std::vector<std::string> listing(const fs::path& folder)
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Reopens the bundle and checks every file decodes to what the cache held.
    void expect_same_audio(const fs::path& bundle, std::size_t expected_files)
    {
        auto [reopened, decoded] = load_document_and_audio(bundle.string());
        EXPECT_EQ(reopened.arrangement.audio_files.size(), expected_files);
        EXPECT_EQ(decoded.entries.size(), expected_files);
        for (const auto& [id, entry] : decoded.entries) {
            EXPECT_TRUE(is_bundle_path_format(entry.path)) << entry.path;
            const auto* now = find_audio(decoded, id);
            const auto* before = find_audio(cache, id);
            ASSERT_NE(now, nullptr) << entry.path;
            ASSERT_NE(before, nullptr) << entry.path;
            ASSERT_EQ(now->frames(), before->frames());
            EXPECT_TRUE(std::equal(now->left.samples.begin(), now->left.samples.end(),
                                   before->left.samples.begin()));
            EXPECT_TRUE(std::equal(now->right.samples.begin(), now->right.samples.end(),
                                   before->right.samples.begin()));
        }
        auto a = reopened.arrangement;
        auto b = doc.arrangement;
        a.audio_files = b.audio_files = {};
        EXPECT_EQ(a, b);
        EXPECT_EQ(reopened.editor, doc.editor);
    }
};

TEST_F(bundle_export, copy_mode_writes_folders_then_files_then_the_document)
{
    const auto x = add_audio(1, "p/a/x.wav");
    const auto y = add_audio(2, "p/a/b/y.wav", 0.05, 2);
    const fs::path out = tmp / "out.osrmelvador";
    ASSERT_EQ(run(out), export_result{export_success{}});

    const auto entries = libzip_entries(out);
    EXPECT_EQ(entries, python_entries(out));
    // The map's order decides the order of the file entries.
    std::vector<std::string> expected;
    for (const auto& [id, path] : doc.arrangement.audio_files) {
        if (path == x)
            expected.push_back("x.wav");
        else
            expected.insert(expected.end(), {"b/", "b/y.wav"});
    }
    expected.push_back("arrangement.osrmelvador");
    EXPECT_EQ(names(entries), expected);
    for (const auto& e : entries) {
        if (e.name == "x.wav") {
            EXPECT_EQ(e.size, fs::file_size(x));
        } else if (e.name == "b/y.wav") {
            EXPECT_EQ(e.size, fs::file_size(y));
        }
    }
    const document_t stored = load_document_from_bundle_content(osr::test::read_bytes(out));
    EXPECT_EQ(stored.arrangement.audio_files.at(aid(1)), "x.wav");
    EXPECT_EQ(stored.arrangement.audio_files.at(aid(2)), "b/y.wav");
    expect_same_audio(out, 2);
    // Copy mode: 0 when writing starts, the library's steps, 1 at the end.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), 0.0);
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST_F(bundle_export, reencoding_to_flac_reopens_with_identical_audio)
{
    add_audio(1, "p/drums/kick.wav");
    add_audio(2, "p/drums/snare.wav", 0.05, 2);
    const fs::path out = tmp / "out.osrmelvador";
    ASSERT_EQ(run(out, flac()), export_result{export_success{}});
    const auto entries = libzip_entries(out);
    EXPECT_EQ(entries, python_entries(out));
    EXPECT_EQ(names(entries).back(), "arrangement.osrmelvador");
    const document_t stored = load_document_from_bundle_content(osr::test::read_bytes(out));
    EXPECT_EQ(stored.arrangement.audio_files.at(aid(1)), "kick.flac");
    EXPECT_EQ(stored.arrangement.audio_files.at(aid(2)), "snare.flac");
    expect_same_audio(out, 2);

    ASSERT_GE(progress.size(), 6u);
    EXPECT_EQ(std::vector<double>(progress.begin(), progress.begin() + 4),
              (std::vector<double>{0.0, 0.25, 0.5, 0.5}));
    EXPECT_EQ(progress[4], 0.5); // writing starts
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(progress.begin() + 4, progress.end()));
}

// A 16-bit source re-encoded to 16-bit FLAC is its source bit for bit, noise
// and a tone alike.
TEST_F(bundle_export, a_16_bit_source_reencoded_to_flac_is_its_source_bit_for_bit)
{
    add_noise(1, "p/noise.wav", 3.0);
    const auto tone = add_audio(2, "p/tone.wav", 1.0, 2);
    const fs::path out = tmp / "out.osrmelvador";
    ASSERT_EQ(run(out, flac()), export_result{export_success{}});
    EXPECT_EQ(entry_ints(out, "noise.flac"), osr::test::read_audio_ints(tmp / "p/noise.wav"));
    EXPECT_EQ(entry_ints(out, "tone.flac"), osr::test::read_audio_ints(tone));
}

// A re-encode to CAF/ALAC holds the integers of the decoded audio at 16 and
// 24 bits, read with libsndfile and with FFmpeg; 20 and 32 bits are refused
// before the bundle is created.
TEST_F(bundle_export, a_reencode_to_caf_holds_the_audio_exactly_and_unwritten_depths_are_refused)
{
    // Six partials over noise at -43 dBFS, in 24 bits: where libsndfile's
    // own encoder overran its packet table and stored wrong samples.
    osr::test::audio_data d;
    d.channels = 2;
    d.sample_rate = 44100;
    std::mt19937 rng{3};
    std::uniform_real_distribution<float> noise{-0.007f, 0.007f};
    for (int i = 0; i < 10 * 44100; ++i)
        for (int c = 0; c < 2; ++c) {
            double v = 0.0;
            for (int k = 1; k <= 6; ++k)
                v += 0.12 / k * std::sin(2 * 3.141592653589793 * (110.0 + 36.7 * c) * k * i / 44100.0);
            d.samples.push_back(static_cast<float>(v) + noise(rng));
        }
    const fs::path source = tmp / "p" / "mix.wav";
    fs::create_directories(source.parent_path());
    osr::test::write_audio_file(source, d, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    doc.arrangement.audio_files = doc.arrangement.audio_files.set(aid(1), source.string());
    cache.entries = cache.entries.set(aid(1), {source.string(), load_audio_from_path(source.string())});
    const auto want = osr::test::read_audio_ints(source);
    for (const int bits : {16, 24}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        const fs::path out = tmp / ("caf" + std::to_string(bits) + ".osrmelvador");
        ASSERT_EQ(run(out, flac(bits, ".caf")), export_result{export_success{}});
        std::vector<int> expected = want;
        if (bits == 16)
            for (auto& v : expected)
                v = osr::test::plain_integer(static_cast<float>(std::ldexp(v, -31)), 16);
        EXPECT_TRUE(entry_ints(out, "mix.caf") == expected);
        const fs::path entry = tmp / "ffmpeg.caf";
        osr::test::write_bytes(entry, osr::util::read_from_archive(out.string(), "mix.caf"));
        EXPECT_TRUE(osr::test::ffmpeg_read(entry).ints == expected);
    }
    for (const int bits : {20, 32}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        const fs::path out = tmp / ("refused" + std::to_string(bits) + ".osrmelvador");
        EXPECT_THROW(run(out, flac(bits, ".caf")), std::runtime_error);
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(listing(tmp.path()), (std::vector<std::string>{"caf16.osrmelvador", "caf24.osrmelvador",
                                                          "entry_mix.caf", "ffmpeg.caf", "p"}));
    }
}

// Entries carry a fixed date, not the clock's or the source file's: the same
// document and audio give the same bytes, copied or re-encoded.
TEST_F(bundle_export, the_same_project_gives_the_same_bundle_bytes)
{
    const auto x = add_audio(1, "p/a/x.wav");
    add_audio(2, "p/a/b/y.wav", 0.05, 2);
    for (const auto& settings : {std::optional<osr::audio::settings>{}, std::optional{flac()}}) {
        const fs::path first = tmp / "first.osrmelvador";
        const fs::path second = tmp / "second.osrmelvador";
        fs::last_write_time(x, fs::file_time_type::clock::now() - std::chrono::hours{24 * 400});
        ASSERT_EQ(run(first, settings), export_result{export_success{}});
        fs::last_write_time(x, fs::file_time_type::clock::now());
        ASSERT_EQ(run(second, settings), export_result{export_success{}});
        EXPECT_EQ(osr::test::read_bytes(first), osr::test::read_bytes(second));

        const std::string command = "python3 -S -c 'import sys, zipfile\n"
                                    "z = zipfile.ZipFile(sys.argv[1])\n"
                                    "assert {i.date_time for i in z.infolist()} == "
                                    "{(1980, 1, 1, 0, 0, 0)}' " +
                                    first.string();
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
}

TEST_F(bundle_export, target_extension_follows_the_device_text)
{
    const struct
    {
        std::string device;
        std::string entry;
    } cases[] = {{".flac", "kick.flac"}, {"Take.OGG", "kick.ogg"}};
    add_audio(1, "p/kick.wav");
    for (const auto& c : cases) {
        auto s = flac();
        s.device = c.device;
        const fs::path out = tmp / ("out" + c.device + ".osrmelvador");
        ASSERT_EQ(run(out, s), export_result{export_success{}}) << c.device;
        EXPECT_EQ(names(libzip_entries(out)).front(), c.entry);
    }
}

TEST_F(bundle_export, entry_names_stay_unique)
{
    // kick.wav and kick.aiff both become kick.flac.
    add_audio(1, "p/kick.wav");
    add_audio(2, "p/kick.aiff", 0.05, 1, true, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    const fs::path out = tmp / "out.osrmelvador";
    ASSERT_EQ(run(out, flac()), export_result{export_success{}});
    EXPECT_EQ(libzip_entries(out).size(), 3u);
    const document_t stored = load_document_from_bundle_content(osr::test::read_bytes(out));
    EXPECT_NE(stored.arrangement.audio_files.at(aid(1)), stored.arrangement.audio_files.at(aid(2)));
    std::vector<std::string> stored_names{stored.arrangement.audio_files.at(aid(1)),
                                          stored.arrangement.audio_files.at(aid(2))};
    std::sort(stored_names.begin(), stored_names.end());
    EXPECT_EQ(stored_names, (std::vector<std::string>{"kick.flac", "kick_2.flac"}));
    expect_same_audio(out, 2);
}

TEST_F(bundle_export, minimized_pieces_get_names_of_their_own)
{
    // x.wav is cut into x_1, which p/x_1.wav already is.
    add_audio(1, "p/x.wav", 1.0);
    add_audio(2, "p/x_1.wav", 0.5);
    section s;
    s.id = {9, 9};
    region cut;
    cut.audio_id = aid(1);
    cut.buffer_start = 0.25;
    cut.duration_raw = 0.25;
    region whole = cut;
    whole.audio_id = aid(2);
    whole.buffer_start = 0.0;
    whole.duration_raw = 1.0;
    s.regions = s.regions.set({3, 3}, lane{cut, whole});
    doc.arrangement.sections = doc.arrangement.sections.insert(s);
    doc.arrangement.section_order = doc.arrangement.section_order.push_back(s.id);
    track t;
    t.id = {3, 3};
    doc.arrangement.tracks = doc.arrangement.tracks.insert(t);
    doc.arrangement.track_order = doc.arrangement.track_order.push_back(t.id);
    const fs::path out = tmp / "out.osrmelvador";
    ASSERT_EQ(run(out, flac(), true), export_result{export_success{}});
    auto entries = names(libzip_entries(out));
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries,
              (std::vector<std::string>{"arrangement.osrmelvador", "x_1.flac", "x_2.flac"}));
    auto [reopened, decoded] = load_document_and_audio(out.string());
    EXPECT_EQ(decoded.entries.size(), 2u);
    const auto& lane = reopened.arrangement.sections.at({9, 9}).regions.at({3, 3});
    EXPECT_NE(lane[0].audio_id, lane[1].audio_id);
    EXPECT_EQ(find_audio(decoded, lane[0].audio_id)->frames().value, 2001);
    EXPECT_NE(find_audio(decoded, lane[1].audio_id), nullptr);
}

TEST_F(bundle_export, a_bundle_exports_again_onto_itself)
{
    add_audio(1, "p/a/x.wav");
    add_audio(2, "p/a/y.wav");
    const fs::path first = tmp / "s.osrmelvador";
    ASSERT_EQ(run(first), export_result{export_success{}});
    auto [reopened, decoded] = load_document_and_audio(first.string());
    EXPECT_EQ(reopened.arrangement.audio_files.at(aid(1)),
              make_bundled_path(first.string(), "x.wav"));
    doc = reopened;
    cache = decoded;
    ASSERT_EQ(run(first), export_result{export_success{}});
    EXPECT_EQ(names(python_entries(first)),
              (std::vector<std::string>{"x.wav", "y.wav", "arrangement.osrmelvador"}));
    expect_same_audio(first, 2);
}

TEST_F(bundle_export, a_project_without_audio_exports_its_document)
{
    doc.arrangement.meta.track_title = "silence";
    const fs::path out = tmp / "out.osrmelvador";
    ASSERT_EQ(run(out), export_result{export_success{}});
    EXPECT_EQ(names(libzip_entries(out)), std::vector<std::string>{"arrangement.osrmelvador"});
    const document_t stored = load_document_from_bundle_content(osr::test::read_bytes(out));
    EXPECT_EQ(stored.arrangement.meta.track_title, "silence");
}

TEST_F(bundle_export, minimize_without_settings_fails_before_touching_the_file)
{
    add_audio(1, "p/x.wav");
    const fs::path out = tmp / "out.osrmelvador";
    osr::test::write_bytes(out, "the old bundle");
    EXPECT_THROW(
        {
            try {
                run(out, std::nullopt, true);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "audio minimization requires a format!");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(osr::test::read_bytes(out), "the old bundle");
    EXPECT_EQ(listing(tmp.path()), (std::vector<std::string>{"out.osrmelvador", "p"}));
}

TEST_F(bundle_export, a_missing_file_is_left_out_and_reported_after_the_bundle_is_written)
{
    add_audio(1, "p/a.wav");
    // Removed before it was decoded: nothing holds its audio.
    const auto missing = add_audio(2, "p/b.wav", 0.05, 1, false);
    add_audio(3, "p/c.wav");
    fs::remove(missing);
    const fs::path out = tmp / "out.osrmelvador";
    osr::test::log_capture log;
    try {
        run(out);
        ADD_FAILURE() << "no exception";
    } catch (const export_incomplete_error& e) {
        EXPECT_STREQ(e.what(),
                     "out.osrmelvador has been exported but some audio samples are missing");
        EXPECT_EQ(e.missing(), "missing: " + missing + " (File is not loaded)");
    }
    EXPECT_TRUE(log.contains("error while exporting audio file (" + missing + ")")) << log.text();
    EXPECT_EQ(libzip_entries(out).size(), 3u);
    const document_t stored = load_document_from_bundle_content(osr::test::read_bytes(out));
    EXPECT_EQ(stored.arrangement.audio_files.at(aid(2)), missing);
    EXPECT_EQ(stored.arrangement.audio_files.at(aid(1)), "a.wav");
}

// Audio removed after it was decoded: the cache holds its only copy, which
// goes in as FLAC, sample for sample, in both modes.
TEST_F(bundle_export, a_file_removed_after_its_decode_is_packed_from_the_cache)
{
    add_audio(1, "p/a.wav");
    const auto removed = add_audio(2, "p/b.wav");
    fs::remove(removed);
    for (const bool copy : {true, false}) {
        SCOPED_TRACE(copy ? "copied" : "encoded to FLAC");
        const fs::path out = tmp / (copy ? "copy.osrmelvador" : "flac.osrmelvador");
        std::optional<osr::audio::settings> settings;
        if (!copy) {
            settings = flac();
            settings->bit_depth = 24;
        }
        EXPECT_EQ(run(out, settings), export_result{export_success{}});
        const auto [reopened, audio] = load_document_and_audio(out.string());
        EXPECT_EQ(reopened.arrangement.audio_files.at(aid(2)),
                  make_bundled_path(out.string(), "b.flac"));
        ASSERT_NE(find_audio(audio, aid(2)), nullptr);
        EXPECT_EQ(find_audio(audio, aid(2))->left.samples,
                  find_audio(cache, aid(2))->left.samples);
    }
}

// A take whose write the disk refused: its file is missing or the empty
// reservation of its name, and the cache holds its only copy, which both
// modes pack whole. The cache may hold an ended take as it was recorded
// (before its write, or short of memory for one block): that is whole too. A
// take the cache does not hold whole is reported.
TEST_F(bundle_export, a_take_held_only_in_the_cache_is_packed_from_it)
{
    const std::vector<float> samples{0.25f, -0.5f, 0.125f, 0.0f};
    const auto take = osr::audio::make_mono_buffer({0.25f, -0.5f, 0.125f, 0.0f}, 48000);
    const auto recorded = [&](bool ended) {
        osr::persist::vector<float> v;
        for (float x : samples)
            v = v.push_back(x);
        return osr::audio::recording_stereo_buffer{{v, 48000}, {v, 48000}, ended};
    };
    enum class held { decoded, recorded, growing, failed };
    enum class on_disk { missing, reserved, written };
    const struct
    {
        const char* what;
        on_disk file;
        held cache;
        std::optional<osr::audio::settings> settings;
    } rows[] = {
        {"reserved, copied", on_disk::reserved, held::decoded, std::nullopt},
        {"missing, copied", on_disk::missing, held::decoded, std::nullopt},
        {"reserved, as FLAC", on_disk::reserved, held::decoded, flac()},
        {"reserved, held as recorded, copied", on_disk::reserved, held::recorded, std::nullopt},
        {"missing, held as recorded, as FLAC", on_disk::missing, held::recorded, flac()},
        {"written, held as recorded, copied", on_disk::written, held::recorded, std::nullopt},
        {"written, held as recorded, as FLAC", on_disk::written, held::recorded, flac()},
        {"reserved, not held, copied", on_disk::reserved, held::failed, std::nullopt},
        {"reserved, still growing, copied", on_disk::reserved, held::growing, std::nullopt},
        {"written, still growing, as FLAC", on_disk::written, held::growing, flac()},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        doc = {};
        cache = {};
        add_audio(1, "p/kick.wav");
        const fs::path file = tmp / "p" / "recordings" / "take.wav";
        fs::create_directories(file.parent_path());
        fs::remove(file);
        if (r.file == on_disk::reserved)
            osr::test::write_bytes(file, "");
        if (r.file == on_disk::written)
            save_audio_to_file(take, file.string());
        doc.arrangement.audio_files = doc.arrangement.audio_files.set(aid(2), file.string());
        const audio_data data = r.cache == held::decoded    ? audio_data{take}
                                : r.cache == held::recorded ? audio_data{recorded(true)}
                                : r.cache == held::growing  ? audio_data{recorded(false)}
                                                            : audio_data{audio_data_error{"empty"}};
        cache.entries = cache.entries.set(aid(2), {file.string(), data});
        const fs::path out = tmp / "out.osrmelvador";
        if (r.cache == held::failed || r.cache == held::growing) {
            osr::test::log_capture log;
            EXPECT_THROW(run(out, r.settings), std::runtime_error);
            EXPECT_TRUE(log.contains("File is not loaded")) << log.text();
            continue;
        }
        ASSERT_EQ(run(out, r.settings), export_result{export_success{}});
        auto [reopened, decoded] = load_document_and_audio(out.string());
        const auto* packed = find_audio(decoded, aid(2));
        ASSERT_NE(packed, nullptr) << reopened.arrangement.audio_files.at(aid(2));
        for (const auto* channel : {&packed->left, &packed->right})
            EXPECT_TRUE(std::equal(channel->samples.begin(), channel->samples.end(),
                                   samples.begin(), samples.end()));
        EXPECT_NE(find_audio(decoded, aid(1)), nullptr);
    }
}

TEST_F(bundle_export, only_files_that_decoded_as_audio_are_packed)
{
    add_audio(1, "p/music/x.wav");
    // A document may name any file as audio; its decode failed.
    const fs::path secret = tmp / "p" / ".ssh" / "id_rsa";
    fs::create_directories(secret.parent_path());
    osr::test::write_bytes(secret, "-----BEGIN PRIVATE KEY-----");
    const std::string named = (tmp / "p/music/../../p/.ssh/id_rsa").string();
    doc.arrangement.audio_files = doc.arrangement.audio_files.set(aid(2), named);
    cache.entries = cache.entries.set(aid(2), {named, audio_data_error{"not audio"}});
    const fs::path out = tmp / "out.osrmelvador";
    osr::test::log_capture log;
    EXPECT_THROW(run(out), std::runtime_error);
    EXPECT_TRUE(log.contains("File is not loaded")) << log.text();
    for (const auto& e : libzip_entries(out))
        EXPECT_EQ(e.name.find("id_rsa"), std::string::npos) << e.name;
    const std::string bytes = osr::test::read_bytes(out);
    EXPECT_EQ(bytes.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(bundle_export, cancelling_between_files_writes_nothing)
{
    add_audio(1, "p/a.wav");
    add_audio(2, "p/b.wav");
    add_audio(3, "p/c.wav");
    const fs::path out = tmp / "out.osrmelvador";
    osr::test::write_bytes(out, "the old bundle");
    osr::test::log_capture log;
    const auto result =
        export_bundle(out.string(), doc, flac(), false, cache, token, [&](double p) {
            if (p > 0.0)
                token.cancel();
        });
    EXPECT_EQ(result, export_result{export_cancelled{}});
    const std::string text = log.text();
    std::size_t skipped = 0;
    for (auto at = text.find("Export cancelled. Skipping"); at != std::string::npos;
         at = text.find("Export cancelled. Skipping", at + 1))
        ++skipped;
    EXPECT_EQ(skipped, 2u) << text;
    EXPECT_TRUE(log.contains("Export to out.osrmelvador has been cancelled")) << text;
    EXPECT_EQ(osr::test::read_bytes(out), "the old bundle");
    EXPECT_EQ(listing(tmp.path()), (std::vector<std::string>{"out.osrmelvador", "p"}));
}

TEST_F(bundle_export, cancelling_during_a_large_copy_leaves_no_file)
{
    add_noise(1, "p/big.wav", 20.0);

    const fs::path out = tmp / "out.osrmelvador";
    std::vector<double> seen;
    const auto result =
        export_bundle(out.string(), doc, std::nullopt, false, cache, token, [&](double p) {
            seen.push_back(p);
            if (p > 0.0 && p < 1.0)
                token.cancel();
        });
    EXPECT_EQ(result, export_result{export_cancelled{}});
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{"p"});
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen.back(), 1.0);
}

// The archive goes through two temporary names (ours, then libzip's beside
// it): both fit for every target name that fits.
TEST_F(bundle_export, every_target_name_that_fits_exports)
{
    add_audio(1, "p/x.wav");
    const fs::path out_dir = tmp / "out";
    fs::create_directory(out_dir);
    for (const std::size_t size : {238, 239, 254, 255}) {
        const std::string extension = ".osrmelvador";
        const std::string name = std::string(size - extension.size(), 'b') + extension;
        ASSERT_EQ(run(out_dir / name), export_result{export_success{}}) << size;
        ASSERT_EQ(run(out_dir / name), export_result{export_success{}}) << size; // over itself
        EXPECT_EQ(listing(out_dir), std::vector<std::string>{name}) << size;
        expect_same_audio(out_dir / name, 1);
        fs::remove(out_dir / name);
    }
    EXPECT_TRUE(std::holds_alternative<export_error>(run(out_dir / std::string(256, 'b'))));
    EXPECT_TRUE(listing(out_dir).empty());
}

TEST_F(bundle_export, failures_of_the_target_leave_the_old_file_intact)
{
    add_audio(1, "p/x.wav");
    // A file where a folder is expected.
    osr::test::write_bytes(tmp / "file", "x");
    EXPECT_TRUE(std::holds_alternative<export_error>(run(tmp / "file" / "out.osrmelvador")));
    // A device is never replaced.
    EXPECT_TRUE(std::holds_alternative<export_error>(run("/dev/full")));
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

TEST_F(bundle_export, a_full_disk_or_a_read_only_folder_fails_cleanly)
{
    add_noise(1, "p/x.wav", 1.0);
    const fs::path mount = tmp / "mnt";
    fs::create_directory(mount);
    const auto report = osr::test::run_in_mount_namespace([&]() -> std::string {
        const fs::path out = mount / "out.osrmelvador";
        // Room for the old file, not for the new bundle.
        osr::test::mount_tmpfs(mount, 16 * 1024);
        osr::test::write_bytes(out, "the old bundle");
        auto result = run(out);
        if (!std::holds_alternative<export_error>(result))
            return "full disk: no export_error";
        // Naming the bundle and the system's reason.
        const std::string error = std::get<export_error>(result).error;
        if (error !=
            "error while writing file '" + out.string() + "': Write error: No space left on device")
            return "full disk: " + error;
        if (osr::test::read_bytes(out) != "the old bundle")
            return "full disk: the old file changed";
        if (listing(mount) != std::vector<std::string>{"out.osrmelvador"})
            return "full disk: a temporary file was left";
        osr::test::remount_read_only(mount, 16 * 1024);
        result = run(out);
        if (!std::holds_alternative<export_error>(result))
            return "read-only: no export_error";
        if (osr::test::read_bytes(out) != "the old bundle")
            return "read-only: the old file changed";
        return {};
    });
    if (report.refused)
        GTEST_SKIP() << report.text;
    EXPECT_EQ(report.text, "");
}

TEST(bundle_export_paths, keys_are_normalised_and_never_climb)
{
    EXPECT_EQ(detail::audio_path_key("/p/x/../y.wav"), fs::path("/p/y.wav"));
    EXPECT_EQ(detail::audio_path_key("/p/x/..././y.wav"), fs::path("/p/x/.../y.wav"));
    EXPECT_EQ(detail::audio_path_key("bundle:/music/song.osrmelvador:audio/x.wav"),
              fs::path("/music/song.osrmelvador/audio/x.wav"));
    EXPECT_THROW(detail::audio_path_key("bundle:s.osrmelvador:../../x.wav"), std::runtime_error);
}

TEST(bundle_export_paths, the_deepest_common_folder)
{
    const struct
    {
        std::vector<std::string> paths;
        std::string common;
    } cases[] = {
        {{"/p/a/x.wav", "/p/a/b/y.wav"}, "/p/a"},
        {{"/p/a/x.wav"}, "/p/a"},
        {{"/p/a/b/x.wav", "/p/a/bc/y.wav"}, "/p/a"},
        {{"/home/u/x.wav", "/tmp/y.wav"}, "/"},
        {{"/p/a/x.wav", "/p/a/x.wav"}, "/p/a"}, // a folder, never a file's name
        {{"bundle:/q/s.osrmelvador:audio/x.wav", "bundle:/q/s.osrmelvador:audio/y.wav"},
         "/q/s.osrmelvador/audio"},
    };
    for (const auto& c : cases) {
        audio_files_map files;
        std::uint64_t n = 0;
        for (const auto& p : c.paths)
            files = files.set(aid(++n), p);
        EXPECT_EQ(detail::find_deepest_common_path(files), fs::path(c.common)) << c.common;
    }
    EXPECT_THROW(detail::find_deepest_common_path({}), std::runtime_error);
    EXPECT_THROW(detail::find_longest_path_id({}), std::runtime_error);
    EXPECT_EQ(detail::find_longest_path_id({{aid(1), "/a/b.wav"}, {aid(2), "/a/b/c.wav"}}), aid(2));
}

} // namespace
