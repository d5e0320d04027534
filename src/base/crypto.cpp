/*
 * Hashes, authenticates, derives keys, encrypts, signs and draws random bytes through OpenSSL's
 * EVP interface, taking string views in and giving strings of raw bytes back. A call usually
 * checks sizes and ranges first, then sets up an OpenSSL context owned by a unique_ptr, and last
 * turns the outcome into a Result. Digests and MACs return a bare string instead, so a failure
 * there aborts the process. Error text is read from OpenSSL's per-thread queue and must be built
 * while the caller's ErrorQueueMark is still in scope. State that outlives a call is the fetched
 * algorithms, one HMAC context per thread and digest, and the reference-counted state behind
 * signers and keys.
 */
#include "base/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/format.h"

namespace zelvor::base {
namespace {

// ---- OpenSSL plumbing ----

template <auto Free>
struct Deleter {
  // The free function is a template argument, so the deleter carries no state. For the
  // reference-counted types, such as EVP_PKEY, freeing drops one reference, and the object goes
  // with the last one.
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;
using EncoderCtxPtr = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX_free>>;

// OpenSSL reports the reason for a failure on a per-thread queue. Every public function
// drops what its own calls queued, so that no stale entry is later mistaken for the cause of
// someone else's failure (libcurl and TLS read the same queue), while older entries stay.
class ErrorQueueMark {
 public:
  ErrorQueueMark() { ERR_set_mark(); }
  // Runs after the return value has been built, so a return statement that calls opensslError()
  // still finds its reason. When the queue was empty at construction there was no entry to mark,
  // and this empties it again, which is the state it started in.
  ~ErrorQueueMark() { ERR_pop_to_mark(); }
  // A copy would pop twice for one mark, and the second pop would drop entries that belong to an
  // outer caller.
  ErrorQueueMark(const ErrorQueueMark&) = delete;
  ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;
};

// The reason of the most recent OpenSSL failure on this thread.
std::string opensslReason() {
  // Peeking leaves the entry in place, so the reason can be read more than once for one failure,
  // as FromPoint does after pkeyFromData has already read it.
  const unsigned long code = ERR_peek_last_error();
  if (code == 0) return "unknown OpenSSL failure";
  const char* reason = ERR_reason_error_string(code);
  // Not every code has a text registered; the bare number is then the only thing left to report.
  if (reason == nullptr) return Sprintf("OpenSSL error %d", ERR_GET_REASON(code));
  return reason;
}

Error opensslError(std::string_view what) { return Errorf("%s: %s", what, opensslReason()); }

// For functions whose return type has no room for an error. Their output buffers start as zeros,
// so carrying on would hand the caller a string of the right length that is no digest at all.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "crypto: %s failed: %s\n", what, opensslReason().c_str());
  std::abort();
}

const unsigned char* bytes(std::string_view s) {
  // OpenSSL treats a null pointer as "not given" in several places; an empty input is given.
  static const unsigned char kEmpty = 0;
  // The static byte only provides an address. The length passed beside it is still 0, so it is not
  // read, and being static it gives the same address on each call, which the pointer subtraction
  // in FromPkcs8 relies on.
  return s.data() == nullptr ? &kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

// Chosen for a non-const std::string, which serves as an output buffer. Give the string its full
// size first and do not resize it while OpenSSL still holds the pointer.
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Wipes a buffer that held secret bytes before giving it up.
void wipe(std::string& s) {
  // The order matters: clear() only sets the length to 0, after which there would be nothing left
  // to cleanse. OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer
  // that is not read again.
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// The parameter stores the pointer, not a copy, so value must outlive the OpenSSL call that reads
// it. The const_cast is sound only for parameters passed in; a parameter that OpenSSL fills needs
// a buffer that is really writable.
OSSL_PARAM octetParam(const char* key, std::string_view value) {
  return OSSL_PARAM_construct_octet_string(key, const_cast<unsigned char*>(bytes(value)),
                                           value.size());
}

OSSL_PARAM stringParam(const char* key, const char* value) {
  // A size of 0 makes OpenSSL measure the value with strlen, so it must end in a NUL; do not pass
  // the data of a string view here.
  return OSSL_PARAM_construct_utf8_string(key, const_cast<char*>(value), 0);
}

// Algorithms are fetched once per process: a fetch is a locked lookup in the provider store
// that would otherwise dominate short operations.
const EVP_MD* sha256Md() {
  // The first caller initialises the static, and threads arriving meanwhile wait for it. A failed
  // fetch is kept as null for the life of the process and is not retried, so users of these
  // getters test for null.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md;
}

EVP_MAC* hmacMac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

EVP_KDF* hkdfKdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

EVP_KDF* scryptKdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  return kdf;
}

const EVP_CIPHER* aes256Gcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

const char* digestName(bool sha512) { return sha512 ? "SHA2-512" : "SHA2-256"; }

// A MAC context keyed for HMAC with the given digest, or null.
MacCtxPtr newHmac(bool sha512, std::string_view key) {
  // A failure at any step leaves its entry on the error queue, so that the caller's fatal() can
  // still print the reason.
  EVP_MAC* mac = hmacMac();
  if (mac == nullptr) return nullptr;
  MacCtxPtr ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return nullptr;
  const OSSL_PARAM params[] = {stringParam(OSSL_MAC_PARAM_DIGEST, digestName(sha512)),
                               OSSL_PARAM_construct_end()};
  // A null key would mean "keep the previous key"; an empty key is a valid HMAC key.
  if (EVP_MAC_init(ctx.get(), bytes(key), key.size(), params) != 1) return nullptr;
  return ctx;
}

// out must already have the digest's length: its size is both the room offered and the length
// demanded, so a context keyed for the other digest gives false rather than a short or padded MAC.
// The context has to be initialised again before its next message.
bool macFinish(EVP_MAC_CTX* ctx, std::string_view data, std::string& out) {
  std::size_t n = 0;
  return EVP_MAC_update(ctx, bytes(data), data.size()) == 1 &&
         EVP_MAC_final(ctx, bytes(out), &n, out.size()) == 1 && n == out.size();
}

// The one-shot MACs keep one context per thread and digest: re-keying it skips the
// allocation and the digest lookup that a fresh context costs on every call. (The context
// holds a copy of the last key until the next call, as a signer holds its key.)
std::string hmac(bool sha512, std::string_view key, std::string_view data) {
  ErrorQueueMark mark;
  thread_local MacCtxPtr contexts[2];
  // Slot 0 is SHA-256 and slot 1 SHA-512. They cannot share a context, because re-keying below
  // passes no digest and keeps the one chosen at creation. Being thread_local, they need no lock.
  MacCtxPtr& ctx = contexts[sha512 ? 1 : 0];
  std::string out(sha512 ? kSha512Size : kSha256Size, '\0');
  bool ok;
  // On a thread's first call newHmac() creates and keys the context in one go, so only later calls
  // take the re-keying branch.
  if (!ctx) {
    ctx = newHmac(sha512, key);
    ok = ctx != nullptr;
  } else {
    // The digest chosen at creation stays; a non-null key replaces the previous one.
    ok = EVP_MAC_init(ctx.get(), bytes(key), key.size(), nullptr) == 1;
  }
  if (!ok || !macFinish(ctx.get(), data, out)) fatal(sha512 ? "HMAC-SHA512" : "HMAC-SHA256");
  return out;
}

}  // namespace

// ---- Digests and MACs ----

std::string Sha256(std::string_view data) {
  ErrorQueueMark mark;
  std::string out(kSha256Size, '\0');
  unsigned int n = 0;
  const EVP_MD* md = sha256Md();
  // The length check guards the output as well as the status: out was sized beforehand, so a
  // shorter digest would otherwise leave trailing zeros in it.
  if (md == nullptr || EVP_Digest(bytes(data), data.size(), bytes(out), &n, md, nullptr) != 1 ||
      n != kSha256Size) {
    fatal("SHA-256");
  }
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  return hmac(false, key, data);
}

std::string HmacSha512(std::string_view key, std::string_view data) {
  return hmac(true, key, data);
}

struct HmacSigner::State {
  // Written only in the constructor, so Size() may read it without taking mu.
  bool sha512 = false;
  // Signing is a sequence of init, update and final on one context. Without the lock two threads
  // could mix their data into one MAC. Signers that share this State also take turns on it.
  std::mutex mu;
  MacCtxPtr ctx;  // keyed; guarded by mu
};

HmacSigner::HmacSigner(Hash hash, std::string_view key) : state_(std::make_shared<State>()) {
  ErrorQueueMark mark;
  state_->sha512 = hash == Hash::kSha512;
  // The context keeps what it needs of the key, so the caller's key may go away once the
  // constructor returns.
  state_->ctx = newHmac(state_->sha512, key);
  if (!state_->ctx) fatal("HMAC key set-up");
}

std::size_t HmacSigner::Size() const { return state_->sha512 ? kSha512Size : kSha256Size; }

std::string HmacSigner::Sign(std::string_view data) const {
  ErrorQueueMark mark;
  std::string out(Size(), '\0');
  // Taken after the output is allocated, so that only the MAC itself runs under the lock. The
  // reset comes at the start of each signature, which makes the state left by the previous one
  // irrelevant.
  std::lock_guard lock(state_->mu);
  // Initialising without a key restores the keyed state prepared in the constructor.
  if (EVP_MAC_init(state_->ctx.get(), nullptr, 0, nullptr) != 1 ||
      !macFinish(state_->ctx.get(), data, out)) {
    fatal("HMAC signature");
  }
  return out;
}

// ---- Key derivation ----

Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                               std::size_t length) {
  // HKDF numbers its output blocks with a single byte starting at 1, hence at most 255 blocks of
  // 32 bytes, or 8160 bytes. A length that is not a multiple of 32 cuts the last block: 42 bytes
  // uses the first block and 10 bytes of the second.
  constexpr std::size_t kMax = 255 * kSha256Size;
  if (length < 1 || length > kMax) {
    return Unexpected(Errorf("hkdf: output length %d out of range 1..%d", length, kMax));
  }
  ErrorQueueMark mark;
  EVP_KDF* kdf = hkdfKdf();
  // A failed fetch leaves ctx empty too, so the one test below covers both failures.
  KdfCtxPtr ctx(kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr);
  if (!ctx) return Unexpected(opensslError("hkdf: set up"));
  // RFC 5869: "if not provided, [the salt] is set to a string of HashLen zeros". Saying so
  // explicitly keeps the result independent of how OpenSSL treats an absent salt.
  static const std::string kZeroSalt(kSha256Size, '\0');
  if (salt.empty()) salt = kZeroSalt;
  // Room for the digest, key, salt, optional info and the terminator. The entries only point at
  // ikm, salt and info, which must stay alive until the derive call. A further parameter needs a
  // larger array.
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = stringParam(OSSL_KDF_PARAM_DIGEST, "SHA2-256");
  *p++ = octetParam(OSSL_KDF_PARAM_KEY, ikm);
  *p++ = octetParam(OSSL_KDF_PARAM_SALT, salt);
  // Leaving an empty info out gives the same key as passing it, since RFC 5869 defaults info to
  // the empty string.
  if (!info.empty()) *p++ = octetParam(OSSL_KDF_PARAM_INFO, info);
  *p = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), bytes(out), out.size(), params) != 1) {
    // A derivation that fails midway may have written part of the key, so the buffer is wiped
    // before it is released.
    wipe(out);
    return Unexpected(opensslError("hkdf"));
  }
  return out;
}

