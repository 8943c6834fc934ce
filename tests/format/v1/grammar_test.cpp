/*
 * Checks the regular expressions of the version 1 text format from several sides. Their texts and
 * flags are pinned, and a table of hand-written lines states which are accepted and with what
 * captures. That table and thousands of generated lines are then read with the present expressions
 * and with the earlier ones they replaced, and the two must agree. Lines close to 4096 bytes show
 * that a failing match ends without the matcher giving up. The last tests cover the excerpt quoted
 * in error messages and the sharing of one grammar object.
 */
#include <cstddef>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "osr/format/v1/regex_instances.hpp"
#include "osr/format/v1/grammar.hpp"

namespace {

using osr::format::v1::grammar;
using osr::format::v1::v1_grammar;
using member = boost::regex v1_grammar::*;

// The patterns of a number, a quoted text and a list, as they stand in the
// expected texts below.
#define NUM "([-+]?(?:\\d+(?:\\.\\d*)?|\\.\\d+)(?:[eE][-+]?\\d+)?)"
// A text without a backslash ends at the next quote. After a backslash the greedy tail runs on,
// then gives characters back until it stands before a quote after which the rest of the line
// matches, so quotes may lie inside the field.
#define QUOTED "\"([^\"\\\\]*(?:\\\\.+)?)\""
// The blank after each item but the last is required, so a run of digits cannot be cut into
// several items. Group 1 is the whole list, group 2 the last item with its trailing blanks: "1 2
// 30 " gives "1 2 30 " and "30 ".
#define LIST "((?:\\d+\\s+)*(\\d+\\s*))"

TEST(grammar, expressions_have_their_exact_texts)
{
    const auto& g = grammar();
    EXPECT_EQ(g.integer, "\\d+");
    EXPECT_EQ(g.signed_integer, "-?\\d+");
    EXPECT_EQ(g.number, "[-+]?(?:\\d+(?:\\.\\d*)?|\\.\\d+)(?:[eE][-+]?\\d+)?");
    EXPECT_EQ(g.quoted, QUOTED);
    EXPECT_EQ(g.token, "(\\S+)");
    EXPECT_EQ(g.signed_integer_re.str(), "-?\\d+");

    // The group numbers are pinned with the texts. The number before the comma has no group, nor
    // has the one after it on pot row, soundfile and region lines, so capture 1 is the field that
    // follows.
    const std::pair<member, std::string> texts[] = {
        {&v1_grammar::sections_line, "-?\\d+,\\s+sections\\s+(\\d+);"},
        {&v1_grammar::tempo_line, "-?\\d+,\\s+tempo\\s+" NUM ";"},
        {&v1_grammar::arraylength_line, "-?\\d+,\\s+arraylength\\s+(\\d+);"},
        {&v1_grammar::row_line, "-?\\d+,\\s+" LIST ";"},
        {&v1_grammar::start_row_line, "-?\\d+,\\s+St " LIST ";"},
        {&v1_grammar::exits_line, "-?\\d+,\\s+exits\\s+(\\d+);"},
        {&v1_grammar::pot_header_line,
         "-?\\d+,\\s+0\\s+4\\s+8\\s+16\\s+24\\s+32\\s+1\\s+2\\s+64\\s+Pot;"},
        {&v1_grammar::pot_row_line,
         "-?\\d+,\\s+\\d+\\s+(\\d+)\\s+(\\d+)\\s+(\\d+)\\s+(\\d+)\\s+(\\d+)\\s+(\\d+)\\s+("
         "\\d+)\\s+(\\d+)\\s+(\\d+);"},
        {&v1_grammar::regiondef_line, "-?\\d+,\\s+regiondef\\s+(-?\\d+)\\s+(-?\\d+);"},
        {&v1_grammar::soundfile_quoted_line,
         "-?\\d+,\\s+\\d+\\s+soundfile\\s+" QUOTED "\\s+" NUM
         "\\s+(-?\\d+)\\s+" NUM ";"},
        {&v1_grammar::soundfile_token_line,
         "-?\\d+,\\s+\\d+\\s+soundfile\\s+(\\S+)\\s+" NUM "\\s+(-?\\d+)\\s+" NUM ";"},
        {&v1_grammar::region_line,
         "-?\\d+,\\s+\\d+\\s+" NUM "\\s+" NUM "\\s+(-?\\d+)\\s+(-?\\d+)\\s+" NUM "\\s+" NUM
         "\\s+" QUOTED "\\s+(-?\\d+)\\s+(-?\\d+)\\s+(-?\\d+)\\s+(-?\\d+)"
         "\\s+(-?\\d+)\\s+(-?\\d+)\\s+" NUM "\\s+(-?\\d+);"},
    };
    for (const auto& [m, text] : texts) {
        EXPECT_EQ((g.*m).str(), text);
        // The flags need their own check: an expression that ignores case would have the same
        // text.
        EXPECT_EQ((g.*m).flags(), boost::regex::perl);
    }
}

// One line and the reading expected of it. Captures are compared only when the line matches, so
// refused lines leave them out; an accepted line without captures, such as the pot header, says
// that the expression has no groups.
struct line_case
{
    const char* kind;
    member expression;
    std::string line;
    bool accepted;
    std::vector<std::string> captures = {};
};

// Fills the first two fields from one name, so the kind printed on a failure is the expression
// that was tried.
#define KIND(m) #m, &v1_grammar::m

const line_case line_cases[] = {
    // The sections line.
    {KIND(sections_line), "0, sections 12;", true, {"12"}},
    {KIND(sections_line), "-3,  sections  7;", true, {"7"}},
    {KIND(sections_line), "1,\t\tsections\t3;", true, {"3"}},
    {KIND(sections_line), "0,sections 1;", false},
    {KIND(sections_line), "0, sections 1 ;", false},
    {KIND(sections_line), "0, sections 1; ", false},
    {KIND(sections_line), "0, sections 1;x", false},
    {KIND(sections_line), "0, Sections 1;", false},
    {KIND(sections_line), "0, sections -1;", false},
    {KIND(sections_line), " 0, sections 1;", false},
    {KIND(sections_line),
     "\xEF\xBB\xBF"
     "0, sections 1;",
     false},
    {KIND(sections_line), "0, sections ;", false},

    // The tempo line.
    {KIND(tempo_line), "1, tempo 120;", true, {"120"}},
    {KIND(tempo_line), "1, tempo 120.0;", true, {"120.0"}},
    {KIND(tempo_line), "1, tempo 120.;", true, {"120."}},
    {KIND(tempo_line), "1, tempo .5;", true, {".5"}},
    {KIND(tempo_line), "1, tempo +3;", true, {"+3"}},
    {KIND(tempo_line), "-1, tempo -2;", true, {"-2"}},
    {KIND(tempo_line), "1, tempo 1e2;", true, {"1e2"}},
    {KIND(tempo_line), "1, tempo 1.5E-3;", true, {"1.5E-3"}},
    {KIND(tempo_line), "1, tempo 120,5;", false},
    {KIND(tempo_line), "1, tempo .;", false},
    {KIND(tempo_line), "1, tempo inf;", false},
    {KIND(tempo_line), "1, tempo 1e;", false},
    {KIND(tempo_line), "1, tempo 120 ;", false},

    {KIND(arraylength_line), "2, arraylength 4;", true, {"4"}},
    {KIND(arraylength_line), "2, arraylength -4;", false},
    {KIND(arraylength_line), "2, arraylength 4 ;", false},

    // Rows: the list keeps its trailing blanks, the last item is the second capture.
    {KIND(row_line), "3, 1 2 3;", true, {"1 2 3", "3"}},
    {KIND(row_line), "3, 1  2\t30  ;", true, {"1  2\t30  ", "30  "}},
    {KIND(row_line), "-3, 7;", true, {"7", "7"}},
    {KIND(row_line), "3, 1 -2 3;", false},
    {KIND(row_line), "3, ;", false},
    {KIND(row_line), "3,;", false},
    {KIND(row_line), "3, 1,2;", false},
    {KIND(row_line), "3, St 1 2;", false},
    {KIND(exits_line), "5, exits 2;", true, {"2"}},
    {KIND(exits_line), "5, exits 2 ;", false},
    {KIND(exits_line), "5, exits;", false},

    // St and then exactly one space.
    {KIND(start_row_line), "4, St 1 2;", true, {"1 2", "2"}},
    {KIND(start_row_line), "4,  St 0 ;", true, {"0 ", "0 "}},
    {KIND(start_row_line), "4, St  1 2;", false},
    {KIND(start_row_line), "4, St\t1 2;", false},
    {KIND(start_row_line), "4, St1 2;", false},
    {KIND(start_row_line), "4, st 1 2;", false},

    // The pot header and its rows.
    {KIND(pot_header_line), "6, 0 4 8 16 24 32 1 2 64 Pot;", true},
    {KIND(pot_header_line), "6,\t0  4\t8 16 24 32 1 2 64   Pot;", true},
    {KIND(pot_header_line), "6, 0 4 8 16 24 32 2 1 64 Pot;", false},
    {KIND(pot_header_line), "6, 0 4 8 16 24 32 1 2 64 pot;", false},
    {KIND(pot_header_line), "6, 0 4 8 16 24 32 1 2 64Pot;", false},
    {KIND(pot_header_line), "6, 0 4 8 16 24 32 1 2 64 Pot ;", false},
    {KIND(pot_header_line), "6, 4 8 16 24 32 1 2 64 Pot;", false},
    {KIND(pot_row_line),
     "7, 0 1 2 3 4 5 6 7 8 90;",
     true,
     {"1", "2", "3", "4", "5", "6", "7", "8", "90"}},
    {KIND(pot_row_line), "7, 0 1 2 3 4 5 6 7 8;", false},
    {KIND(pot_row_line), "7, 0 1 2 3 4 5 6 7 8 9 10;", false},
    {KIND(pot_row_line), "7, 0 1 2 3 4 5 6 7 8 -9;", false},
    {KIND(pot_row_line), "7, 0 1 2 3 4 5 6 7 8 9 ;", false},

    {KIND(regiondef_line), "8, regiondef -1 2;", true, {"-1", "2"}},
    {KIND(regiondef_line), "8, regiondef 1;", false},
    {KIND(regiondef_line), "8, regiondef 1 2 3;", false},

    // Soundfile paths: blanks need the quotes, which the capture leaves out;
    // backslashes stay as written.
    {KIND(soundfile_quoted_line),
     "9, 0 soundfile \"my file.wav\" 1.5 -2 0.25;",
     true,
     {"my file.wav", "1.5", "-2", "0.25"}},
    {KIND(soundfile_quoted_line),
     "9, 3 soundfile \"a\\\" b.wav\" 1 2 3;",
     true,
     {"a\\\" b.wav", "1", "2", "3"}},
    {KIND(soundfile_quoted_line), "9, 0 soundfile \"\" 1 2 3;", true, {"", "1", "2", "3"}},
    // After a backslash the field closes at the last quote the rest matches after.
    {KIND(soundfile_quoted_line),
     "9, 0 soundfile \"a\\\" 1 2 3\" 4 5 6;",
     true,
     {"a\\\" 1 2 3", "4", "5", "6"}},
    // A backslash takes at least the character after it, a quote too.
    {KIND(soundfile_quoted_line), "9, 0 soundfile \"a\\\" 1 2 3;", false},
    {KIND(soundfile_quoted_line),
     "9, 0 soundfile \"a\\\\\" 1 2 3;",
     true,
     {"a\\\\", "1", "2", "3"}},
    {KIND(soundfile_quoted_line), "9, 0 soundfile \"a\\\" 1 2 3", false},
    {KIND(soundfile_quoted_line), "9, 0 soundfile \"a\\\" 1 2;", false},
    {KIND(soundfile_quoted_line), "9, 0 soundfile a.wav 1 2 3;", false},
    {KIND(soundfile_quoted_line), "9, 0 soundfile \"a.wav\" 1 2.5 3;", false},
    {KIND(soundfile_quoted_line), "9, 0 soundfile \"a.wav\" 1 2;", false},
    {KIND(soundfile_token_line),
     "9, 0 soundfile a.wav 1 -2 3e1;",
     true,
     {"a.wav", "1", "-2", "3e1"}},
    {KIND(soundfile_token_line), "9, 0 soundfile my file.wav 1 2 3;", false},
    {KIND(soundfile_token_line), "9, 0 soundfile \"my file.wav\" 1 2 3;", false},
    {KIND(soundfile_token_line), "9, -1 soundfile a.wav 1 2 3;", false},

    // Region lines: sixteen fields after the comma, the eighth quoted.
    {KIND(region_line),
     "10, 0 0.0 4.5 1 -1 .1 2. \"1 2 3\" 0 1 2 3 4 -5 0.75 -6;",
     true,
     {"0.0", "4.5", "1", "-1", ".1", "2.", "1 2 3", "0", "1", "2", "3", "4", "-5", "0.75", "-6"}},
    {KIND(region_line),
     "-10, 0 1 2 3 4 5 6 \"\" 7 8 9 10 11 12 13 14;",
     true,
     {"1", "2", "3", "4", "5", "6", "", "7", "8", "9", "10", "11", "12", "13", "14"}},
    {KIND(region_line), "10, 0 1 2 3 4 5 6 \"\" 7 8 9 10 11 12 13;", false},
    {KIND(region_line), "10, 0 1 2 3 4 5 6 \"\" 7 8 9 10 11 12 13 14 15;", false},
    {KIND(region_line), "10, 0 1 2 3 4 5 6 x 7 8 9 10 11 12 13 14;", false},
    {KIND(region_line), "10, 0 1 2 3 4 5 6 \"\" 7 8 9 10 11 12 13 14 ;", false},
};

TEST(grammar, line_tables)
{
    const auto& g = grammar();
    for (const auto& c : line_cases) {
        boost::smatch m;
        const bool matched = boost::regex_match(c.line, m, g.*c.expression);
        EXPECT_EQ(matched, c.accepted) << c.kind << ": " << c.line;
        // A refused line has no captures to read. One that matches against the table goes on, and
        // its captures are reported as well.
        if (!matched)
            continue;
        std::vector<std::string> captures;
        for (std::size_t i = 1; i < m.size(); ++i)
            captures.push_back(m.str(i));
        EXPECT_EQ(captures, c.captures) << c.kind << ": " << c.line;
    }
}

// The expressions carry no anchors, so refusing text around a line rests on the caller using
// regex_match. With regex_search the same line is found in the middle of other text.
TEST(grammar, line_is_matched_whole_never_searched)
{
    const auto& g = grammar();
    EXPECT_TRUE(boost::regex_search(std::string("x 0, sections 1; y"), g.sections_line));
    EXPECT_FALSE(boost::regex_match(std::string("x 0, sections 1; y"), g.sections_line));
}

// The search steps over whatever is not a number, so "x4" yields "4" and nothing is reported. It
// can split a list into numbers but cannot tell whether the list is well formed.
TEST(grammar, list_numbers_are_searched_one_by_one)
{
    const std::string list = "1 -2\t30 x4";
    std::vector<std::string> numbers;
    for (boost::sregex_iterator it{list.begin(), list.end(), grammar().signed_integer_re}, end;
         it != end; ++it)
        numbers.push_back(it->str());
    EXPECT_EQ(numbers, (std::vector<std::string>{"1", "-2", "30", "4"}));
}

// The expressions as they were first written, whose nested and overlapping
// repeats made the matcher try every split of a long line that fails; only
// the reference of the equivalence below.
#define OLD_NUM "([-+]?(?:(?:\\d*\\.?\\d+)|(?:\\d+\\.?\\d*))(?:[eE][-+]?\\d+)?)"
// Group 1 still covers the text inside the quotes, but the repeat inside a repeat can divide three
// plain characters in four ways, and each further character doubles that.
#define OLD_QUOTED "\"((?:[^\"\\\\]+|\\\\.+)*)\""
// The blank is optional here, so "123" can be read as one item or as 12 and 3, 1 and 23, or 1, 2
// and 3. A line that fails later makes the matcher go through them all.
#define OLD_LIST "((\\d+\\s*)+)"

// Each entry must have as many groups, in the same order, as the present expression of its kind,
// because captures are compared number by number. The generated lines reach an entry's compiled
// form by its index here.
const std::pair<member, const char*> first_expressions[] = {
    {&v1_grammar::tempo_line, "-?\\d+,\\s+tempo\\s+" OLD_NUM ";"},
    {&v1_grammar::row_line, "-?\\d+,\\s+" OLD_LIST ";"},
    {&v1_grammar::start_row_line, "-?\\d+,\\s+St " OLD_LIST ";"},
    {&v1_grammar::soundfile_quoted_line,
     "-?\\d+,\\s+\\d+\\s+soundfile\\s+" OLD_QUOTED "\\s+" OLD_NUM "\\s+(-?\\d+)\\s+" OLD_NUM ";"},
    {&v1_grammar::soundfile_token_line,
     "-?\\d+,\\s+\\d+\\s+soundfile\\s+(\\S+)\\s+" OLD_NUM "\\s+(-?\\d+)\\s+" OLD_NUM ";"},
    {&v1_grammar::region_line,
     "-?\\d+,\\s+\\d+\\s+" OLD_NUM "\\s+" OLD_NUM "\\s+(-?\\d+)\\s+(-?\\d+)\\s+" OLD_NUM
     "\\s+" OLD_NUM "\\s+" OLD_QUOTED "\\s+(-?\\d+)\\s+(-?\\d+)\\s+(-?\\d+)\\s+(-?\\d+)"
     "\\s+(-?\\d+)\\s+(-?\\d+)\\s+" OLD_NUM "\\s+(-?\\d+);"},
};

// Compares one line under both expressions: whether it matches, and every
// capture's place and text. False when the first expression gave up.
bool expect_same_reading(const std::string& line, const boost::regex& first,
                         const boost::regex& now)
{
    boost::smatch a;
    bool first_matched = false;
    // Boost throws a runtime_error when a match grows too costly. Only the first expression is
    // excused for that: the present one is matched outside the try, so its giving up ends the test
    // as a failure.
    try {
        first_matched = boost::regex_match(line, a, first);
    } catch (const std::runtime_error&) {
        return false;
    }
    boost::smatch b;
    const bool matched = boost::regex_match(line, b, now);
    EXPECT_EQ(matched, first_matched) << now.str() << "\n" << line;
    if (matched && first_matched) {
        EXPECT_EQ(b.size(), a.size()) << line;
        for (std::size_t i = 1; i < a.size() && i < b.size(); ++i) {
            EXPECT_EQ(b[i].matched, a[i].matched) << i << ": " << line;
            // Places are compared too, since equal texts such as two fields of "1" could hide a
            // capture taken from the wrong field.
            EXPECT_EQ(b.position(i), a.position(i)) << i << ": " << line;
            EXPECT_EQ(b.str(i), a.str(i)) << i << ": " << line;
        }
    }
    // Says that a comparison took place, not that it agreed; differences are recorded by the
    // expectations above.
    return true;
}

// Short lines of every changed kind, made of fields, near misses and
// stray characters, quoted texts with backslashes and quotes in them.
class line_maker
{
public:
    // Builds the leading number, the fields of the kind and the semicolon. One line in six gets an
    // extra number before the semicolon, and one in ten stray text after it, which a whole-line
    // match must take into account.
    std::string line(member kind)
    {
        std::string text = pick(integers) + "," + blank();
        if (kind == &v1_grammar::tempo_line) {
            text += "tempo" + blank() + number();
        } else if (kind == &v1_grammar::row_line || kind == &v1_grammar::start_row_line) {
            if (kind == &v1_grammar::start_row_line)
                text += chance(8) ? "St" + blank() : "St ";
            // One to five items, each followed by a blank. The blank is now and then empty, which
            // joins two items: 12 and 7 become 127, still a valid list.
            for (int n = 1 + below(5); n > 0; --n)
                text += (chance(8) ? pick(integers) : std::to_string(below(100))) + blank();
            // Half of the lists lose their trailing spaces and tabs, so the last item is tried
            // with and without blanks in its capture.
            if (chance(2))
                text.erase(text.find_last_not_of(" \t") + 1);
        } else if (kind == &v1_grammar::region_line) {
            text += pick(integers);
            // With the integer before them, these six fields, the quoted text, six integers, a
            // number and an integer make the sixteen that a region line needs. The third and
            // fourth of the six are integers.
            for (int i = 0; i < 6; ++i)
                text += blank() + (i == 2 || i == 3 ? pick(integers) : number());
            text += blank() + quoted();
            for (int i = 0; i < 6; ++i)
                text += blank() + pick(integers);
            text += blank() + number() + blank() + pick(integers);
        } else {
            // Both soundfile kinds come here, and the path is quoted or bare by chance whichever
            // kind was asked for, so each expression also meets the form meant for the other.
            text += pick(integers) + blank() + "soundfile" + blank() +
                    (chance(2) ? quoted() : stray(1 + below(6)));
            text += blank() + number() + blank() + pick(integers) + blank() + number();
        }
        if (chance(6))
            text += blank() + number();
        text += ";";
        if (chance(10))
            text += stray(1 + below(3));
        return text;
    }

private:
    template <std::size_t N> std::string pick(const char* const (&from)[N])
    {
        // Mostly the first, well-formed choices.
        const std::size_t valid = N / 2;
        return from[chance(6) ? valid + static_cast<std::size_t>(below(N - valid))
                              : static_cast<std::size_t>(below(valid))];
    }
    std::string number() { return pick(numbers); }
    std::string blank() { return chance(8) ? pick(blanks) : " "; }
    // At most 20 bytes inside, and backslashes in one field of four: the
    // first expressions take seconds on a longer field that fails, and on
    // most lines that fail after a backslash.
    std::string quoted()
    {
        const bool escapes = chance(4);
        std::string inside;
        for (int n = below(7); n > 0; --n) {
            const std::string& piece = pieces[below(std::size(pieces))];
            // A piece that does not fit or has a backslash out of turn is dropped, not drawn
            // again, so fields may be short or empty. The longest piece has 17 bytes, which leaves
            // room for 3 more.
            if (inside.size() + piece.size() <= 20 &&
                (escapes || piece.find('\\') == std::string::npos))
                inside += piece;
        }
        return "\"" + inside + "\"";
    }
    std::string stray(int n)
    {
        std::string s;
        while (n-- > 0)
            s += pieces[below(std::size(pieces))];
        return s.substr(0, 6);
    }
    int below(std::size_t n) { return static_cast<int>(engine_() % n); }
    // True about once in one_in calls, so a larger argument makes the event rarer.
    bool chance(int one_in) { return below(static_cast<std::size_t>(one_in)) == 0; }

