// Byte codecs with Go's behaviour: Base64 in the standard and URL alphabets, padded or not
// (Go's base64.StdEncoding, URLEncoding, RawStdEncoding, RawURLEncoding), lower-case hex, and
// version-4 UUID text.
//
// Decoding is strict, because every encoded value this program reads is produced by a
// machine and a sloppy decoder would silently accept a damaged key or signature: a character
// outside the alphabet, missing or extra padding, non-zero unused bits in the last character
// (Go's Strict()) and embedded line breaks (which Go would skip) are all refused, with Go's
// text "illegal base64 data at input byte N". Bytes are std::string (binary-safe).
// Everything here is thread-safe: the encodings are immutable constants.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelvor::base {

namespace base64 {

// The typed detail of a decoding failure: the offset of the first offending input byte.
struct CorruptInputError {
  std::int64_t offset = 0;
  std::string Text() const;  // "illegal base64 data at input byte 4"
};

class Encoding {
 public:
  // Encodes src; padded encodings add '=' to a multiple of four characters.
  std::string EncodeToString(std::string_view src) const;
  // Decodes s strictly (see the file comment). A failure carries a CorruptInputError.
  Result<std::string> DecodeString(std::string_view s) const;

  // Length of the encoding of n bytes.
  std::size_t EncodedLen(std::size_t n) const;
  // Upper bound of the decoded length of n encoded characters.
  std::size_t DecodedLen(std::size_t n) const;

  bool Padded() const { return padded_; }

  // Builds an encoding from a 64-character alphabet; only the four constants below use it.
  consteval Encoding(std::string_view alphabet, bool padded) : padded_(padded) {
    for (auto& d : decode_) d = kInvalid;
    for (std::size_t i = 0; i < 64; ++i) {
      encode_[i] = alphabet[i];
      decode_[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
  }

 private:
  static constexpr std::uint8_t kInvalid = 0xFF;

  std::array<char, 64> encode_{};
  std::array<std::uint8_t, 256> decode_{};
  bool padded_;
};

inline constexpr Encoding StdEncoding(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
inline constexpr Encoding URLEncoding(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", true);
inline constexpr Encoding RawStdEncoding(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", false);
inline constexpr Encoding RawURLEncoding(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);

}  // namespace base64

namespace hex {

// Go's hex.ErrLength.
inline const Error ErrLength = NewError("encoding/hex: odd length hex string");

// The typed detail of a bad character: Go's hex.InvalidByteError.
struct InvalidByteError {
  unsigned char byte = 0;
  std::string Text() const;  // "encoding/hex: invalid byte: U+0067 'g'"
};

// Two lower-case hexadecimal digits per byte.
std::string EncodeToString(std::string_view src);
// Accepts upper and lower case. As in Go, a bad character is reported before an odd length.
Result<std::string> DecodeString(std::string_view s);

}  // namespace hex

// A random (version 4, RFC 4122 variant) UUID in its 36-character lower-case text form,
// e.g. "1b4e28ba-2fa1-41d2-883f-0016d3cca427", drawn from the cryptographic random source.
// Fails only when that source fails.
Result<std::string> NewUUID();

// A name-based UUID (version 8, RFC 9562): the first 16 bytes of the name's SHA-256 in the same
// text form. The same name always gives the same id, so that what names one thing can be sent
// again under one key.
std::string NameUUID(std::string_view name);

}  // namespace zelvor::base