Result<std::string> Scrypt(std::string_view passphrase, std::string_view salt, std::uint64_t n,
                           std::uint32_t r, std::uint32_t p, std::size_t key_len) {
  // n & (n - 1) clears the lowest set bit, which leaves 0 only for a power of two: 16384 & 16383
  // is 0, while 12 & 11 is 8. The values 0 and 1 would pass that test, so n < 2 is refused first.
  if (n < 2 || (n & (n - 1)) != 0) {
    return Unexpected(NewError("scrypt: N must be > 1 and a power of 2"));
  }
  // This must stay ahead of the size checks below, which divide by r.
  if (r < 1 || p < 1) return Unexpected(NewError("scrypt: r and p must be at least 1"));
  if (key_len < 1) return Unexpected(NewError("scrypt: key length must be at least 1"));
  // RFC 7914: p * r < 2^30. OpenSSL needs 128 * r * (n + 2) bytes for V, X and T plus
  // 128 * r * p for B, and refuses to start when that exceeds the given limit.
  constexpr std::uint64_t kMaxMem = std::uint64_t{2} << 30;
  // RFC 7914 also wants N < 2^(128 * r / 8), which only binds for r < 4.
  const std::uint64_t rp = std::uint64_t{r} * p;
  // Dividing the limit instead of multiplying n keeps the test itself from overflowing, and once
  // it passes, the sum for need fits in 64 bits. With r = 8 it refuses n above 2^31 / 128 / 8 =
  // 2097152. With r = 1 the shift is 16, so 32768 passes and 65536 is refused. Testing r < 4 first
  // also keeps the shift at 48 or less; at r = 4 it would be 64, which is undefined for a 64-bit
  // value.
  if (rp >= (std::uint64_t{1} << 30) || n > kMaxMem / 128 / r || (r < 4 && n >> (16 * r) != 0)) {
    return Unexpected(NewError("scrypt: parameters are too large"));
  }
  // For n = 16384, r = 8, p = 1 this is 1024 * 16386 + 1024 = 16780288 bytes, about 16 MiB. The
  // exact sum is tested again because the check above leaves out p and the two extra blocks: n =
  // 2097152 with r = 8 passes there and is refused here.
  const std::uint64_t need = 128 * std::uint64_t{r} * (n + 2) + 128 * rp;
  if (need > kMaxMem) return Unexpected(NewError("scrypt: parameters are too large"));
  // Headroom so that a change in OpenSSL's accounting cannot turn a valid call into a
  // refusal; the limit only caps what scrypt may allocate, it allocates `need`.
  std::uint64_t maxmem = need + (std::uint64_t{1} << 20);

  ErrorQueueMark mark;
  EVP_KDF* kdf = scryptKdf();
  KdfCtxPtr ctx(kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr);
  if (!ctx) return Unexpected(opensslError("scrypt: set up"));
  // The parameters hold addresses, so rr, pp, n and maxmem have to stay in scope and unchanged
  // until EVP_KDF_derive returns.
  std::uint32_t rr = r, pp = p;
  const OSSL_PARAM params[] = {octetParam(OSSL_KDF_PARAM_PASSWORD, passphrase),
                               octetParam(OSSL_KDF_PARAM_SALT, salt),
                               OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
                               OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &rr),
                               OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &pp),
                               OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
                               OSSL_PARAM_construct_end()};
  std::string out(key_len, '\0');
  if (EVP_KDF_derive(ctx.get(), bytes(out), out.size(), params) != 1) {
    wipe(out);
    return Unexpected(opensslError("scrypt"));
  }
  return out;
}