    // The order matters to pick, which halves the table by position. Of these 21 entries the first
    // 10 share five draws in six and are numbers the grammar accepts; the other 11 share the
    // sixth. An added entry can move that border.
    static constexpr const char* numbers[] = {"0",  "12", "-3", "+4",  ".5",   "6.", "7.25",
                                              "1e3", "2E-4", "-.5e+6", "+.", ".",  "e5",  "1e",
                                              "1..2", "--1", "1-", "0x1",  "12a", ";",  "\"1\""};
    static constexpr const char* integers[] = {"0", "7", "-8", "12", "345", "-",
                                               "+1", "1.5", "a", "1e2", "\"", "9;"};
    static constexpr const char* blanks[] = {" ", "  ", "\t", " \t", "\f", "\v", ""};
    // Strings and not character pointers, because the last piece is a single zero byte, which
    // would read as empty text through a pointer.
    static inline const std::string pieces[] = {
        "a", " ", "\\", "\"", "\t", "1", "2.5", "\\\"", "\" 1 2 3 4 5 6 7 8", "\" 1 -2 3",
        ";", "\f", "\v", "\x85", "\xC3\xA9", std::string(1, '\0')};
    // The seed is fixed, so one build makes the same lines on each run. The operands of + may be
    // evaluated in another order by another compiler, which then draws other lines.
    std::mt19937 engine_{20240611};
};

TEST(grammar, expressions_read_every_line_as_they_were_first_written)
{
    const auto& g = grammar();
    std::size_t compared = 0;
    for (const auto& [kind, text] : first_expressions) {
        const boost::regex first{text};
        for (const auto& c : line_cases)
            if (c.expression == kind && expect_same_reading(c.line, first, g.*kind))
                ++compared;
    }
    EXPECT_GT(compared, 20u);

    // Compiled once, before the rounds, and kept in the order of the table so that index k finds
    // the pair.
    std::vector<boost::regex> firsts;
    for (const auto& [kind, text] : first_expressions)
        firsts.emplace_back(text);
    line_maker make;
    std::size_t matched = 0;
    compared = 0;
    for (int round = 0; round < 2'000; ++round) {
        for (std::size_t k = 0; k < std::size(first_expressions); ++k) {
            const member kind = first_expressions[k].first;
            const boost::regex& first = firsts[k];
            const std::string line = make.line(kind);
            if (expect_same_reading(line, first, g.*kind))
                ++compared;
            // Counted with the present expression alone, so lines on which the first one gave up
            // are included.
            matched += boost::regex_match(line, g.*kind) ? 1 : 0;
        }
        // One difference tends to repeat in later rounds, so the test stops after the round that
        // showed it.
        if (HasFailure())
            break;
    }
    // 2,000 rounds of six kinds make 12,000 lines, so the first expressions may give up on at most
    // 1,000 of them.
    EXPECT_GE(compared, 11'000u);
    // Both outcomes are well represented.
    EXPECT_GT(matched, 2'000u);
    // Too few matches would leave the captures hardly compared, and too many would leave the
    // refusals hardly tried.
    EXPECT_LT(matched, 10'000u);
}

// The longest lines the importer reads, each built to fail as late as it
// can: a backslash in the quoted field followed by fields and quotes, long
// digit runs in numbers and lists. Each is refused without the matcher
// giving up (the first expressions ran out of their backtracking budget on
// most of these after seconds).
TEST(grammar, longest_failing_lines_are_refused_without_giving_up)
{
    // Repeats the unit while the whole line stays within 4096 bytes. The longest unit below has 18
    // bytes, so a finished line is longer than 4078, which the lower bound of 4070 checks.
    const auto fill = [](std::string head, const std::string& unit, const std::string& tail) {
        while (head.size() + unit.size() + tail.size() <= 4096)
            head += unit;
        return head + tail;
    };
    const std::string region = "10, 0 1 2 3 4 5 6 \"";
    // The fault sits at or near the end of each line: an x where a digit or semicolon is due, a
    // missing last field, a sign in a list. In the third case each of the thousands of quotes
    // could close the field, and none leaves enough fields after it.
    const std::pair<member, std::string> cases[] = {
        {&v1_grammar::region_line, fill(region, "a\\", "\" 7 8 9 10 11 12 13 x;")},
        {&v1_grammar::region_line, fill(region + "\\", "\" 7 8 9 10 11 12 1", "x;")},
        {&v1_grammar::region_line, fill(region + "\\", "\"", " 7 8 9 10 11 12 13;")},
        {&v1_grammar::region_line, fill("10, 0 ", "1", "x;")},
        {&v1_grammar::region_line, fill("10, 0 1 2 3 4 5 6 \"\" ", "1", "x;")},
        {&v1_grammar::soundfile_quoted_line, fill("9, 0 soundfile \"\\", "\" 1 2", "x;")},
        {&v1_grammar::soundfile_quoted_line, fill("9, 0 soundfile \"\" ", "1", "x;")},
        {&v1_grammar::soundfile_token_line, fill("9, 0 soundfile a ", "1", "x;")},
        {&v1_grammar::tempo_line, fill("1, tempo ", "1", "x;")},
        {&v1_grammar::tempo_line, fill("1, tempo 1", ".", "1;")},
        {&v1_grammar::row_line, fill("3, ", "1", "x;")},
        {&v1_grammar::row_line, fill("3, ", "1 ", "x;")},
        {&v1_grammar::start_row_line, fill("3, St ", "12 ", "-1;")},
    };
    const auto& g = grammar();
    for (const auto& [kind, line] : cases) {
        ASSERT_LE(line.size(), 4096u);
        ASSERT_GT(line.size(), 4070u);
        boost::smatch m;
        // Giving up would arrive as an exception and end the test at the first such line. Caught
        // here, it is recorded and the remaining lines are still tried.
        try {
            EXPECT_FALSE(boost::regex_match(line, m, g.*kind)) << line.substr(0, 40);
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << e.what() << ": " << line.substr(0, 40);
        }
    }
    // The same lengths read at once when the line is good.
    const std::string good_row = fill("3, ", "1 ", ";");
    boost::smatch m;
    ASSERT_TRUE(boost::regex_match(good_row, m, g.row_line));
    EXPECT_EQ(m.str(2), "1 ");
}

TEST(grammar, error_messages_quote_at_most_the_first_200_bytes)
{
    using osr::format::v1::line_excerpt;
    const std::string line200(200, 'x');
    EXPECT_EQ(line_excerpt(line200), line200);
    EXPECT_EQ(line_excerpt(line200 + "y"), line200 + "...");
    EXPECT_EQ(line_excerpt(""), "");
    // Never half a character: a two-byte character across the bound is left out.
    const std::string split = std::string(199, 'x') + "\xC3\xA9" + "z";
    // The two-byte character would fill bytes 200 and 201, so the cut moves back to 199. In the
    // next case it fills 199 and 200, fits, and only the z is dropped.
    EXPECT_EQ(line_excerpt(split), std::string(199, 'x') + "...");
    const std::string whole = std::string(198, 'x') + "\xC3\xA9" + "z";
    EXPECT_EQ(line_excerpt(whole), std::string(198, 'x') + "\xC3\xA9...");

    boost::smatch m;
    for (const std::size_t size : {200u, 201u, 4096u}) {
        std::string line = "0, sections x;";
        // Padding with blanks sets the length, while the x in place of a number makes the line
        // fail at each size. 200 is the last length quoted whole and 201 the first one cut.
        line.resize(size, ' ');
        try {
            osr::format::v1::parse_line(line, m, grammar().sections_line);
            ADD_FAILURE() << size;
        } catch (const std::runtime_error& e) {
            const std::string quoted = size <= 200 ? line : line.substr(0, 200) + "...";
            EXPECT_EQ(e.what(), "Error parsing file, line: " + quoted) << size;
        }
    }
}

TEST(grammar, is_built_once)
{
    EXPECT_EQ(&grammar(), &grammar());
}

} // namespace
