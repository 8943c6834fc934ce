#pragma once

#include <filesystem>
#include <string>

namespace osr::test {

// A certificate and its private key, as PEM files.
struct tls_identity
{
    std::filesystem::path certificate;
    std::filesystem::path private_key;
};

// The certificates of the TLS tests, generated with OpenSSL's X509 functions
// into a directory the caller owns (a temp_dir). Clients trust only ca.
struct test_certificates
{
    explicit test_certificates(const std::filesystem::path& dir);

    std::filesystem::path ca;       // the test CA
    std::filesystem::path other_ca; // a second CA that no client loads
    tls_identity localhost;         // names localhost and 127.0.0.1, signed by ca
    tls_identity other_name;        // names only other_host, signed by ca
    tls_identity foreign;           // names localhost, signed by other_ca
    tls_identity expired;           // names localhost, signed by ca, expired yesterday

    static constexpr const char* other_host = "other.example";
};

} // namespace osr::test