// ---- AES-256-GCM ----

namespace {

// The EVP init calls take the key and nonce as bare pointers without lengths, and read as many
// bytes as the cipher expects. A shorter view would be read past its end, so both Seal and Open
// come through here before touching OpenSSL.
Result<void> checkGcmInputs(std::string_view key, std::string_view nonce) {
  if (key.size() != kAesKeySize) {
    return Unexpected(Errorf("aes-256-gcm: key must be %d bytes, got %d", kAesKeySize, key.size()));
  }
  if (nonce.size() != kGcmNonceSize) {
    return Unexpected(
        Errorf("aes-256-gcm: nonce must be %d bytes, got %d", kGcmNonceSize, nonce.size()));
  }
  return {};
}

// EVP's update calls take int lengths; larger inputs go through in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// GCM yields one byte for each byte taken, so out needs room for in.size() bytes, and written
// doubles as the offset of the next piece. An input of 2.5 GiB goes through as 1, 1 and 0.5 GiB.
// An empty input makes no call and succeeds with written at 0.
bool cipherUpdate(EVP_CIPHER_CTX* ctx, bool encrypt, unsigned char* out, std::string_view in,
                  std::size_t& written) {
  written = 0;
  while (!in.empty()) {
    const std::size_t take = std::min(in.size(), kChunk);
    int len = 0;
    const int ok =
        encrypt ? EVP_EncryptUpdate(ctx, out + written, &len, bytes(in), static_cast<int>(take))
                : EVP_DecryptUpdate(ctx, out + written, &len, bytes(in), static_cast<int>(take));
    if (ok != 1) return false;
    written += static_cast<std::size_t>(len);
    in.remove_prefix(take);
  }
  return true;
}

// A null output pointer is how EVP tells additional data from text. It has to be fed before any
// text, and Open must be given the same bytes as Seal. Empty data makes no call.
bool addAad(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view aad) {
  while (!aad.empty()) {
    const std::size_t take = std::min(aad.size(), kChunk);
    int len = 0;
    const int ok = encrypt
                       ? EVP_EncryptUpdate(ctx, nullptr, &len, bytes(aad), static_cast<int>(take))
                       : EVP_DecryptUpdate(ctx, nullptr, &len, bytes(aad), static_cast<int>(take));
    if (ok != 1) return false;
    aad.remove_prefix(take);
  }
  return true;
}

}  // namespace

Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad) {
  // Nothing here remembers nonces: the caller must not use the same one twice with one key,
  // because GCM then loses both secrecy and authenticity.
  if (auto ok = checkGcmInputs(key, nonce); !ok) return Unexpected(ok.error());
  ErrorQueueMark mark;
  const EVP_CIPHER* cipher = aes256Gcm();
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (cipher == nullptr || !ctx ||
      EVP_EncryptInit_ex2(ctx.get(), cipher, bytes(key), bytes(nonce), nullptr) != 1) {
    return Unexpected(opensslError("aes-256-gcm: set up"));
  }
  // The result is the ciphertext followed by the tag, in a single buffer. A plaintext of 10 bytes
  // fills offsets 0 to 9 and its tag starts at offset 10; an empty plaintext gives the tag alone.
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  std::size_t written = 0;
  int finalLen = 0;
  if (!addAad(ctx.get(), true, aad) ||
      !cipherUpdate(ctx.get(), true, bytes(out), plaintext, written) ||
      EVP_EncryptFinal_ex(ctx.get(), bytes(out) + written, &finalLen) != 1) {
    return Unexpected(opensslError("aes-256-gcm: seal"));
  }
  written += static_cast<std::size_t>(finalLen);
  // The tag exists only once the final call has run. The parameter points into out just behind the
  // ciphertext, so fetching it writes the tag in place without another copy.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                           bytes(out) + written, kGcmTagSize),
                         OSSL_PARAM_construct_end()};
  // The length is compared first: it decides where the tag lands, and AesGcmOpen finds the tag by
  // counting back from the end.
  if (written != plaintext.size() || EVP_CIPHER_CTX_get_params(ctx.get(), params) != 1) {
    return Unexpected(opensslError("aes-256-gcm: seal tag"));
  }
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad) {
  if (auto ok = checkGcmInputs(key, nonce); !ok) return Unexpected(ok.error());
  // Too short to hold a tag, which also keeps the subtraction below from wrapping. Input of
  // exactly the tag's size is valid: it is an empty message, and its tag is still verified.
  if (sealed.size() < kGcmTagSize) return Unexpected(ErrAuthenticationFailed);
  ErrorQueueMark mark;
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kGcmTagSize);
  // Copied because the parameter constructor wants a writable pointer, while sealed is a read-only
  // view.
  std::string tag(sealed.substr(ciphertext.size()));
  const EVP_CIPHER* cipher = aes256Gcm();
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (cipher == nullptr || !ctx ||
      EVP_DecryptInit_ex2(ctx.get(), cipher, bytes(key), bytes(nonce), nullptr) != 1) {
    return Unexpected(opensslError("aes-256-gcm: set up"));
  }
  std::string out(ciphertext.size(), '\0');
  std::size_t written = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, bytes(tag), tag.size()),
      OSSL_PARAM_construct_end()};
  // The expected tag may be set at any point before the final call, which needs it for the
  // comparison. By this time out already holds unverified plaintext, hence the wipe on each
  // failure path from here on.
  if (!addAad(ctx.get(), false, aad) ||
      !cipherUpdate(ctx.get(), false, bytes(out), ciphertext, written) ||
      EVP_CIPHER_CTX_set_params(ctx.get(), params) != 1) {
    wipe(out);
    return Unexpected(opensslError("aes-256-gcm: open"));
  }
  // The final call compares the tag; nothing decrypted may leave before it has passed.
  int finalLen = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(out) + written, &finalLen) != 1) {
    wipe(out);
    // A wrong key, nonce, additional data, ciphertext or tag all end here with the same error; GCM
    // cannot tell them apart.
    return Unexpected(ErrAuthenticationFailed);
  }
  return out;
}

