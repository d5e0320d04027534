/*
 * Turns bytes into Base64, hex and UUID text and decodes the first two again. Encoding cannot be
 * refused, while decoding stops at the first fault and returns a typed error that names the offset
 * or the byte. Both kinds of UUID gather 16 bytes, from the random source or from a hash, and
 * share one helper that stamps the version and formats them through the hex encoder.
 */
#include "base/codec.h"

#include "base/crypto.h"
#include "base/format.h"
#include "base/strconv.h"
#include "base/utf8.h"

namespace zelvor::base {

namespace base64 {
namespace {

constexpr char kPad = '=';

Error corrupt(std::size_t offset) {
  return NewTypedError(CorruptInputError{static_cast<std::int64_t>(offset)});
}

}  // namespace

std::string CorruptInputError::Text() const {
  return "illegal base64 data at input byte " + Itoa(offset);
}

// EncodeToString sizes its buffer with this and fills it by index, so the result must be exact.
// Without padding, one leftover byte needs (8 + 5) / 6 = 2 characters and two need (16 + 5) / 6 =
// 3. With padding, every started group of three takes four.
std::size_t Encoding::EncodedLen(std::size_t n) const {
  if (!padded_) return n / 3 * 4 + (n % 3 * 8 + 5) / 6;
  return (n + 2) / 3 * 4;
}

// With padding the '=' characters are counted as data: "Zg==" gives 3 although it holds one byte.
// That is enough for reserving space.
std::size_t Encoding::DecodedLen(std::size_t n) const {
  if (!padded_) return n / 4 * 3 + n % 4 * 6 / 8;
  return n / 4 * 3;
}

std::string Encoding::EncodeToString(std::string_view src) const {
  std::string out(EncodedLen(src.size()), '\0');
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended, which would set
  // bits belonging to their neighbours.
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(src[i]));
  };
  std::size_t si = 0, di = 0;
  const std::size_t whole = src.size() / 3 * 3;
  while (si < whole) {
    std::uint32_t v = byte(si) << 16 | byte(si + 1) << 8 | byte(si + 2);
    out[di++] = encode_[v >> 18 & 0x3F];
    out[di++] = encode_[v >> 12 & 0x3F];
    out[di++] = encode_[v >> 6 & 0x3F];
    out[di++] = encode_[v & 0x3F];
    si += 3;
  }
  const std::size_t remain = src.size() - si;
  if (remain == 0) return out;
  // The missing bytes count as zero. For "f" (0x66) the two groups are 25 and 32, which gives
  // "Zg", then "==" if padded.
  std::uint32_t v = byte(si) << 16;
  if (remain == 2) v |= byte(si + 1) << 8;
  out[di++] = encode_[v >> 18 & 0x3F];
  out[di++] = encode_[v >> 12 & 0x3F];
  if (remain == 2) {
    out[di++] = encode_[v >> 6 & 0x3F];
    if (padded_) out[di++] = kPad;
  } else if (padded_) {
    out[di++] = kPad;
    out[di++] = kPad;
  }
  return out;
}

