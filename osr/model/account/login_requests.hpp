#pragma once

// What the login and logout requests send and how the login reply is read.
// The effects themselves are built by update().

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "osr/util/enum_meta.hpp"

namespace osr::model {

// The refusals a login reply names in "response_type"; the names are the
// wire texts.
enum class login_error : std::int32_t {
    error_password_required = 0,
    error_non_field = 1,
    error_email_invalid = 2,
    error_password_blank = 3,
};

// The login body: {"email", "password"}, indented by four spaces.
std::string login_request_body(const std::string& email, const std::string& password);

} // namespace osr::model

template <> struct osr::util::enum_meta<osr::model::login_error>
{
    using E = osr::model::login_error;
    static constexpr std::array<std::pair<const char*, E>, 4> items{{
        {"error_password_required", E::error_password_required},
        {"error_non_field", E::error_non_field},
        {"error_email_invalid", E::error_email_invalid},
        {"error_password_blank", E::error_password_blank},
    }};
};