// ---- P-256 keys ----

namespace {

constexpr const char* kP256Name = "prime256v1";

std::string pointOf(const BIGNUM* x, const BIGNUM* y) {
  std::string point(kP256PointSize, '\0');
  point[0] = 0x04;
  // Left-pads with zeros so that each coordinate fills its field: x = 5 becomes 31 zero bytes and
  // then 05. Without the padding y would move for about one key in 256. The results are not looked
  // at, so the caller must first make sure that both numbers fit, as publicPointOf does.
  BN_bn2binpad(x, bytes(point) + 1, static_cast<int>(kP256ScalarSize));
  BN_bn2binpad(y, bytes(point) + 1 + kP256ScalarSize, static_cast<int>(kP256ScalarSize));
  return point;
}

// The uncompressed point of a key, built from its coordinates so that the form a decoded key
// happened to be stored in (compressed, say) does not matter.
Result<std::string> publicPointOf(const EVP_PKEY* pkey) {
  BIGNUM* xr = nullptr;
  BIGNUM* yr = nullptr;
  const bool ok = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &xr) == 1 &&
                  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &yr) == 1;
  // OpenSSL allocates these numbers because the pointers passed in were null. Taking ownership
  // before looking at ok frees x when only reading y failed.
  BnPtr x(xr), y(yr);
  if (!ok || BN_num_bytes(x.get()) > static_cast<int>(kP256ScalarSize) ||
      BN_num_bytes(y.get()) > static_cast<int>(kP256ScalarSize)) {
    return Unexpected(opensslError("ec p-256: read public key"));
  }
  return pointOf(x.get(), y.get());
}

