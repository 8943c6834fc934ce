#pragma once

#include <string>

namespace osr::util {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits. Throws
// std::runtime_error naming the OpenSSL step that failed.
std::string sha256_digest(const std::string& data);

} // namespace osr::util
