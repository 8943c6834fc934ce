#include "osr/util/json_reader.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <limits>
#include <locale.h>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace osr::util {

namespace {

// rapidjson hands numbers over as their text, which number_event converts:
// its own full-precision conversion gets some wrong ("0e99" read as 6.5e296).
// Documents are parsed recursively: the depth limit below stops the parser
// after max_document_depth levels, so its stack stays small, and it takes
// half the time of the iterative one. The small files and replies are parsed
// iteratively, to any depth.
constexpr unsigned document_flags = rapidjson::kParseNumbersAsStringsFlag |
                                    rapidjson::kParseNanAndInfFlag;
constexpr unsigned value_flags = document_flags | rapidjson::kParseIterativeFlag;

// The double the text denotes, as strtod reads it in the C locale.
double text_to_double(const char* text, const char* end)
{
    double d = 0.0;
    const auto [ptr, ec] = std::from_chars(text, end, d);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the largest double or below half the smallest one: strtod
        // gives the infinity or the zero, with the text's sign.
        static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
        return ::strtod_l(text, nullptr, c_locale);
    }
    return d;
}

// Converts the text of a number (valid JSON, or NaN and Infinity, NUL
// terminated) into the event rapidjson would give for it: an integer that
// fits 32 bits, then 64 bits (signed when negative), else a double.
template <class Handler> bool number_event(Handler& h, const char* text, std::size_t length)
{
    const char* const end = text + length;
    const bool minus = *text == '-';
    const char* digits = text + (minus ? 1 : 0);
    if (*digits == 'N') {
        return h.Double(std::numeric_limits<double>::quiet_NaN());
    }
    if (*digits == 'I') {
        const double inf = std::numeric_limits<double>::infinity();
        return h.Double(minus ? -inf : inf);
    }
    std::uint64_t u = 0;
    const auto [ptr, ec] = std::from_chars(digits, end, u);
    if (ptr == end && ec == std::errc{}) {
        if (!minus) {
            return u <= std::numeric_limits<std::uint32_t>::max()
                       ? h.Uint(static_cast<unsigned>(u))
                       : h.Uint64(u);
        }
        if (u <= std::uint64_t{1} << 31) {
            return h.Int(static_cast<int>(-static_cast<std::int64_t>(u)));
        }
        if (u <= std::uint64_t{1} << 63) {
            return h.Int64(static_cast<std::int64_t>(~u + 1));
        }
    }
    return h.Double(text_to_double(text, end));
}

// The buffer and the stream behind a chunked_istream.
struct chunk_source
{
    static constexpr std::size_t chunk = 1 << 16;

    std::istream& stream;
    std::uint64_t max_size;
    std::unique_ptr<char[]> buffer{new char[chunk]};
    std::uint64_t total = 0;
    bool done = false;

    // The next chunk, or an empty range at the end.
    std::pair<const char*, const char*> fill()
    {
        if (done) {
            return {nullptr, nullptr};
        }
        stream.read(buffer.get(), chunk);
        const auto n = static_cast<std::size_t>(stream.gcount());
        if (n == 0) {
            done = true;
        }
        total += n;
        if (total > max_size) {
            throw std::runtime_error("document larger than " + std::to_string(max_size) + " bytes");
        }
        return {buffer.get(), buffer.get() + n};
    }
};

// A rapidjson input stream over an std::istream, read in large chunks (the
// istream wrapper of rapidjson goes through the stream byte by byte).
class chunked_istream
{
public:
    using Ch = char;

    explicit chunked_istream(chunk_source& source) : source_{&source} {}

    Ch Peek()
    {
        if (RAPIDJSON_UNLIKELY(pos_ == end_) && !refill()) {
            return '\0';
        }
        return *pos_;
    }
    Ch Take()
    {
        if (RAPIDJSON_UNLIKELY(pos_ == end_) && !refill()) {
            return '\0';
        }
        return *pos_++;
    }
    std::size_t Tell() const { return consumed_ + static_cast<std::size_t>(pos_ - begin_); }

    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    std::size_t PutEnd(Ch*) { return 0; }

private:
    [[gnu::noinline]] bool refill()
    {
        consumed_ += static_cast<std::size_t>(pos_ - begin_);
        std::tie(begin_, end_) = source_->fill();
        pos_ = begin_;
        return pos_ != end_;
    }