// One quantum of up to four characters at a time, following Go's decodeQuantum so that the
// reported offsets are Go's, except that line breaks are not skipped and the unused low bits
// of a final partial quantum must be zero (Go's Strict mode).
Result<std::string> Encoding::DecodeString(std::string_view src) const {
  std::string out;
  out.reserve(DecodedLen(src.size()));
  std::size_t si = 0;
  while (si < src.size()) {
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    std::size_t dlen = 4;
    // Garbage after the padding is only noted at first, because the unused-bits check below has to
    // report first: "Zh==A" fails at 2, not at 4.
    bool trailingGarbage = false;
    std::size_t garbageAt = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // The input ended inside a quantum, and the error points at the quantum's start. One
        // character carries six bits, too few for a byte, so it is refused even without padding.
        if (j == 1 || padded_) return Unexpected(corrupt(si - j));
        dlen = j;
        break;
      }
      const unsigned char in = static_cast<unsigned char>(src[si]);
      ++si;
      const std::uint8_t d = decode_[in];
      if (d != kInvalid) {
        dbuf[j] = d;
        continue;
      }
      if (!padded_ || in != kPad) return Unexpected(corrupt(si - 1));
      // Padding: only after two or three characters of a quantum.
      if (j < 2) return Unexpected(corrupt(si - 1));
      // After two characters a second '=' must follow. "AA=" fails at 3, the end of the input, and
      // "AA=A" at 2, the first '='.
      if (j == 2) {
        if (si == src.size()) return Unexpected(corrupt(src.size()));
        if (src[si] != kPad) return Unexpected(corrupt(si - 1));
        ++si;
      }
      if (si < src.size()) {
        trailingGarbage = true;
        garbageAt = si;
      }
      dlen = j;
      break;
    }

    // Places not filled stay zero from dbuf's initial value, so leftover bits show up in the bytes
    // after the last whole one.
    const std::uint32_t val = std::uint32_t{dbuf[0]} << 18 | std::uint32_t{dbuf[1]} << 12 |
                              std::uint32_t{dbuf[2]} << 6 | std::uint32_t{dbuf[3]};
    const char b0 = static_cast<char>(val >> 16), b1 = static_cast<char>(val >> 8),
               b2 = static_cast<char>(val);
    switch (dlen) {
      case 4:
        out += b0;
        out += b1;
        out += b2;
        break;
      case 3:
        // Three characters hold 18 bits for 16 bits of data, and the two spare ones land in b2.
        // Without this check "Zm9=" and "Zm8=" would decode to the same bytes.
        if (b2 != 0) return Unexpected(corrupt(si - 1));
        out += b0;
        out += b1;
        break;
      case 2:
        if (b1 != 0 || b2 != 0) return Unexpected(corrupt(si - 2));
        out += b0;
        break;
      default:
        break;
    }
    if (trailingGarbage) return Unexpected(corrupt(garbageAt));
  }
  return out;
}

}  // namespace base64

namespace hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int fromHexChar(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error invalidByte(unsigned char c) { return NewTypedError(InvalidByteError{c}); }

}  // namespace

// Go prints the byte with %#U: the code point, then the character when it is printable.
std::string InvalidByteError::Text() const {
  std::string text = Sprintf("encoding/hex: invalid byte: U+%04X", static_cast<unsigned>(byte));
  // The byte is treated as a code point, so 0xC3 is printed as a two-byte UTF-8 character.
  if (IsPrint(byte)) {
    text += " '";
    utf8::AppendRune(text, byte);
    text += "'";
  }
  return text;
}

std::string EncodeToString(std::string_view src) {
  std::string out(src.size() * 2, '\0');
  for (std::size_t i = 0; i < src.size(); ++i) {
    const auto b = static_cast<unsigned char>(src[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0F];
  }
  return out;
}

// j is the index of the second digit of each pair. For an odd length the loop ends with j equal to
// the size, which leaves the last character at j - 1.
Result<std::string> DecodeString(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 2);
  std::size_t j = 1;
  for (; j < s.size(); j += 2) {
    const auto p = static_cast<unsigned char>(s[j - 1]);
    const auto q = static_cast<unsigned char>(s[j]);
    const int a = fromHexChar(p);
    const int b = fromHexChar(q);
    if (a < 0) return Unexpected(invalidByte(p));
    if (b < 0) return Unexpected(invalidByte(q));
    out += static_cast<char>(a << 4 | b);
  }
  if (s.size() % 2 == 1) {
    const auto last = static_cast<unsigned char>(s[j - 1]);
    if (fromHexChar(last) < 0) return Unexpected(invalidByte(last));
    return Unexpected(ErrLength);
  }
  return out;
}

}  // namespace hex

namespace {

// The text form of 16 bytes, with the version nibble and the RFC 4122 variant bits set.
std::string uuidText(std::string b, unsigned version) {
  // Byte 6 becomes characters 14 and 15 of the text and byte 8 becomes 19 and 20, so the version
  // is readable at index 14 and index 19 is 8, 9, a or b.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | (version << 4));
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  const std::string h = hex::EncodeToString(b);
  std::string out;
  out.reserve(36);
  out.append(h, 0, 8).append("-").append(h, 8, 4).append("-").append(h, 12, 4).append("-");
  out.append(h, 16, 4).append("-").append(h, 20, 12);
  return out;
}

}  // namespace

Result<std::string> NewUUID() {
  auto random = RandomBytes(16);
  if (!random) return Unexpected(Errorf("new uuid: %w", random.error()));
  return uuidText(std::move(*random), 4);
}

// The digest is cut to the 16 bytes uuidText expects; six of those bits are then overwritten by
// version and variant.
std::string NameUUID(std::string_view name) { return uuidText(Sha256(name).substr(0, 16), 8); }

}  // namespace zelvor::base
