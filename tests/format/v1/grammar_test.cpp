#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osr/format/v1/grammar.hpp"

namespace {

using osr::format::v1::grammar;
using osr::format::v1::v1_grammar;
using member = boost::regex v1_grammar::*;

// The number pattern, as it stands in the expected texts below.
#define NUM "([-+]?(?:(?:\\d*\\.?\\d+)|(?:\\d+\\.?\\d*))(?:[eE][-+]?\\d+)?)"

TEST(grammar, expressions_have_their_exact_texts)
{
    const auto& g = grammar();
    EXPECT_EQ(g.integer, "\\d+");
    EXPECT_EQ(g.signed_integer, "-?\\d+");
    EXPECT_EQ(g.number, "[-+]?(?:(?:\\d*\\.?\\d+)|(?:\\d+\\.?\\d*))(?:[eE][-+]?\\d+)?");
    EXPECT_EQ(g.quoted, "\"((?:[^\"\\\\]+|\\\\.+)*)\"");
    EXPECT_EQ(g.token, "(\\S+)");
    EXPECT_EQ(g.signed_integer_re.str(), "-?\\d+");

    const std::pair<member, std::string> texts[] = {
        {&v1_grammar::sections_line, "-?\\d+,\\s+sections\\s+(\\d+);"},
        {&v1_grammar::tempo_line, "-?\\d+,\\s+tempo\\s+" NUM ";"},
        {&v1_grammar::arraylength_line, "-?\\d+,\\s+arraylength\\s+(\\d+);"},
        {&v1_grammar::row_line, "-?\\d+,\\s+((\\d+\\s*)+);"},
        {&v1_grammar::start_row_line, "-?\\d+,\\s+St ((\\d+\\s*)+);"},
        {&v1_grammar::exits_line, "-?\\d+,\\s+exits\\s+(\\d+);"},
        {&v1_grammar::pot_header_line,
         "-?\\d+,\\s+0\\s+4\\s+8\\s+16\\s+24\\s+32\\s+1\\s+2\\s+64\\s+Pot;"},
        {&v1_grammar::pot_row_line,
         "-?\\d+,\\s+\\d+\\s+(\\d+)\\s+(\\d+)\\s+(\\d+)\\s+(\\d+)\\s+(\\d+)\\s+(\\d+)\\s+("
         "\\d+)\\s+(\\d+)\\s+(\\d+);"},
        {&v1_grammar::regiondef_line, "-?\\d+,\\s+regiondef\\s+(-?\\d+)\\s+(-?\\d+);"},
        {&v1_grammar::soundfile_quoted_line,
         "-?\\d+,\\s+\\d+\\s+soundfile\\s+\"((?:[^\"\\\\]+|\\\\.+)*)\"\\s+" NUM
         "\\s+(-?\\d+)\\s+" NUM ";"},
        {&v1_grammar::soundfile_token_line,
         "-?\\d+,\\s+\\d+\\s+soundfile\\s+(\\S+)\\s+" NUM "\\s+(-?\\d+)\\s+" NUM ";"},
        {&v1_grammar::region_line,
         "-?\\d+,\\s+\\d+\\s+" NUM "\\s+" NUM "\\s+(-?\\d+)\\s+(-?\\d+)\\s+" NUM "\\s+" NUM
         "\\s+\"((?:[^\"\\\\]+|\\\\.+)*)\"\\s+(-?\\d+)\\s+(-?\\d+)\\s+(-?\\d+)\\s+(-?\\d+)"
         "\\s+(-?\\d+)\\s+(-?\\d+)\\s+" NUM "\\s+(-?\\d+);"},
    };
    for (const auto& [m, text] : texts) {
        EXPECT_EQ((g.*m).str(), text);
        EXPECT_EQ((g.*m).flags(), boost::regex::perl);
    }
}

struct line_case
{
    const char* kind;
    member expression;
    std::string line;
    bool accepted;
    std::vector<std::string> captures = {};
};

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
        if (!matched)
            continue;
        std::vector<std::string> captures;
        for (std::size_t i = 1; i < m.size(); ++i)
            captures.push_back(m.str(i));
        EXPECT_EQ(captures, c.captures) << c.kind << ": " << c.line;
    }
}

TEST(grammar, line_is_matched_whole_never_searched)
{
    const auto& g = grammar();
    EXPECT_TRUE(boost::regex_search(std::string("x 0, sections 1; y"), g.sections_line));
    EXPECT_FALSE(boost::regex_match(std::string("x 0, sections 1; y"), g.sections_line));
}

TEST(grammar, list_numbers_are_searched_one_by_one)
{
    const std::string list = "1 -2\t30 x4";
    std::vector<std::string> numbers;
    for (boost::sregex_iterator it{list.begin(), list.end(), grammar().signed_integer_re}, end;
         it != end; ++it)
        numbers.push_back(it->str());
    EXPECT_EQ(numbers, (std::vector<std::string>{"1", "-2", "30", "4"}));
}

// A backslash in the quoted field lets the nested repeats backtrack through
// every split of the rest of the line. The library gives up with its error,
// a std::runtime_error, which detection and the importer treat as a failure.
TEST(grammar, region_line_that_backtracks_fails_or_gives_up_with_an_error)
{
    std::string pairs;
    for (int i = 0; i < 20; ++i)
        pairs += "a\\";
    const std::string line = "10, 0 1 2 3 4 5 6 \"" + pairs + "\" 7 8 9 10 11 12 13 x;";
    boost::smatch m;
    try {
        EXPECT_FALSE(boost::regex_match(line, m, grammar().region_line));
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("complexity"), std::string::npos) << e.what();
    }
}

TEST(grammar, is_built_once)
{
    EXPECT_EQ(&grammar(), &grammar());
}

} // namespace