// The curve of an EC key ("prime256v1" for P-256), or "" when it has none.
std::string groupName(const EVP_PKEY* pkey) {
  char name[80] = {};
  std::size_t len = 0;
  // Failure gives an empty name, which FromPkcs8 then refuses in its comparison with P-256, so an
  // EC key without a named curve is not accepted.
  if (EVP_PKEY_get_group_name(pkey, name, sizeof name, &len) != 1) return "";
  return std::string(name, len);
}

// selection says which parts params carries: EVP_PKEY_PUBLIC_KEY for a point alone,
// EVP_PKEY_KEYPAIR for scalar and point. The error text comes from the queue, so the caller must
// hold an ErrorQueueMark.
Result<PkeyPtr> pkeyFromData(int selection, OSSL_PARAM* params, std::string_view what) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, params) != 1) {
    return Unexpected(opensslError(what));
  }
  return PkeyPtr(raw);
}

}  // namespace

// Keeps the parsed key beside its 65-byte encoding, so that handing out the point needs no OpenSSL
// call and cannot fail. Both must describe the same key; they are filled in before the Impl is
// handed to its key object.
struct EcP256PublicKey::Impl {
  PkeyPtr pkey;
  std::string point;
};

struct EcP256PrivateKey::Impl {
  PkeyPtr pkey;
  std::string point;
};

Result<EcP256PublicKey> EcP256PublicKey::FromPoint(std::string_view point) {
  // Coming first, this also ensures that point[0] below exists when the input is empty.
  if (point.size() != kP256PointSize) {
    return Unexpected(
        Errorf("%w: want %d bytes, got %d", ErrInvalidPublicKey, kP256PointSize, point.size()));
  }
  if (point[0] != 0x04) {
    // 0x02/0x03 (compressed) cannot be this long; 0x06/0x07 (hybrid) can, and OpenSSL would
    // accept them.
    return Unexpected(Errorf("%w: not an uncompressed point (prefix 0x%02x)", ErrInvalidPublicKey,
                             static_cast<unsigned char>(point[0])));
  }
  ErrorQueueMark mark;
  OSSL_PARAM params[] = {stringParam(OSSL_PKEY_PARAM_GROUP_NAME, kP256Name),
                         octetParam(OSSL_PKEY_PARAM_PUB_KEY, point), OSSL_PARAM_construct_end()};
  // Decoding the point checks that its coordinates lie in the field and on the curve.
  auto pkey = pkeyFromData(EVP_PKEY_PUBLIC_KEY, params, "decode point");
  if (!pkey) return Unexpected(Errorf("%w: %s", ErrInvalidPublicKey, opensslReason()));
  // And this also refuses the point at infinity and points outside the prime-order group.
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey->get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    return Unexpected(Errorf("%w: %s", ErrInvalidPublicKey, opensslReason()));
  }
  auto impl = std::make_shared<Impl>();
  impl->pkey = std::move(*pkey);
  // The input can be kept as it is: a point whose coordinates are in range has just one
  // uncompressed encoding, so this equals what publicPointOf would build.
  impl->point = std::string(point);
  return EcP256PublicKey(std::move(impl));
}

// The reference points into the shared Impl and holds only while some key object still shares it.
const std::string& EcP256PublicKey::Point() const { return impl_->point; }

Result<EcP256PrivateKey> EcP256PrivateKey::Generate() {
  ErrorQueueMark mark;
  PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kP256Name));
  if (!pkey) return Unexpected(opensslError("ec p-256: generate key"));
  auto point = publicPointOf(pkey.get());
  if (!point) return Unexpected(point.error());
  auto impl = std::make_shared<Impl>();
  impl->pkey = std::move(pkey);
  impl->point = std::move(*point);
  return EcP256PrivateKey(std::move(impl));
}

Result<EcP256PrivateKey> EcP256PrivateKey::FromPkcs8(std::string_view der) {
  ErrorQueueMark mark;
  // Parsing the PrivateKeyInfo structure itself first is what keeps SEC1 "EC PRIVATE KEY"
  // DER out: OpenSSL's generic decoder accepts it even when asked for PKCS#8 alone.
  const unsigned char* p = bytes(der);
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return Unexpected(NewError("parse pkcs8 private key: not a PKCS#8 private key"));
  // Parsing moved p just past the structure, so the difference is the number of bytes it took up.
  // A valid key followed by one newline is refused with 1 trailing byte.
  const auto used = static_cast<std::size_t>(p - bytes(der));
  if (used != der.size()) {
    return Unexpected(Errorf("parse pkcs8 private key: %d trailing bytes", der.size() - used));
  }
  PkeyPtr pkey(EVP_PKCS82PKEY_ex(info.get(), nullptr, nullptr));
  if (!pkey) return Unexpected(opensslError("parse pkcs8 private key"));
  // Tested before the curve so that an RSA key, say, is reported by its type and not as an EC key
  // on an odd curve.
  if (!EVP_PKEY_is_a(pkey.get(), "EC")) {
    return Unexpected(Errorf("parse pkcs8 private key: key is %s, want EC P-256",
                             EVP_PKEY_get0_type_name(pkey.get())));
  }
  if (const std::string curve = groupName(pkey.get()); curve != kP256Name) {
    return Unexpected(Errorf("parse pkcs8 private key: curve is %q, want P-256", curve));
  }
  // Range of the scalar, validity of the public point and that the two belong together.
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!check || EVP_PKEY_check(check.get()) != 1) {
    return Unexpected(opensslError("parse pkcs8 private key: inconsistent key"));
  }
  auto point = publicPointOf(pkey.get());
  if (!point) return Unexpected(point.error());
  auto impl = std::make_shared<Impl>();
  impl->pkey = std::move(pkey);
  impl->point = std::move(*point);
  return EcP256PrivateKey(std::move(impl));
}

