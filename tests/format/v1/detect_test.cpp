/*
 * Exercises the calls that look at a stream before a legacy document is parsed, and the line
 * reader used for the text form. The seed is computed from the bytes between the current position
 * and the end, and detection tests the first line; both must put position, state and exception
 * mask back so that the caller can go on reading. The tests therefore start streams away from
 * offset 0, vary the mask and use buffers that fail partway. read_line is different: it consumes
 * its input and reports the end or a failure through the stream's state.
 */
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <ios>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osr/format/v1/detect.hpp"
#include "osr/util/uuid.hpp"
#include "tests/support/failing_streambuf.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using osr::format::get_seed_for_stream;
using osr::format::v1::looks_like_txt;
using osr::format::v1::read_line;

std::uint64_t seed_of(const std::string& bytes)
{
    std::istringstream in{bytes};
    return get_seed_for_stream(in);
}

// Pins the exact values. The seed feeds the generator that draws ids for legacy documents, so a
// changed hash would give the same file different ids.
TEST(stream_seed, goldens)
{
    EXPECT_EQ(seed_of(""), 0xe6546b64u);
    EXPECT_EQ(seed_of("abc"), 0x67e4c5425c5720d5u);
    EXPECT_EQ(seed_of("abcdefgh"), 0xd19ec9a01e2d0fa6u);
}

TEST(stream_seed, depends_only_on_the_bytes_after_the_position)
{
    // The body has 15 + 70000 + 4 = 70019 bytes, more than 65536, so it takes more than one block.
    // 70019 is 8752 × 8 + 3, which leaves room in the last word for the byte appended below.
    const std::string body = "0, sections 1;\n" + std::string(70000, 'z') + "tail";
    // The prefixes are 5 and 20 bytes long, and the seeks skip exactly these, so both streams have
    // the same bytes left at different offsets.
    std::istringstream a{"short" + body};
    a.seekg(5);
    std::istringstream b{"a much longer prefix" + body};
    b.seekg(20);
    const auto seed = get_seed_for_stream(a);
    EXPECT_EQ(seed, get_seed_for_stream(b));
    EXPECT_EQ(seed, seed_of(body));
    EXPECT_NE(seed, seed_of(body + 'x'));
    // The last word is zero-filled, so NULs that end it add nothing.
    EXPECT_EQ(seed, seed_of(body + '\0'));

    std::istringstream at_end{"abc"};
    at_end.seekg(0, std::ios::end);
    EXPECT_EQ(get_seed_for_stream(at_end), 0xe6546b64u);
}

// Each length around the block and word sizes against the word-by-word
// definition.
TEST(stream_seed, block_reads_combine_the_words_of_eight_byte_reads)
{
    // The plain definition: bytes are packed with the first one lowest, so "abc" is the word
    // 0x636261. The loop stops at the first word with fewer than 8 bytes, so 8 bytes fold two
    // words, the second being zero.
    const auto by_words = [](const std::string& bytes) {
        std::uint64_t h = 0;
        std::size_t i = 0;
        for (;; i += 8) {
            std::uint64_t w = 0;
            const std::size_t n = std::min<std::size_t>(8, bytes.size() - i);
            for (std::size_t j = 0; j < n; ++j)
                w |= std::uint64_t{static_cast<unsigned char>(bytes[i + j])} << (8 * j);
            h = osr::util::hash_fold(h, w);
            if (n < 8)
                return h;
        }
    };
    std::string bytes;
    // Fills more than one block with a changing pattern, so that words taken from a wrong offset
    // or in a wrong order show up in the hash.
    for (std::size_t i = 0; i < (1u << 16) + 20; ++i)
        bytes.push_back(static_cast<char>(i * 131 + 7));
    // Sizes sit just below, at and just above one word and one block of 65536 bytes, where a short
    // read or a missing final word would show.
    for (std::size_t n :
         {std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{(1u << 16) - 1},
          std::size_t{1u << 16}, std::size_t{(1u << 16) + 1}, std::size_t{(1u << 16) + 20}}) {
        const auto prefix = bytes.substr(0, n);
        EXPECT_EQ(seed_of(prefix), by_words(prefix)) << n;
    }
}

