/*
 * Builds X.509 certificates and EC keys with OpenSSL and hands them out as PEM text. A certificate
 * is made in a fixed order: newCert fills in serial, validity, subject and public key, the caller
 * sets the issuer, addExt adds the extensions, and signing comes last because the signature covers
 * everything before it. A TestCA travels as PEM, so IssueServerCert parses it back before signing
 * with it. OpenSSL objects are held by unique_ptr and freed on each return path, and failures come
 * back as errors carrying OpenSSL's own messages.
 */
#include "testing/tls_certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <memory>

#include "base/format.h"

namespace zelvor::testing {

namespace {

// Turns an OpenSSL free function into a stateless deleter, so the pointers stay as small as raw
// ones. F must return void, which is why BIO_free_all is used: BIO_free returns int and would not
// match.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

base::Error sslError(std::string_view what) {
  std::string detail;
  // ERR_get_error removes the oldest entry each time, so the loop leaves this thread's error queue
  // empty and old entries can't show up in a later message. Two entries are joined as "first;
  // second".
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!detail.empty()) detail += "; ";
    detail += buf;
  }
  if (detail.empty()) detail = "unknown error";
  return base::Errorf("test certificates: %s: %s", what, detail);
}

base::Result<PKeyPtr> newKey() {
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return base::Unexpected(sslError("generate key"));
  return key;
}

base::Result<std::string> bioText(BIO* bio) {
  // The memory belongs to the BIO, so the text is copied out before the caller frees it. It isn't
  // NUL-terminated, hence the explicit length.
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio, &mem);
  if (!mem) return base::Unexpected(sslError("read PEM"));
  return std::string(mem->data, mem->length);
}

base::Result<std::string> certPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return base::Unexpected(sslError("write certificate"));
  }
  return bioText(bio.get());
}

base::Result<std::string> keyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, so readKey and a server can load
  // it without a password.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Unexpected(sslError("write key"));
  }
  return bioText(bio.get());
}

base::Result<X509Ptr> readCert(std::string_view pem) {
  // The BIO reads straight from pem without copying it, so pem must outlive the BIO. The parsed
  // certificate no longer depends on either.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return base::Unexpected(sslError("read CA certificate"));
  return cert;
}

base::Result<PKeyPtr> readKey(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return base::Unexpected(sslError("read CA key"));
  return key;
}

// A certificate with a random serial, the validity window, the subject's common name and
// public key; the issuer and extensions are the caller's.
base::Result<X509Ptr> newCert(EVP_PKEY* key, std::string_view common_name) {
  X509Ptr cert(X509_new());
  if (!cert) return base::Unexpected(sslError("new certificate"));
  X509_set_version(cert.get(), X509_VERSION_3);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof(serial)) != 1) return base::Unexpected(sslError("serial"));
  // BN_bin2bn reads big-endian, so the first byte holds the top bit: 0xff becomes 0x7f.
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Offsets in seconds from now: 3600 back, so a clock that runs slightly behind still accepts the
  // certificate, and 2,592,000 ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60 * 60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 60 * 60);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // A string_view need not end in NUL, but the length -1 below makes OpenSSL look for one, so a
  // copy is needed.
  const std::string cn(common_name);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Test Only"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Only the public half goes into the certificate. It must be set before addExt runs, since the
  // "hash" key identifier is computed from it.
  if (X509_set_pubkey(cert.get(), key) != 1) return base::Unexpected(sslError("set public key"));
  return cert;
}

// The context gives OpenSSL both certificates, because some values are derived from them: "hash"
// from the subject's key, "keyid" from the issuer's key identifier. X509_add_ext stores a copy, so
// ext is still freed here.
base::Result<void> addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return base::Unexpected(sslError(base::Sprintf("extension %s", value)));
  }
  return {};
}

bool isIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

base::Result<TestCA> NewTestCA(std::string_view common_name) {
  auto key = newKey();
  if (!key) return base::Unexpected(key.error());
  auto cert = newCert(key->get(), common_name);
  if (!cert) return base::Unexpected(cert.error());
  X509* c = cert->get();
  // Issuer and subject are the same name, and the certificate is signed with its own key below:
  // that makes it self-signed.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                   std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                                   std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto r = addExt(c, c, nid, value); !r) return base::Unexpected(r.error());
  }
  // X509_sign returns the signature's size, so success is any positive value, not just 1.
  if (X509_sign(c, key->get(), EVP_sha256()) <= 0) return base::Unexpected(sslError("sign CA"));
  auto cert_pem = certPEM(c);
  if (!cert_pem) return base::Unexpected(cert_pem.error());
  auto key_pem = keyPEM(key->get());
  if (!key_pem) return base::Unexpected(key_pem.error());
  return TestCA{*cert_pem, *key_pem};
}

base::Result<TestServerCert> IssueServerCert(const TestCA& ca,
                                             const std::vector<std::string>& names) {
  // Needed before names.front() below, which is undefined on an empty vector.
  if (names.empty()) return base::Unexpected(base::NewError("test certificates: no names"));
  auto ca_cert = readCert(ca.cert_pem);
  if (!ca_cert) return base::Unexpected(ca_cert.error());
  auto ca_key = readKey(ca.key_pem);
  if (!ca_key) return base::Unexpected(ca_key.error());
  auto key = newKey();
  if (!key) return base::Unexpected(key.error());
  auto cert = newCert(key->get(), names.front());
  if (!cert) return base::Unexpected(cert.error());
  X509* c = cert->get();
  // Must equal the CA's subject name, since a client finds the issuer of a certificate by that
  // name.
  X509_set_issuer_name(c, X509_get_subject_name(ca_cert->get()));
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (isIP(n) ? "IP:" : "DNS:") + n;
  }
  // "keyid:always" fails when the issuer has no subject key identifier, so it relies on the one
  // NewTestCA puts into the CA certificate.
  for (const auto& [nid, value] :
       {std::pair{NID_basic_constraints, std::string("critical,CA:FALSE")},
        std::pair{NID_key_usage, std::string("critical,digitalSignature")},
        std::pair{NID_ext_key_usage, std::string("serverAuth")},
        std::pair{NID_subject_key_identifier, std::string("hash")},
        std::pair{NID_authority_key_identifier, std::string("keyid:always")},
        std::pair{NID_subject_alt_name, san}}) {
    if (auto r = addExt(c, ca_cert->get(), nid, value); !r) return base::Unexpected(r.error());
  }
  // Signed with the CA's key; the server's own key only supplies the public key inside.
  if (X509_sign(c, ca_key->get(), EVP_sha256()) <= 0) {
    return base::Unexpected(sslError("sign server certificate"));
  }
  auto cert_pem = certPEM(c);
  if (!cert_pem) return base::Unexpected(cert_pem.error());
  auto key_pem = keyPEM(key->get());
  if (!key_pem) return base::Unexpected(key_pem.error());
  return TestServerCert{*cert_pem, *key_pem};
}

base::Result<TestCertificates> GenerateTestCertificates() {
  auto ca = NewTestCA("Test CA");
  if (!ca) return base::Unexpected(ca.error());
  auto server = IssueServerCert(*ca, {"localhost", "127.0.0.1", "::1"});
  if (!server) return base::Unexpected(server.error());
  auto other = NewTestCA("Unrelated Test CA");
  if (!other) return base::Unexpected(other.error());
  // The fields are filled by position, so the order must follow the struct. Both CA keys are
  // dropped here; a test that wants to issue more certificates has to call NewTestCA and
  // IssueServerCert itself.
  return TestCertificates{ca->cert_pem, server->cert_pem, server->key_pem, other->cert_pem};
}

}  // namespace zelvor::testing