Result<EcP256PrivateKey> EcP256PrivateKey::FromScalar(std::string_view scalar) {
  if (scalar.size() != kP256ScalarSize) {
    return Unexpected(Errorf("ec p-256: private scalar must be %d bytes, got %d", kP256ScalarSize,
                             scalar.size()));
  }
  ErrorQueueMark mark;
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnCtxPtr bnctx(BN_CTX_new());
  // Allocated from OpenSSL's secure heap when the process has set one up; BnPtr clears the number
  // on every way out.
  BnPtr d(BN_secure_new());
  if (!group || !bnctx || !d ||
      BN_bin2bn(bytes(scalar), static_cast<int>(scalar.size()), d.get()) == nullptr) {
    return Unexpected(opensslError("ec p-256: private scalar"));
  }
  // Valid scalars run from 1 to the group order minus 1. Zero would give the point at infinity,
  // and a value d + order would give the same public point as d. Nothing is reduced silently: such
  // input is refused.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    return Unexpected(NewError("ec p-256: private scalar out of range"));
  }
  // OpenSSL 3.0 does not derive the public point when a key is built from its scalar alone,
  // so it is computed here (EC_POINT_mul is not among the deprecated EC_KEY calls).
  PointPtr pub(EC_POINT_new(group.get()));
  std::string point(kP256PointSize, '\0');
  // With a scalar in the third argument and no second point, this computes d times the curve's
  // generator. point2oct returns the length written, or 0 on failure, so the one comparison covers
  // both.
  if (!pub || EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, bnctx.get()) != 1 ||
      EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, bytes(point),
                         point.size(), bnctx.get()) != kP256PointSize) {
    return Unexpected(opensslError("ec p-256: public point"));
  }
  // The builder refers to d and point without copying them until OSSL_PARAM_BLD_to_param runs, so
  // neither may change or go away before that. No check of the pair follows, as FromPkcs8 has,
  // because the point was just computed from the scalar.
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kP256Name, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return Unexpected(opensslError("ec p-256: key parameters"));
  }
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return Unexpected(opensslError("ec p-256: key parameters"));
  auto pkey = pkeyFromData(EVP_PKEY_KEYPAIR, params.get(), "ec p-256: build key");
  if (!pkey) return Unexpected(pkey.error());
  auto impl = std::make_shared<Impl>();
  impl->pkey = std::move(*pkey);
  impl->point = std::move(point);
  return EcP256PrivateKey(std::move(impl));
}

Result<std::string> EcP256PrivateKey::Pkcs8() const {
  ErrorQueueMark mark;
  EncoderCtxPtr ectx(OSSL_ENCODER_CTX_new_for_pkey(impl_->pkey.get(), EVP_PKEY_KEYPAIR, "DER",
                                                   "PrivateKeyInfo", nullptr));
  unsigned char* data = nullptr;
  std::size_t len = 0;
  // A context can be created even though no encoder matches the requested form, so the count is
  // tested as well.
  if (!ectx || OSSL_ENCODER_CTX_get_num_encoders(ectx.get()) == 0 ||
      OSSL_ENCODER_to_data(ectx.get(), &data, &len) != 1) {
    return Unexpected(opensslError("marshal pkcs8 private key"));
  }
  std::string der(reinterpret_cast<const char*>(data), len);
  // OpenSSL's buffer holds the private key, so it is cleared and not merely freed. The returned
  // copy is an ordinary string, and wiping it is up to the caller.
  OPENSSL_clear_free(data, len);
  return der;
}

const std::string& EcP256PrivateKey::PublicPoint() const { return impl_->point; }

EcP256PublicKey EcP256PrivateKey::PublicKey() const {
  // The private key already holds a checked public point, so nothing here can fail.
  auto impl = std::make_shared<EcP256PublicKey::Impl>();
  // The two Impls share one EVP_PKEY and each frees it, so the extra reference must be taken
  // before the second owner exists. Since nothing is copied, the private scalar stays in memory
  // until the public key object is gone too.
  EVP_PKEY_up_ref(impl_->pkey.get());
  impl->pkey.reset(impl_->pkey.get());
  impl->point = impl_->point;
  return EcP256PublicKey(std::move(impl));
}

// ---- ECDH ----

Result<std::string> EcdhSharedSecret(const EcP256PrivateKey& priv, const EcP256PublicKey& peer) {
  ErrorQueueMark mark;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.impl_->pkey.get(), nullptr));
  std::string secret(kP256ScalarSize, '\0');
  // Goes in as the room available and comes back as the length written. The secret is the raw X
  // coordinate of the shared point, which is not evenly distributed; pass it through HkdfSha256
  // before using it as a key.
  std::size_t len = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.impl_->pkey.get(), 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), bytes(secret), &len) != 1 || len != kP256ScalarSize) {
    wipe(secret);
    return Unexpected(opensslError("ecdh"));
  }
  return secret;
}