// Both calls only look: the caller goes on reading from the same place.
TEST(stream_calls, leave_a_good_stream_where_and_as_it_was)
{
    for (auto mask : {std::ios::goodbit, std::ios::badbit}) {
        for (const std::string text :
             {"0, sections 2;\n1, tempo 120;\n", "{\"version\": \"10.0.0\"}", ""}) {
            // Starting at offset 3 tells a restored position from a plain rewind to the beginning.
            std::istringstream in{"pre" + text};
            in.seekg(3);
            in.exceptions(mask);
            // Reaching the end sets state bits on the stream. These must be cleared before the
            // position can be restored, and doing so must not trip the caller's mask.
            get_seed_for_stream(in); // reads to the end
            EXPECT_EQ(in.rdstate(), std::ios::goodbit);
            EXPECT_EQ(in.tellg(), 3);
            EXPECT_EQ(in.exceptions(), mask);
            looks_like_txt(in);
            EXPECT_EQ(in.rdstate(), std::ios::goodbit);
            EXPECT_EQ(in.tellg(), 3);
            EXPECT_EQ(in.exceptions(), mask);
            std::ostringstream rest;
            // For the empty text this insertion marks the output stream as failed, because no
            // character was copied, but its string is still empty and compares equal.
            rest << in.rdbuf();
            EXPECT_EQ(rest.str(), text);
        }
    }
}

TEST(stream_calls, failed_stream_gives_seed_zero_and_stays_failed)
{
    std::istringstream in{"0, sections 2;\n"};
    in.get();
    in.setstate(std::ios::failbit);
    // Zero stands for a stream that had already failed, and differs from the seed of an empty
    // stream, 0xe6546b64.
    EXPECT_EQ(get_seed_for_stream(in), 0u);
    EXPECT_EQ(in.rdstate(), std::ios::failbit);
    // tellg gives -1 on a failed stream, so the state has to be cleared before the position can be
    // checked.
    in.clear();
    EXPECT_EQ(in.tellg(), 1);
}

TEST(stream_calls, bad_stream_raises_to_the_caller_and_is_put_back)
{
    std::istringstream in{"0, sections 2;\n"};
    in.setstate(std::ios::badbit);
    // The exception comes even though the caller's mask is empty, and that mask must be empty
    // again afterwards.
    EXPECT_THROW(get_seed_for_stream(in), std::ios::failure);
    EXPECT_EQ(in.rdstate(), std::ios::badbit);
    EXPECT_EQ(in.exceptions(), std::ios::goodbit);
    EXPECT_THROW(looks_like_txt(in), std::ios::failure);
    EXPECT_EQ(in.rdstate(), std::ios::badbit);
    EXPECT_EQ(in.exceptions(), std::ios::goodbit);
}

// A buffer that fails while it is read, under the badbit mask the document
// reader sets: the seed raises the stream's exception and detection says no;
// neither may throw again while putting the stream back.
TEST(stream_calls, buffer_failing_midway_passes_on_and_leaves_the_stream_restored)
{
    // The buffer hands out 100 characters and then throws. With badbit in the mask the stream
    // passes on the buffer's own exception.
    osr::test::failing_streambuf buffer{100};
    std::istream in{&buffer};
    in.exceptions(std::ios::badbit);
    EXPECT_THROW(get_seed_for_stream(in), std::runtime_error);
    EXPECT_TRUE(in.good());
    EXPECT_EQ(in.exceptions(), std::ios::badbit);

    osr::test::failing_streambuf at_once{0};
    std::istream first{&at_once};
    first.exceptions(std::ios::badbit);
    osr::test::log_capture log;
    // Detection turns the same kind of failure into a plain no and a logged warning, so the caller
    // can go on to try another format.
    EXPECT_FALSE(looks_like_txt(first));
    EXPECT_TRUE(first.good());
    EXPECT_EQ(first.exceptions(), std::ios::badbit);
    EXPECT_TRUE(
        log.contains("warning error while checking if stream is version 1: entry broke off"));
}

