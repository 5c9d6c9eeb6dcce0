/*
 * Keeps a small local certificate authority and the server certificate it signs. ensure_tls_files
 * loads whatever the directory holds, tests it, and makes anew only what fails: first the
 * authority, then the server pair, since a new authority forces a new server certificate. Both
 * kinds come from new_certificate, which differs only in issuer, lifetime and extensions. OpenSSL
 * objects are held by owning pointers throughout, and helpers that merely probe empty OpenSSL's
 * error queue, so that fail reports the cause of the failure at hand.
 */
#include "service/tls_material.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "service/base/addresses.h"
#include "service/base/private_files.h"
#include "service/base/secure_random.h"

namespace wendrake::service {
namespace {

// The free function is a template argument, so the deleter has no state and the owning pointer
// stays as small as a raw one.
template <typename T, void (*free_function)(T *)>
struct Free {
    void operator()(T *pointer) const { free_function(pointer); }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Free<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;

// Lifetimes in days; in seconds the longer is 3650 * 86400 = 315,360,000, which fits even a 32-bit
// long.
constexpr long authority_days = 3650;
constexpr long server_days = 825;
constexpr long seconds_per_day = 86400;

// Reports the oldest queued OpenSSL error, or "unknown reason" when the queue is empty, then drops
// the rest so that they cannot surface in a later message.
[[noreturn]] void fail(const std::string &what) {
    char reason[256] = "unknown reason";
    if (const unsigned long code = ERR_get_error(); code != 0) {
        ERR_error_string_n(code, reason, sizeof reason);
    }
    ERR_clear_error();
    throw std::runtime_error(what + ": " + reason);
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) {
        fail("cannot make a P-256 key");
    }
    return key;
}

using Extensions = std::vector<std::pair<int, std::string>>;

// A certificate for `subject_key`, signed by `issuer_key`; without `issuer` it is self-signed.
Certificate new_certificate(const std::string &common_name, EVP_PKEY *subject_key, X509 *issuer,
                            EVP_PKEY *issuer_key, long days, const Extensions &extensions) {
    Certificate certificate(X509_new());
    if (!certificate) {
        fail("cannot start a certificate");
    }
    // Random serials need no stored counter: after the mask 127 random bits remain, so a repeat is
    // not to be expected.
    unsigned char serial[16];
    fill_random(serial, sizeof serial);
    serial[0] &= 0x7f;  // a serial number is a positive integer
    Bignum serial_number(BN_bin2bn(serial, sizeof serial, nullptr));
    // Points into the certificate and is not freed here. The chain below adds the CN before it
    // copies this name as the issuer of a self-signed certificate, so that order matters.
    X509_NAME *subject = X509_get_subject_name(certificate.get());
    const auto *name = reinterpret_cast<const unsigned char *>(common_name.c_str());
    // Validity starts an hour in the past, so a client whose clock runs slightly behind still
    // accepts a certificate made just now.
    if (!serial_number || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
        !BN_to_ASN1_INTEGER(serial_number.get(), X509_get_serialNumber(certificate.get())) ||
        !X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), days * seconds_per_day) ||
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, name, -1, -1, 0) != 1 ||
        X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : subject) !=
            1 ||
        X509_set_pubkey(certificate.get(), subject_key) != 1) {
        fail("cannot fill in a certificate");
    }
    // The context lets "hash" find the subject's public key and "keyid" the issuer's key
    // identifier. The key must therefore be set already, and a self-signed certificate must list
    // its subject key identifier before its authority key identifier.
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer ? issuer : certificate.get(), certificate.get(), nullptr,
                   nullptr, 0);
    for (const auto &[nid, value] : extensions) {
        // X509_add_ext stores a copy, so the extension is freed whether or not it was added;
        // freeing null does nothing.
        X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        const bool added = extension && X509_add_ext(certificate.get(), extension, -1) == 1;
        X509_EXTENSION_free(extension);
        if (!added) {
            fail("cannot add the extension " + value);
        }
    }
    // Signing comes last because the signature covers every field and extension. Success returns
    // the signature's size, not 1.
    if (X509_sign(certificate.get(), issuer_key, EVP_sha256()) <= 0) {
        fail("cannot sign a certificate");
    }
    return certificate;
}

// For two nodes this gives localhost, account_host, ::1, node_host(1) and node_host(2). "IP:::1"
// is the prefix "IP:" followed by the address "::1". covers must check the same names.
std::string subject_alt_names(unsigned node_count) {
    std::string names = "DNS:localhost,IP:" + account_host + ",IP:::1";
    for (unsigned i = 1; i <= node_count; ++i) {
        names += ",IP:" + node_host(i);
    }
    return names;
}