    chunk_source* source_;
    const char* begin_ = nullptr;
    const char* pos_ = nullptr;
    const char* end_ = nullptr;
    std::size_t consumed_ = 0;
};

// Hands the parser's events to the document, numbers as values, and stops at
// too deep a nesting.
struct depth_limit
{
    json_document& doc;
    std::size_t max_depth = max_document_depth;
    std::size_t depth = 0;
    bool too_deep = false;

    bool Null() { return doc.Null(); }
    bool Bool(bool b) { return doc.Bool(b); }
    bool Int(int i) { return doc.Int(i); }
    bool Uint(unsigned i) { return doc.Uint(i); }
    bool Int64(std::int64_t i) { return doc.Int64(i); }
    bool Uint64(std::uint64_t i) { return doc.Uint64(i); }
    bool Double(double d) { return doc.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool)
    {
        return number_event(doc, s, n);
    }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return doc.String(s, n, copy); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc.Key(s, n, copy); }
    bool StartObject() { return enter() && doc.StartObject(); }
    bool EndObject(rapidjson::SizeType n)
    {
        --depth;
        return doc.EndObject(n);
    }
    bool StartArray() { return enter() && doc.StartArray(); }
    bool EndArray(rapidjson::SizeType n)
    {
        --depth;
        return doc.EndArray(n);
    }

    bool enter()
    {
        if (++depth > max_depth) {
            too_deep = true;
            return false;
        }
        return true;
    }
};

// Parses into `doc`; leaves it null on failure.
template <unsigned flags, class Stream>
rapidjson::ParseResult parse_into(Stream& in, json_document& doc, depth_limit& limit)
{
    rapidjson::ParseResult result;
    auto generate = [&](json_document&) {
        rapidjson::Reader reader;
        result = reader.Parse<flags>(in, limit);
        return !result.IsError();
    };
    doc.SetNull();
    doc.Populate(generate);
    return result;
}

template <class Stream> void parse_stream(Stream& in, json_document& doc)
{
    depth_limit limit{doc};
    const auto result = parse_into<document_flags>(in, doc, limit);
    if (limit.too_deep) {
        throw std::runtime_error("document nested deeper than " +
                                 std::to_string(max_document_depth) + " levels");
    }
    if (result.IsError()) {
        throw std::runtime_error(std::string("invalid document: ") +
                                 rapidjson::GetParseError_En(result.Code()) + " (at byte " +
                                 std::to_string(result.Offset()) + ")");
    }
}

[[noreturn]] void not_found(const char* name)
{
    throw cereal::Exception("JSON Parsing failed - provided NVP (" + std::string(name) +
                            ") not found");
}

bool name_is(const json_value& name, std::string_view wanted)
{
    return name.GetStringLength() == wanted.size() &&
           std::memcmp(name.GetString(), wanted.data(), wanted.size()) == 0;
}

} // namespace

void parse_json(std::istream& stream, json_document& doc, std::uint64_t max_size)
{
    // Text already in memory is parsed where it is.
    if (auto* text = dynamic_cast<std::stringbuf*>(stream.rdbuf())) {
        const auto at = stream.tellg();
        const std::string_view all = text->view();
        if (at >= 0 && static_cast<std::size_t>(at) <= all.size()) {
            parse_json(all.substr(static_cast<std::size_t>(at)), doc, max_size);
            return;
        }
    }
    chunk_source source{stream, max_size};
    chunked_istream in(source);
    parse_stream(in, doc);
}

void parse_json(std::string_view text, json_document& doc, std::uint64_t max_size)
{
    if (text.size() > max_size) {
        throw std::runtime_error("document larger than " + std::to_string(max_size) + " bytes");
    }
    rapidjson::MemoryStream in(text.data(), text.size());
    parse_stream(in, doc);
}