TEST(stream_calls, directory_opened_as_a_file_passes_on_and_is_restored)
{
    osr::test::temp_dir dir;
    std::ifstream in{dir.path()};
    // Opening a directory for reading succeeds here and only the reads fail, which gives a real
    // failure from the file system instead of a made-up one.
    ASSERT_TRUE(in.is_open());
    in.exceptions(std::ios::badbit);
    EXPECT_THROW(get_seed_for_stream(in), std::ios::failure);
    EXPECT_TRUE(in.good());
    EXPECT_EQ(in.exceptions(), std::ios::badbit);

    osr::test::log_capture log;
    EXPECT_FALSE(looks_like_txt(in));
    EXPECT_TRUE(in.good());
    EXPECT_EQ(in.exceptions(), std::ios::badbit);
    // Only the fixed part of the message is compared, as the rest comes from the library and the
    // system.
    EXPECT_TRUE(log.contains("error while checking if stream is version 1: "));
}

TEST(read_line, ends_lines_at_lf_cr_and_crlf_and_keeps_nul_bytes)
{
    struct case_t
    {
        std::string text;
        std::vector<std::string> lines;
    };
    // CR, LF and CRLF each end one line. In the second case CRLF after b counts once, while LF
    // followed by CR after c gives an empty line before d. The text with NULs passes its length,
    // since a literal alone would stop at the first one.
    const case_t cases[] = {
        {"a\nb\n", {"a", "b"}},
        {"a\rb\r\nc\n\rd", {"a", "b", "c", "", "d"}},
        {"\r\r\n\n", {"", "", ""}},
        {"last without end", {"last without end"}},
        {std::string("a\0b\n\0", 5), {std::string("a\0b", 3), std::string(1, '\0')}},
        {" \t blanks kept \t\r\n", {" \t blanks kept \t"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::istringstream in{c.text};
        std::vector<std::string> lines;
        std::string line;
        // A last line without an end leaves the stream good; the call after
        // the last line gives an empty line and eofbit alone.
        while (!read_line(in, line).eof()) {
            EXPECT_TRUE(in.good());
            lines.push_back(line);
        }
        EXPECT_EQ(lines, c.lines) << c.text;
        EXPECT_EQ(line, "");
        EXPECT_EQ(in.rdstate(), std::ios::eofbit);
        // Reading once more after the end sets failbit, so a loop that misses eofbit still stops
        // on a failed stream.
        read_line(in, line);
        EXPECT_TRUE(in.fail());
    }
}

TEST(read_line, failing_buffer_marks_the_stream_bad)
{
    osr::test::failing_streambuf quiet_buffer{3};
    std::istream quiet{&quiet_buffer};
    std::string line;
    // With an empty mask the buffer's exception is swallowed and shows only as badbit. The three
    // characters read before it stay in the line.
    read_line(quiet, line);
    EXPECT_TRUE(quiet.bad());
    EXPECT_EQ(line, "xxx");

    osr::test::failing_streambuf loud_buffer{3};
    std::istream loud{&loud_buffer};
    loud.exceptions(std::ios::badbit);
    // The same failure with badbit in the mask reaches the caller as the buffer's exception, and
    // the stream is marked bad as well.
    EXPECT_THROW(read_line(loud, line), std::runtime_error);
    EXPECT_TRUE(loud.bad());
}

TEST(looks_like_txt, tests_only_the_first_line_against_the_sections_line)
{
    struct case_t
    {
        std::string text;
        bool legacy;
    };
    // The whole first line has to match. The leading number may be negative, but the count may
    // not. Blanks must follow the comma and may be several or tabs, while a blank before the
    // number or after the semicolon, a byte order mark or a capital letter spoils the match. A
    // later line that would match does not help, as the comment case shows.
    const case_t cases[] = {
        {"0, sections 3;\n1, tempo 120;\n", true},
        {"0, sections 3;\r\n", true},
        {"0, sections 3;\r1, tempo 120;", true},
        {"0, sections 3;", true},
        {"-4, sections 3;\n", true},
        {"0,  sections\t\t3;\n", true},
        {"0, sections 3; \n", false},
        {"0,sections 3;\n", false},
        {" 0, sections 3;\n", false},
        {"0, sections -3;\n", false},
        {"0, Sections 3;\n", false},
        {"\xEF\xBB\xBF"
         "0, sections 3;\n",
         false},
        {"# legacy\n0, sections 3;\n", false},
        {"1, tempo 120;\n", false},
        {"{\"version\": \"10.0.0\"}", false},
        {"", false},
    };
    for (const auto& c : cases) {
        std::istringstream in{c.text};
        EXPECT_EQ(looks_like_txt(in), c.legacy) << c.text;
    }
}

} // namespace