Result<std::string> EcdhSharedSecret(const EcP256PrivateKey& priv, std::string_view peer_point) {
  // Parses and checks the point on each call; for repeated use of one peer, keep the
  // EcP256PublicKey and call the other overload.
  auto peer = EcP256PublicKey::FromPoint(peer_point);
  if (!peer) return Unexpected(peer.error());
  return EcdhSharedSecret(priv, *peer);
}

// ---- ECDSA ----

namespace {

// A DER signature parsed strictly: re-encoding must give back the very same bytes, so that
// trailing data and non-minimal encodings are refused, as Go's parser does.
Result<EcdsaSigPtr> parseDerSignature(std::string_view der) {
  const unsigned char* p = bytes(der);
  // Bytes left over after the structure are not tested here, because the comparison below catches
  // them: a valid signature of 70 bytes with one added re-encodes to 70, not 71.
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return Unexpected(Errorf("%w: malformed DER", ErrInvalidSignature));
  unsigned char* again = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &again);
  // memcmp runs only once the lengths agree, which bounds it on both sides. The buffer is freed
  // before the verdict is used, so that neither outcome leaks it.
  const bool same = len > 0 && static_cast<std::size_t>(len) == der.size() &&
                    std::memcmp(again, der.data(), der.size()) == 0;
  OPENSSL_free(again);
  if (!same) return Unexpected(Errorf("%w: non-canonical DER", ErrInvalidSignature));
  return sig;
}

}  // namespace

Result<std::string> EcdsaSign(const EcP256PrivateKey& priv, std::string_view message) {
  ErrorQueueMark mark;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  // With a null output, EVP_DigestSign only reports the largest size a signature may take; the
  // second call does the signing.
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA2-256", nullptr, nullptr,
                            priv.impl_->pkey.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, bytes(message), message.size()) != 1) {
    return Unexpected(opensslError("ecdsa: sign"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), bytes(sig), &len, bytes(message), message.size()) != 1) {
    return Unexpected(opensslError("ecdsa: sign"));
  }
  // DER integers vary in length, so the real signature is often shorter than the 72 bytes reserved
  // for P-256: when neither r nor s needs a leading zero and both are full length, it takes 70.
  sig.resize(len);
  return sig;
}

Result<void> EcdsaVerify(const EcP256PublicKey& pub, std::string_view message,
                         std::string_view sig) {
  ErrorQueueMark mark;
  // Only the verdict is used; the bytes verified below are still the caller's. This leaves one
  // accepted encoding for each pair of r and s, whatever OpenSSL's own parser would tolerate.
  if (auto parsed = parseDerSignature(sig); !parsed) return Unexpected(parsed.error());
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA2-256", nullptr, nullptr,
                                      pub.impl_->pkey.get(), nullptr) != 1) {
    return Unexpected(opensslError("ecdsa: verify"));
  }
  // 1 is a valid signature; 0 a wrong one and below 0 a failure to check: both refuse.
  if (EVP_DigestVerify(ctx.get(), bytes(sig), sig.size(), bytes(message), message.size()) != 1) {
    return Unexpected(ErrInvalidSignature);
  }
  return {};
}

Result<void> EcdsaVerify(std::string_view public_point, std::string_view message,
                         std::string_view sig) {
  auto pub = EcP256PublicKey::FromPoint(public_point);
  if (!pub) return Unexpected(pub.error());
  return EcdsaVerify(*pub, message, sig);
}

Result<void> EcdsaVerifyRaw(const EcP256PublicKey& pub, std::string_view message,
                            std::string_view raw_sig) {
  // The conversion checks only the length. Values of r and s that are zero or not below the group
  // order still encode, and are refused by the verification.
  auto der = EcdsaRawToDer(raw_sig);
  if (!der) return Unexpected(der.error());
  return EcdsaVerify(pub, message, *der);
}

Result<void> EcdsaVerifyRaw(std::string_view public_point, std::string_view message,
                            std::string_view raw_sig) {
  auto pub = EcP256PublicKey::FromPoint(public_point);
  if (!pub) return Unexpected(pub.error());
  return EcdsaVerifyRaw(*pub, message, raw_sig);
}

Result<std::string> EcdsaDerToRaw(std::string_view der) {
  ErrorQueueMark mark;
  auto sig = parseDerSignature(der);
  if (!sig) return Unexpected(sig.error());
  // r and s are borrowed from sig and freed with it, so sig must stay alive until both have been
  // written out.
  const BIGNUM* r = ECDSA_SIG_get0_r(sig->get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig->get());
  // DER integers are signed and of any length, so a well-formed signature can hold numbers that do
  // not fit the fixed fields. This asks only whether they fit, not whether the signature is valid.
  if (BN_is_negative(r) || BN_is_negative(s) ||
      BN_num_bytes(r) > static_cast<int>(kP256ScalarSize) ||
      BN_num_bytes(s) > static_cast<int>(kP256ScalarSize)) {
    return Unexpected(Errorf("%w: r or s out of range for P-256", ErrInvalidSignature));
  }
  std::string raw(2 * kP256ScalarSize, '\0');
  // Padding to 32 bytes keeps s at offset 32 even when r is shorter: a 31-byte r gets one leading
  // zero.
  BN_bn2binpad(r, bytes(raw), static_cast<int>(kP256ScalarSize));
  BN_bn2binpad(s, bytes(raw) + kP256ScalarSize, static_cast<int>(kP256ScalarSize));
  return raw;
}

