/*
 * Generates two self-signed CAs and four server certificates and writes them as PEM files. Each
 * CA's certificate and key stay in memory while the leaves they sign are made; only the CA
 * certificates reach the disk, while each leaf is written with its key. The three leaves meant to
 * be refused differ from the localhost one in a single respect each: the name, the signer or the
 * dates. A failing OpenSSL step ends the construction with an exception.
 */
#include "tests/support/tls/test_certificates.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace osr::test {
namespace {

struct pkey_free
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct x509_free
{
    void operator()(X509* p) const { X509_free(p); }
};
// Freeing a file BIO also closes the file, so the PEM data is written out by the time the writing
// function returns.
struct bio_free
{
    void operator()(BIO* p) const { BIO_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using x509_ptr = std::unique_ptr<X509, x509_free>;
using bio_ptr = std::unique_ptr<BIO, bio_free>;

// Reports the oldest error in OpenSSL's queue for this thread, which is usually the cause of those
// queued after it.
[[noreturn]] void fail(const char* what)
{
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(std::string{"test certificates: "} + what + ": " + buf);
}

// For OpenSSL calls that return a positive number on success and 0 or a negative one on failure.
void check(int ok, const char* what)
{
    if (ok <= 0)
        fail(what);
}

// P-256 keys: quick to generate, so every fixture may make its own.
pkey_ptr make_key()
{
    pkey_ptr key{EVP_EC_gen("P-256")};
    if (!key)
        fail("EVP_EC_gen");
    return key;
}

// Borrows both pointers; their owners must outlive the make_cert call.
struct signer
{
    X509* cert; // null: self-signed
    EVP_PKEY* key;
};

// subject_alt_name also selects the kind of certificate: null makes a CA, anything else a server
// certificate for the names listed.
struct cert_spec
{
    const char* common_name;
    const char* subject_alt_name; // null for a CA
    long not_before;              // seconds from now
    long not_after;
};

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value)
{
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext)
        fail("X509V3_EXT_conf_nid");
    int ok = X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so the extension is freed here in either case, before check can
    // throw.
    X509_EXTENSION_free(ext);
    check(ok, "X509_add_ext");
}

x509_ptr make_cert(const cert_spec& spec, EVP_PKEY* key, signer by)
{
    // Shared by all certificates of the process and atomic, so no two of them get the same serial
    // number even when made on several threads.
    static std::atomic<long> serial{1};
    x509_ptr cert{X509_new()};
    if (!cert)
        fail("X509_new");
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    check(X509_set_version(cert.get(), 2), "X509_set_version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++), "ASN1_INTEGER_set");
    // Both offsets count from the current time and may be negative: the expired leaf gets -172800
    // and -86400 seconds.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.not_before) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.not_after))
        fail("X509_gmtime_adj");
    check(X509_set_pubkey(cert.get(), key), "X509_set_pubkey");

    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("osr tests"), -1, -1,
                                     0),
          "X509_NAME_add_entry_by_txt");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(spec.common_name), -1,
                                     -1, 0),
          "X509_NAME_add_entry_by_txt");
    // A self-signed certificate is its own issuer, so its subject name must be complete before it
    // is copied as the issuer name.
    X509* issuer = by.cert ? by.cert : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)), "X509_set_issuer_name");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The key identifiers are worked out from the certificates in this context, which is why the
    // public key has to be set by now.
    X509V3_set_ctx(&ctx, issuer, cert.get(), nullptr, nullptr, 0);
    // Must come before the authority identifier: for a self-signed certificate that one is read
    // from the subject identifier just added.
    add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    if (spec.subject_alt_name) {
        add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), &ctx, NID_subject_alt_name, spec.subject_alt_name);
    } else {
        add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Signing comes last, because the signature covers all the fields and extensions set above. On
    // success the call returns the signature's size, not 1.
    if (X509_sign(cert.get(), by.key, EVP_sha256()) <= 0)
        fail("X509_sign");
    return cert;
}

bio_ptr open_for_writing(const std::filesystem::path& path)
{
    bio_ptr bio{BIO_new_file(path.c_str(), "w")};
    if (!bio)
        fail("BIO_new_file");
    return bio;
}

void write_cert(const std::filesystem::path& path, X509* cert)
{
    auto bio = open_for_writing(path);
    check(PEM_write_bio_X509(bio.get(), cert), "PEM_write_bio_X509");
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key)
{
    auto bio = open_for_writing(path);
    // The null cipher leaves the key unencrypted, so a server can load it without a passphrase.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
          "PEM_write_bio_PrivateKey");
}

constexpr long day = 24 * 60 * 60;

// Makes a fresh key for each leaf and uses the stem for both files: "localhost" gives
// localhost.pem and localhost.key.
tls_identity write_leaf(const std::filesystem::path& dir, const std::string& stem,
                        const cert_spec& spec, signer by)
{
    auto key = make_key();
    auto cert = make_cert(spec, key.get(), by);
    tls_identity id{dir / (stem + ".pem"), dir / (stem + ".key")};
    write_cert(id.certificate, cert.get());
    write_key(id.private_key, key.get());
    return id;
}

} // namespace

test_certificates::test_certificates(const std::filesystem::path& dir)
    : ca{dir / "ca.pem"}, other_ca{dir / "other-ca.pem"}
{
    auto ca_key = make_key();
    auto ca_cert =
        make_cert({"osr test CA", nullptr, -day, 30 * day}, ca_key.get(), {nullptr, ca_key.get()});
    write_cert(ca, ca_cert.get());
    auto other_key = make_key();
    auto other_cert = make_cert({"osr other CA", nullptr, -day, 30 * day}, other_key.get(),
                                {nullptr, other_key.get()});
    write_cert(other_ca, other_cert.get());

    // Borrows the CA's certificate and key, which live until the constructor returns.
    signer by_ca{ca_cert.get(), ca_key.get()};
    localhost = write_leaf(dir, "localhost",
                           {"localhost", "DNS:localhost,IP:127.0.0.1", -day, 30 * day}, by_ca);
    other_name =
        write_leaf(dir, "other-name", {other_host, "DNS:other.example", -day, 30 * day}, by_ca);
    // Has the same names and dates as localhost, so only the unknown signer gives a client a
    // reason to refuse it.
    foreign =
        write_leaf(dir, "foreign", {"localhost", "DNS:localhost,IP:127.0.0.1", -day, 30 * day},
                   {other_cert.get(), other_key.get()});
    // Valid from two days ago until one day ago, and otherwise made like localhost.
    expired = write_leaf(dir, "expired",
                         {"localhost", "DNS:localhost,IP:127.0.0.1", -2 * day, -day}, by_ca);
}

} // namespace osr::test