// Encodes in memory first, so a failed encoding leaves an existing file untouched. `write` returns
// 1 on success, as the PEM writers do.
template <typename Write>
void save_pem(const std::filesystem::path &file, mode_t mode, Write write) {
    Bio memory(BIO_new(BIO_s_mem()));
    if (!memory || write(memory.get()) != 1) {
        fail("cannot encode " + file.string());
    }
    // `data` points into the buffer of `memory`, which must live until the file is written.
    char *data = nullptr;
    const long size = BIO_get_mem_data(memory.get(), &data);
    write_file_atomic(file, std::string_view(data, static_cast<std::size_t>(size)), mode);
}

// The PEM carries no passphrase, so the 0600 mode is what restricts reading it.
void save_key(const std::filesystem::path &file, EVP_PKEY *key) {
    save_pem(file, 0600, [key](BIO *bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

void save_certificate(const std::filesystem::path &file, X509 *certificate) {
    save_pem(file, 0644, [certificate](BIO *bio) { return PEM_write_bio_X509(bio, certificate); });
}

// A file that is absent or does not parse gives null, which the caller takes as a reason to make a
// new key.
Key load_key(const std::filesystem::path &file) {
    Bio bio(BIO_new_file(file.c_str(), "r"));
    Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return key;
}

Certificate load_certificate(const std::filesystem::path &file) {
    Bio bio(BIO_new_file(file.c_str(), "r"));
    Certificate certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                : nullptr);
    ERR_clear_error();
    return certificate;
}

// Usable: the key belongs to the certificate, and it is valid for at least another day.
bool usable(X509 *certificate, EVP_PKEY *key) {
    // Counted from now: 25 hours left gives 1 day and passes, 23 hours gives 0 and fails, and an
    // expired certificate gives no positive count.
    int days = 0;
    int seconds = 0;
    const bool fresh =
        ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(certificate)) == 1 && days >= 1;
    const bool matching = X509_check_private_key(certificate, key) == 1;
    ERR_clear_error();
    return fresh && matching;
}

// Going from two nodes to three fails at node_host(3) and leads to a new certificate; going from
// three to two still passes, as extra names do no harm.
bool covers(X509 *certificate, unsigned node_count) {
    if (X509_check_host(certificate, "localhost", 0, 0, nullptr) != 1 ||
        X509_check_ip_asc(certificate, account_host.c_str(), 0) != 1 ||
        X509_check_ip_asc(certificate, "::1", 0) != 1) {
        return false;
    }
    for (unsigned i = 1; i <= node_count; ++i) {
        if (X509_check_ip_asc(certificate, node_host(i).c_str(), 0) != 1) {
            return false;
        }
    }
    return true;
}

}  // namespace

TlsFiles ensure_tls_files(const std::filesystem::path &dir, unsigned node_count,
                          const LogSink &log) {
    ensure_private_dir(dir);
    TlsFiles files{dir / "server.pem", dir / "server-key.pem", dir / "ca.pem"};
    const auto authority_key_file = dir / "ca-key.pem";

    Certificate authority = load_certificate(*files.authority);
    Key authority_key = load_key(authority_key_file);
    bool new_authority = false;
    if (!authority || !authority_key || !usable(authority.get(), authority_key.get())) {
        authority_key = new_key();
        // pathlen:0 lets this authority sign server certificates but no further authority below
        // it.
        authority = new_certificate("Wendrake local storage service CA", authority_key.get(),
                                    nullptr, authority_key.get(), authority_days,
                                    {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                     {NID_subject_key_identifier, "hash"},
                                     {NID_authority_key_identifier, "keyid:always"}});
        // If the process stops between these two writes, the new key no longer matches the old
        // certificate; the next start sees that in usable and makes both again.
        save_key(authority_key_file, authority_key.get());
        save_certificate(*files.authority, authority.get());
        log("tls: made a new certificate authority " + files.authority->string());
        new_authority = true;
    }

    const Certificate server = load_certificate(files.certificate);
    const Key server_key = load_key(files.private_key);
    // The null checks must precede the calls that use the pointers. X509_verify tests the
    // signature against the current authority's key, which also catches a server certificate left
    // from an earlier authority.
    const bool server_ok = !new_authority && server && server_key &&
                           usable(server.get(), server_key.get()) &&
                           X509_verify(server.get(), X509_get0_pubkey(authority.get())) == 1 &&
                           covers(server.get(), node_count);
    ERR_clear_error();
    if (!server_ok) {
        const Key key = new_key();
        const Certificate certificate = new_certificate(
            "localhost", key.get(), authority.get(), authority_key.get(), server_days,
            {{NID_basic_constraints, "critical,CA:FALSE"},
             {NID_key_usage, "critical,digitalSignature"},
             {NID_ext_key_usage, "serverAuth"},
             {NID_subject_alt_name, subject_alt_names(node_count)},
             {NID_subject_key_identifier, "hash"},
             {NID_authority_key_identifier, "keyid:always"}});
        save_key(files.private_key, key.get());
        save_certificate(files.certificate, certificate.get());
        log("tls: made a new server certificate for " + std::to_string(node_count) + " node(s)");
    }
    return files;
}

}  // namespace wendrake::service
