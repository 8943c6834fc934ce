/*
 * Hashes a string with SHA-256 through OpenSSL's EVP calls, in the order init, update, final, and
 * returns lower-case hexadecimal text; a failed step throws std::runtime_error.
 */
#include "osr/util/digest.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace osr::util {

namespace {

struct md_ctx_deleter
{
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

} // namespace

std::string sha256_digest(const std::string& data)
{
    // Owned from here on, so the context is freed on each throw below as well as on return.
    std::unique_ptr<EVP_MD_CTX, md_ctx_deleter> ctx(EVP_MD_CTX_new());
    if (!ctx) {
        throw std::runtime_error("EVP_MD_CTX_new failed");
    }
    if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("EVP_DigestInit_ex failed");
    }
    if (EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) {
        throw std::runtime_error("EVP_DigestUpdate failed");
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        throw std::runtime_error("EVP_DigestFinal_ex failed");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xA7 gives 'a' (10), then '7'. The 32 bytes become 64 characters,
        // of which temp_prefix keeps the first 8.
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

} // namespace osr::util
