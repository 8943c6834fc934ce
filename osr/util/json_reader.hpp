#pragma once

// Parsed JSON and the cursor that readers walk it with. Numbers read as the
// value their text denotes (as strtod reads it), integers exactly. Include
// only from .cpp files: this pulls in rapidjson.

#include "osr/util/json.hpp"

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace osr::util {

using json_document = rapidjson::Document;
using json_value = rapidjson::Value;

// Documents above this size are refused before they are parsed to the end.
inline constexpr std::uint64_t max_document_size = std::uint64_t{256} << 20;
// Deeper nesting than any document has; refused while parsing, before the
// parser's recursion goes further.
inline constexpr std::size_t max_document_depth = 128;

// Parses the text from the stream's position to its end, read in chunks.
// Throws std::runtime_error for malformed JSON (with rapidjson's text and the
// byte offset), for text above `max_size` bytes and for nesting deeper than
// max_document_depth; the stream's own failures pass through.
void parse_json(std::istream& stream, json_document& doc,
                std::uint64_t max_size = max_document_size);
void parse_json(std::string_view text, json_document& doc,
                std::uint64_t max_size = max_document_size);

// Parses the text from the stream's position to its end without recursion
// and without a depth limit, as the small files and replies are read: true
// when it is one JSON value, else false with `doc` null. The stream's own
// failures pass through.
bool parse_json_value(std::istream& stream, json_document& doc);

// A cursor over a parsed value in the manner of cereal's JSON input archive:
// named members are found at the current position or else by a scan from
// the first member, array elements are taken in order, and the failures are
// cereal's exceptions with its texts ("JSON Parsing failed - provided NVP
// (name) not found", "rapidjson internal assertion failure: IsString()", ...).
class json_input
{
public:
    // The root must be an object or an array (else the IsObject() failure).
    explicit json_input(const json_value& root);

    // Whether the current node is an object with a member of exactly this
    // name. An array has no members.
    bool has_member(std::string_view name) const;

    // Moves to the member of that name as the next value to read, as naming
    // it would; false when the object has none.
    bool select(std::string_view name);

    // Names the next value to read or enter; without a name the value at the
    // current position is taken.
    void set_next_name(const char* name) { next_name_ = name; }

    // Enters the next value (an object or an array) / leaves the current one
    // and moves past it.
    void start_node();
    void finish_node();

    // Elements of the array entered last.
    std::size_t load_size() const;

    void load(std::string& v);
    // The text of the next string value, valid while the document lives.
    std::string_view load_view();
    void load(bool& v);
    void load(std::int32_t& v);
    void load(std::uint32_t& v);
    void load(std::int64_t& v);
    void load(std::uint64_t& v);
    void load(double& v);
    void load(float& v);

    // The next value without moving past it; then skip().
    const json_value& peek();
    void skip() { ++frames_.back().index; }

private:
    struct frame
    {
        const json_value* node = nullptr;
        std::size_t index = 0;
        std::size_t size = 0;
        bool object = false;
    };

    void search();
    const json_value& current() const;

    std::vector<frame> frames_;
    const char* next_name_ = nullptr;
};

} // namespace osr::util
