#pragma once

// The upload of an exported bundle to the user's account: announce it to the
// account service, PUT the file to the storage address it returns, and
// finish the upload, which yields the address the piece is shared at. The
// upload reports only through the message list: one progress message under
// "publish::" + the bundle's absolute path, then a notice with the share
// address or a failure message in its place.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "osr/model/documents/bundle_actions.hpp"
#include "osr/util/enum_meta.hpp"

namespace osr::model {

// Starts the upload as a coroutine on a new strand of the HTTPS client's I/O
// context and returns at once. The arguments are sent as given: an empty
// token or an author of 0 is the service's to refuse. The hosts come from
// subscription_params; without it the upload fails with the missing
// dependency's text. It dispatches from the I/O threads: the store's loop
// must carry the actions to the store's thread, since one that applied them
// at once would run the reducer on the upload's stack of about 100 KiB.
bundle_effect publish_bundle_effect(std::string name, std::string bundle_path, std::string token,
                                    unsigned author);

// Keeps the progress message of one upload: each call puts the fraction into
// the message with the upload's id.
class upload_progress_reporter
{
public:
    upload_progress_reporter(bundle_context ctx, std::string id, std::string text)
        : ctx_{std::move(ctx)}, id_{std::move(id)}, text_{std::move(text)}
    {
    }

    void operator()(double fraction) const;

private:
    bundle_context ctx_;
    std::string id_;
    std::string text_;
};

// --- what goes over the wire --------------------------------------------

struct upload_start_request
{
    std::string name;
    std::string original_file_name;
    std::uint32_t author = 0;
    std::uint64_t size = 0;
};

struct upload_start_response_payload
{
    std::uint32_t id = 0;
    std::string url;
};

struct upload_finish_request
{
    std::uint32_t file_id = 0;
    std::string name;
    std::uint64_t size = 0;
};

struct upload_finish_response_payload
{
    std::uint32_t id = 0;
    std::string name;
    std::string share_url;
};

// The refusals the replies name in "response_type"; the names are the wire
// texts.
enum class upload_start_error : std::int32_t {
    authentication_failed = 0,
    not_authenticated = 1,
    error_size_required = 2,
    error_original_file_name_required = 3,
    error_author_required = 4,
    error_name_required = 5,
};

enum class upload_finish_error : std::int32_t {
    error_file_id_required = 0,
    error_name_required = 1,
    error_size_required = 2,
};

template <class E> struct upload_failure
{
    E code;
    std::string error;
};

using upload_start_response =
    std::variant<upload_start_response_payload, upload_failure<upload_start_error>>;
using upload_finish_response =
    std::variant<upload_finish_response_payload, upload_failure<upload_finish_error>>;

// The bodies as sent: JSON indented by four spaces.
std::string to_json(const upload_start_request& r);
std::string to_json(const upload_finish_request& r);

// The replies, read whatever their HTTP status. A body that is no object,
// lacks a member or holds one of the wrong type throws the JSON reader's
// error; a "response_type" that is neither the success value nor a refusal
// throws "unknown enum name".
upload_start_response read_upload_start_response(const std::string& body);
upload_finish_response read_upload_finish_response(const std::string& body);

namespace detail {

// A storage address split as "(https?:[/][/])([^:^/]*)(:\d*)?(.*)?" would
// split it (ECMAScript, whole string), without a regular expression engine
// whose recursion grows with the address: host is the second group, rest
// the fourth. No value when the pattern does not match.
struct storage_address
{
    std::string host;
    std::string rest;
};
std::optional<storage_address> split_storage_address(std::string_view url);

// The start reply as logged: every "url" string value cut at its first "?"
// (also when the reply escapes it), so the storage's pre-signed query never
// reaches the log.
std::string without_storage_query(std::string_view body);

} // namespace detail

} // namespace osr::model

template <> struct osr::util::enum_meta<osr::model::upload_start_error>
{
    using E = osr::model::upload_start_error;
    static constexpr std::array<std::pair<const char*, E>, 6> items{{
        {"authentication_failed", E::authentication_failed},
        {"not_authenticated", E::not_authenticated},
        {"error_size_required", E::error_size_required},
        {"error_original_file_name_required", E::error_original_file_name_required},
        {"error_author_required", E::error_author_required},
        {"error_name_required", E::error_name_required},
    }};
};

template <> struct osr::util::enum_meta<osr::model::upload_finish_error>
{
    using E = osr::model::upload_finish_error;
    static constexpr std::array<std::pair<const char*, E>, 3> items{{
        {"error_file_id_required", E::error_file_id_required},
        {"error_name_required", E::error_name_required},
        {"error_size_required", E::error_size_required},
    }};
};