Result<std::string> EcdsaRawToDer(std::string_view raw) {
  if (raw.size() != 2 * kP256ScalarSize) {
    return Unexpected(Errorf("%w: raw signature must be %d bytes, got %d", ErrInvalidSignature,
                             2 * kP256ScalarSize, raw.size()));
  }
  ErrorQueueMark mark;
  BnPtr r(BN_bin2bn(bytes(raw), static_cast<int>(kP256ScalarSize), nullptr));
  BnPtr s(BN_bin2bn(bytes(raw) + kP256ScalarSize, static_cast<int>(kP256ScalarSize), nullptr));
  EcdsaSigPtr sig(ECDSA_SIG_new());
  // set0 takes over r and s only when it succeeds, so the BnPtrs let go afterwards. Releasing them
  // earlier would leak on failure, and not releasing them would free the numbers twice.
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    return Unexpected(opensslError("ecdsa: encode signature"));
  }
  r.release();  // owned by sig now
  s.release();
  unsigned char* der = nullptr;
  // DER drops leading zeros and adds a zero byte where the top bit is set, so an r starting with
  // 0x80 takes 33 bytes. The length is therefore known only after encoding.
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return Unexpected(opensslError("ecdsa: encode signature"));
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// ---- RSA ----

namespace {

// The label of the first PEM block ("PUBLIC KEY" in "-----BEGIN PUBLIC KEY-----").
std::string_view pemLabel(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  const std::size_t at = pem.find(kBegin);
  if (at == std::string_view::npos) return {};
  // Text ahead of the block is skipped. The result is a view into the caller's PEM, and it is
  // empty when either marker is not found.
  pem.remove_prefix(at + kBegin.size());
  const std::size_t end = pem.find("-----");
  if (end == std::string_view::npos) return {};
  return pem.substr(0, end);
}

}  // namespace

Result<std::string> RsaEncryptPkcs1v15(std::string_view public_key_pem,
                                       std::string_view plaintext) {
  const std::string_view label = pemLabel(public_key_pem);
  if (label.empty()) return Unexpected(NewError("rsa: no PEM block in public key"));
  // Decided on the label before any decoding, so a certificate or a private key is refused
  // whatever the decoder could make of it. The decoder below is given no structure name, which
  // lets it take either of these two forms.
  if (label != "PUBLIC KEY" && label != "RSA PUBLIC KEY") {
    return Unexpected(
        Errorf("rsa: PEM block is %q, want \"PUBLIC KEY\" or \"RSA PUBLIC KEY\"", label));
  }
  ErrorQueueMark mark;
  EVP_PKEY* raw = nullptr;
  DecoderCtxPtr dctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, nullptr,
                                                   EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
  if (!dctx) return Unexpected(opensslError("rsa: parse public key: set up"));
  const unsigned char* data = bytes(public_key_pem);
  std::size_t left = public_key_pem.size();
  const bool decoded = OSSL_DECODER_from_data(dctx.get(), &data, &left) == 1;
  // The decoder stores the key through &raw while it runs, so ownership can only be taken
  // afterwards; doing so before testing decoded frees a key that came with a failure.
  PkeyPtr pkey(raw);
  if (!decoded || !pkey) return Unexpected(NewError("rsa: parse public key: malformed PEM"));
  if (!EVP_PKEY_is_a(pkey.get(), "RSA")) {
    return Unexpected(
        Errorf("rsa: public key is %s, want RSA", EVP_PKEY_get0_type_name(pkey.get())));
  }
  const int size = EVP_PKEY_get_size(pkey.get());
  // PKCS#1 v1.5 padding needs at least 11 bytes: 00 02, eight random non-zero bytes and a 00. A
  // 2048-bit key has a size of 256 and so takes up to 245 bytes. Testing size <= 11 first keeps
  // the unsigned subtraction from wrapping.
  if (size <= 11 || plaintext.size() > static_cast<std::size_t>(size) - 11) {
    return Unexpected(NewError("crypto/rsa: message too long for RSA key size"));
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  const OSSL_PARAM params[] = {
      stringParam(OSSL_ASYM_CIPHER_PARAM_PAD_MODE, OSSL_PKEY_RSA_PAD_MODE_PKCSV15),
      OSSL_PARAM_construct_end()};
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_encrypt_init_ex(ctx.get(), params) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), bytes(out), &len, bytes(plaintext), plaintext.size()) != 1) {
    return Unexpected(opensslError("rsa: encrypt"));
  }
  out.resize(len);
  return out;
}

// ---- Randomness and comparison ----

Result<std::string> RandomBytes(std::size_t n) {
  ErrorQueueMark mark;
  std::string out(n, '\0');
  // RAND_bytes takes an int length, so large requests go in pieces of at most kChunk. For n = 0
  // the loop does not run and an empty string is returned as success.
  for (std::size_t done = 0; done < n;) {
    const std::size_t take = std::min(n - done, kChunk);
    if (RAND_bytes(bytes(out) + done, static_cast<int>(take)) != 1) {
      wipe(out);
      return Unexpected(opensslError("read random bytes"));
    }
    done += take;
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;  // lengths are not secret
  // The time taken depends on the length and not on where the first difference lies, unlike memcmp
  // or ==. Two empty inputs compare equal.
  return CRYPTO_memcmp(bytes(a), bytes(b), a.size()) == 0;
}

}  // namespace zelvor::base
