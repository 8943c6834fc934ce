#include "osr/format/v1/grammar.hpp"
#include "osr/format/v1/regex_instances.hpp"

#include <initializer_list>
#include <stdexcept>

OSR_V1_REGEX_INSTANCES();

namespace osr::format::v1 {

namespace {

std::string group(const std::string& pattern)
{
    return "(" + pattern + ")";
}

// The index and its comma, every part after at least one blank, and the
// semicolon directly after the last part.
std::string line_pattern(const std::string& signed_integer,
                         std::initializer_list<std::string> parts)
{
    std::string text = signed_integer + ",";
    for (const auto& part : parts)
        text += "\\s+" + part;
    return text + ";";
}

v1_grammar build_grammar()
{
    v1_grammar g;
    g.integer = "\\d+";
    g.signed_integer = "-?\\d+";
    // No pattern here reads one stretch of text in two ways: on a line that
    // fails, the matcher would try every reading, for milliseconds per byte.
    //
    // A number: digits with an optional fraction, or a fraction alone.
    g.number = "[-+]?(?:\\d+(?:\\.\\d*)?|\\.\\d+)(?:[eE][-+]?\\d+)?";
    // A quoted text: plain characters up to the first backslash, which may be
    // followed by any run of characters, closing quotes included.
    g.quoted = "\"([^\"\\\\]*(?:\\\\.+)?)\"";
    g.token = "(\\S+)";

    const auto& in = g.integer;
    const auto& si = g.signed_integer;
    const auto& num = g.number;
    const auto line = [&](std::initializer_list<std::string> parts) {
        return boost::regex{line_pattern(si, parts)};
    };

    g.signed_integer_re = boost::regex{si};

    g.sections_line = line({"sections", group(in)});
    g.tempo_line = line({"tempo", group(num)});
    g.arraylength_line = line({"arraylength", group(in)});
    // A list: items that end in blanks, then the last item with the blanks
    // that end it, which is the second capture.
    const std::string list = "((?:" + in + "\\s+)*(" + in + "\\s*))";
    g.row_line = line({list});
    // Exactly one space after St, not any blank.
    g.start_row_line = line({"St " + list});
    g.exits_line = line({"exits", group(in)});
    g.pot_header_line = line({"0", "4", "8", "16", "24", "32", "1", "2", "64", "Pot"});
    g.pot_row_line = line({in, group(in), group(in), group(in), group(in), group(in), group(in),
                           group(in), group(in), group(in)});
    g.regiondef_line = line({"regiondef", group(si), group(si)});
    g.soundfile_quoted_line = line({in, "soundfile", g.quoted, group(num), group(si), group(num)});
    g.soundfile_token_line = line({in, "soundfile", g.token, group(num), group(si), group(num)});
    g.region_line = line({in, group(num), group(num), group(si), group(si), group(num), group(num),
                          g.quoted, group(si), group(si), group(si), group(si), group(si),
                          group(si), group(num), group(si)});
    return g;
}

} // namespace

const v1_grammar& grammar()
{
    static const v1_grammar instance = build_grammar();
    return instance;
}

bool try_match(const std::string& line, boost::smatch& match, const boost::regex& expression)
{
    try {
        return boost::regex_match(line, match, expression);
    } catch (const boost::regex_error&) {
        // The matcher's backtracking budget ran out: no reading of the line
        // was found, as for any other line that does not match.
        return false;
    }
}

std::string line_excerpt(const std::string& line)
{
    if (line.size() <= max_quoted_line_bytes)
        return line;
    // Cut before a character, not inside one.
    std::size_t n = max_quoted_line_bytes;
    while (n > 0 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80)
        --n;
    return line.substr(0, n) + "...";
}

void parse_line(const std::string& line, boost::smatch& match, const boost::regex& expression)
{
    if (!try_match(line, match, expression))
        throw std::runtime_error("Error parsing file, line: " + line_excerpt(line));
}

} // namespace osr::format::v1
