#pragma once

#include <cstddef>
#include <string>

#include <boost/regex.hpp>

namespace osr::format::v1 {

// The expressions the lines of a legacy text document are matched against,
// each as a whole line. Every line is an index, a comma, blank-separated
// fields and a closing semicolon.
//
// Boost.Regex and not std::regex: libstdc++'s matcher recurses once per
// character and overflows the stack on long lines.
struct v1_grammar
{
    std::string integer;
    std::string signed_integer;
    std::string number;
    std::string quoted;
    std::string token;

    // Searched repeatedly to take the numbers out of a list field.
    boost::regex signed_integer_re;

    boost::regex sections_line;
    boost::regex tempo_line;
    boost::regex arraylength_line;
    boost::regex row_line;
    boost::regex start_row_line;
    boost::regex exits_line;
    boost::regex pot_header_line;
    boost::regex pot_row_line;
    boost::regex regiondef_line;
    boost::regex soundfile_quoted_line;
    boost::regex soundfile_token_line;
    boost::regex region_line;
};

// The process's one grammar, built on the first call. Concurrent first calls
// wait for one build; a build that throws leaves nothing behind and the next
// call builds again.
const v1_grammar& grammar();

// Longest part of a line that an error message quotes.
inline constexpr std::size_t max_quoted_line_bytes = 200;

// The line for an error message: whole up to max_quoted_line_bytes, else its
// first bytes up to that bound (never half a UTF-8 character) and "...".
std::string line_excerpt(const std::string& line);

// Matches the whole line against the expression. A line that does not match,
// or on which the matcher gives up, raises std::runtime_error "Error parsing
// file, line: " followed by line_excerpt(line).
void parse_line(const std::string& line, boost::smatch& match, const boost::regex& expression);

// The same match, answering false where parse_line raises.
bool try_match(const std::string& line, boost::smatch& match, const boost::regex& expression);

} // namespace osr::format::v1