bool parse_json_value(std::istream& stream, json_document& doc)
{
    chunk_source source{stream, std::numeric_limits<std::uint64_t>::max()};
    chunked_istream in(source);
    depth_limit limit{doc, std::numeric_limits<std::size_t>::max()};
    return !parse_into<value_flags>(in, doc, limit).IsError();
}

json_input::json_input(const json_value& root)
{
    frame f;
    f.node = &root;
    if (root.IsArray()) {
        f.size = root.Size();
    } else {
        f.size = root.MemberCount(); // asserts IsObject()
        f.object = true;
    }
    frames_.push_back(f);
}

bool json_input::has_member(std::string_view name) const
{
    const frame& f = frames_.back();
    if (!f.object) {
        return false;
    }
    // Members read in the order they were written sit at the position.
    if (f.index < f.size && name_is(f.node->MemberBegin()[f.index].name, name)) {
        return true;
    }
    for (auto it = f.node->MemberBegin(); it != f.node->MemberEnd(); ++it) {
        if (name_is(it->name, name)) {
            return true;
        }
    }
    return false;
}

bool json_input::select(std::string_view name)
{
    next_name_ = nullptr;
    frame& f = frames_.back();
    if (!f.object) {
        return false;
    }
    const auto members = f.node->MemberBegin();
    if (f.index < f.size && name_is(members[f.index].name, name)) {
        return true;
    }
    for (std::size_t i = 0; i < f.size; ++i) {
        if (name_is(members[i].name, name)) {
            f.index = i;
            return true;
        }
    }
    return false;
}

void json_input::search()
{
    const char* name = next_name_;
    next_name_ = nullptr;
    if (name == nullptr) {
        return;
    }
    frame& f = frames_.back();
    if (!f.object) {
        not_found(name);
    }
    const auto members = f.node->MemberBegin();
    if (f.index < f.size && name_is(members[f.index].name, name)) {
        return;
    }
    for (std::size_t i = 0; i < f.size; ++i) {
        if (name_is(members[i].name, name)) {
            f.index = i;
            return;
        }
    }
    not_found(name);
}

const json_value& json_input::current() const
{
    const frame& f = frames_.back();
    if (f.index >= f.size) {
        throw cereal::Exception("No more objects in input");
    }
    return f.object ? f.node->MemberBegin()[f.index].value : f.node->Begin()[f.index];
}

const json_value& json_input::peek()
{
    search();
    return current();
}

void json_input::start_node()
{
    const json_value& v = peek();
    frame f;
    f.node = &v;
    if (v.IsArray()) {
        f.size = v.Size();
    } else {
        f.size = v.MemberCount(); // asserts IsObject()
        f.object = true;
    }
    frames_.push_back(f);
}

void json_input::finish_node()
{
    frames_.pop_back();
    ++frames_.back().index;
}

std::size_t json_input::load_size() const
{
    return frames_.back().node->Size(); // asserts IsArray()
}

void json_input::load(std::string& v)
{
    const json_value& j = peek();
    v.assign(j.GetString(), j.GetStringLength());
    skip();
}

std::string_view json_input::load_view()
{
    const json_value& j = peek();
    std::string_view v(j.GetString(), j.GetStringLength());
    skip();
    return v;
}

void json_input::load(bool& v)
{
    v = peek().GetBool();
    skip();
}

void json_input::load(std::int32_t& v)
{
    v = peek().GetInt();
    skip();
}

void json_input::load(std::uint32_t& v)
{
    v = peek().GetUint();
    skip();
}

void json_input::load(std::int64_t& v)
{
    v = peek().GetInt64();
    skip();
}

void json_input::load(std::uint64_t& v)
{
    v = peek().GetUint64();
    skip();
}

void json_input::load(double& v)
{
    v = peek().GetDouble();
    skip();
}

void json_input::load(float& v)
{
    v = static_cast<float>(peek().GetDouble());
    skip();
}

} // namespace osr::util
