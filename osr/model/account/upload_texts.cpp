/*
 * Turns upload requests into JSON text and reply bodies into either a payload or a typed failure,
 * using one shared writer and one shared reader. The detail functions work on raw text instead:
 * one splits a storage URL into host and remainder, the other cuts the query out of "url" values
 * in a JSON text without parsing it as a whole. Nothing here keeps state between calls.
 */
#include "osr/model/account/project_upload.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "osr/util/json.hpp"
#include "osr/util/json_archive.hpp"

// The upload's request and reply texts, apart from its network code: each is
// costly to compile.

namespace osr::model {

// Stands in the payload's own namespace, where cereal finds it by argument-dependent lookup when
// read_reply reads "payload".
template <class Archive> void serialize(Archive& ar, upload_start_response_payload& p)
{
    ar(cereal::make_nvp("id", p.id), cereal::make_nvp("url", p.url));
}

template <class Archive> void serialize(Archive& ar, upload_finish_response_payload& p)
{
    ar(cereal::make_nvp("id", p.id), cereal::make_nvp("name", p.name),
       cereal::make_nvp("share_url", p.share_url));
}

namespace {

template <class... Members> std::string write_json(const Members&... members)
{
    std::ostringstream out;
    {
        // The closing brace is written when the archive is destroyed, hence the inner scope before
        // the stream is read.
        cereal::JSONOutputArchive ar{out};
        ar(members...);
    }
    return std::move(out).str();
}

// Reads "response_type" and then either the payload or, for a refusal, its
// code (first, so that an unknown code fails before "error" is looked for)
// and "error".
template <class Payload, class Error>
std::variant<Payload, upload_failure<Error>> read_reply(const std::string& body,
                                                        const char* success)
{
    std::istringstream in{body};
    util::json_input_archive ar{in};
    std::string type;
    ar(cereal::make_nvp("response_type", type));
    if (type == success) {
        Payload payload;
        ar(cereal::make_nvp("payload", payload));
        return payload;
    }
    // Any type other than the success name has to be a name of Error, or this throws; a
    // "success_finish" body given to the start reader therefore never yields a start payload.
    upload_failure<Error> failure{util::enum_from_name_or_throw<Error>(type), {}};
    ar(cereal::make_nvp("error", failure.error));
    return failure;
}

} // namespace

std::string to_json(const upload_start_request& r)
{
    return write_json(cereal::make_nvp("name", r.name),
                      cereal::make_nvp("original_file_name", r.original_file_name),
                      cereal::make_nvp("author", r.author), cereal::make_nvp("size", r.size));
}

std::string to_json(const upload_finish_request& r)
{
    return write_json(cereal::make_nvp("file_id", r.file_id), cereal::make_nvp("name", r.name),
                      cereal::make_nvp("size", r.size));
}

upload_start_response read_upload_start_response(const std::string& body)
{
    return read_reply<upload_start_response_payload, upload_start_error>(body, "success_start");
}

upload_finish_response read_upload_finish_response(const std::string& body)
{
    return read_reply<upload_finish_response_payload, upload_finish_error>(body, "success_finish");
}

namespace detail {

// Scheme and port are dropped from the result: after the scheme, "h:8443/a?b" gives the host "h"
// and the rest "/a?b". Any other scheme gives nullopt.
std::optional<storage_address> split_storage_address(std::string_view url)
{
    std::size_t at = 0;
    if (url.starts_with("https://"))
        at = 8;
    else if (url.starts_with("http://"))
        at = 7;
    else
        return std::nullopt;
    // With no delimiter the search returns npos, which min turns into the end of the text, leaving
    // the rest empty.
    const std::size_t host_end = std::min(url.find_first_of(":^/", at), url.size());
    std::size_t rest = host_end;
    if (rest < url.size() && url[rest] == ':') {
        ++rest;
        while (rest < url.size() && url[rest] >= '0' && url[rest] <= '9')
            ++rest;
    }
    // "." matches neither line terminator, and only the host may hold one.
    if (url.find_first_of("\r\n", rest) != std::string_view::npos)
        return std::nullopt;
    return storage_address{std::string{url.substr(at, host_end - at)},
                           std::string{url.substr(rest)}};
}

namespace {

// The end of the JSON string whose opening quote is at `open`, or npos.
std::size_t string_end(std::string_view s, std::size_t open)
{
    for (std::size_t i = open + 1; i < s.size(); ++i) {
        // Skips the escaped character, so in "a\"b" the inner quote does not end the string.
        if (s[i] == '\\')
            ++i;
        else if (s[i] == '"')
            return i;
    }
    return std::string_view::npos;
}

// The characters of a raw JSON string as far as they can be ASCII, each with
// where it starts in the raw text; other characters decode to a blank.
struct decoded_char
{
    char c;
    std::size_t at;
};

int hex_digit(char h)
{
    if (h >= '0' && h <= '9')
        return h - '0';
    if (h >= 'a' && h <= 'f')
        return h - 'a' + 10;
    if (h >= 'A' && h <= 'F')
        return h - 'A' + 10;
    return -1;
}

// Each entry's position is that of the backslash for an escape, so a cut made there removes the
// whole escape and never leaves half of one.
std::vector<decoded_char> decode(std::string_view raw, std::size_t from, std::size_t to)
{
    std::vector<decoded_char> out;
    for (std::size_t i = from; i < to; ++i) {
        const std::size_t at = i;
        char c = raw[i];
        if (c == '\\' && i + 1 < to) {
            c = raw[++i];
            // All four digits must lie before `to`; a cut-off escape is taken as a plain 'u'.
            if (c == 'u' && i + 4 < to) {
                unsigned v = 0;
                bool hex = true;
                for (std::size_t k = 1; k <= 4; ++k) {
                    const int d = hex_digit(raw[i + k]);
                    hex = hex && d >= 0;
                    v = v * 16 + static_cast<unsigned>(std::max(d, 0));
                }
                c = hex && v < 0x80 ? static_cast<char>(v) : ' ';
                i += 4;
            }
        }
        out.push_back({c, at});
    }
    return out;
}

} // namespace

// Copies the text as it is, except that a string value following the key "url" loses everything
// from its first '?': {"url":"a?b"} becomes {"url":"a"}.
std::string without_storage_query(std::string_view body)
{
    std::string out;
    out.reserve(body.size());
    bool url_value_next = false;
    std::size_t i = 0;
    while (i < body.size()) {
        if (body[i] != '"') {
            // Only a colon and white space may stand between the key and its string; anything
            // else, such as the n of null, ends the wait.
            if (url_value_next && body[i] != ':' &&
                !std::isspace(static_cast<unsigned char>(body[i])))
                url_value_next = false;
            out += body[i++];
            continue;
        }
        // An unclosed string runs to the end of the text. It is still cut if it is a url value,
        // and no closing quote is added.
        const std::size_t end = std::min(string_end(body, i), body.size());
        const auto chars = decode(body, i + 1, end);
        std::size_t next = end + 1;
        while (next < body.size() && std::isspace(static_cast<unsigned char>(body[next])))
            ++next;
        // A colon after the string, past any white space, marks a key, so a value that happens to
        // read "url" does not start the wait.
        const bool key = next < body.size() && body[next] == ':';
        std::size_t keep = end;
        if (key) {
            std::string text;
            for (const auto& d : chars)
                text += d.c;
            url_value_next = text == "url";
        } else if (url_value_next) {
            for (const auto& d : chars) {
                if (d.c == '?') {
                    keep = d.at;
                    break;
                }
            }
            url_value_next = false;
        }
        // Copies from the opening quote up to the cut; the closing quote is added separately so
        // that a shortened string stays closed.
        out.append(body.substr(i, keep - i));
        if (end < body.size())
            out += '"';
        i = end + 1;
    }
    return out;
}

} // namespace detail

} // namespace osr::model
