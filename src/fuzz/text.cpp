// The platform's text parsers: exact numbers, Go's numbers, times and durations, HTTP dates,
// URLs and query strings, byte codecs and Go-style formats. The first byte chooses the parser;
// the rest is its text. Where Go guarantees that a value's text reads back to the same value,
// the target checks it and aborts when it does not, so that a wrong answer counts as a fault
// too, not only a crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/error.h"
#include "base/format.h"
#include "base/rat.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/time.h"
#include "fuzz/targets.h"
#include "net/url.h"

namespace zelvor::fuzz {

namespace {

using base::Rat;

void require(bool ok) {
  if (!ok) std::abort();
}

// Splits at the first newline: two texts for the parsers that take two (a layout and a
// value, a base URL and a reference).
std::pair<std::string_view, std::string_view> twoTexts(std::string_view s) {
  const auto nl = s.find('\n');
  if (nl == std::string_view::npos) return {s, {}};
  return {s.substr(0, nl), s.substr(nl + 1)};
}

// Texts this long are refused by the parser on the way back in (Rat::kMaxDigits); the round
// trip is only checked below it.
constexpr std::size_t kRoundTripLimit = 2000;

void exactNumber(std::string_view s) {
  auto r = Rat::Parse(s);
  if (!r) return;
  (void)r->ToDouble();
  (void)r->ToInt64();
  (void)r->IsInt();
  (void)r->Num();
  (void)r->Den();
  const std::string ratText = r->RatString();
  if (ratText.size() < kRoundTripLimit) {
    auto back = Rat::Parse(ratText);
    require(back && *back == *r);
  }
  const std::string decimal = r->DecimalString();
  if (r->IsDecimal() && decimal.size() < kRoundTripLimit) {
    auto back = Rat::Parse(decimal);
    require(back && *back == *r);
  }
  (void)r->FloatString(0);
  (void)r->FloatString(8);
  // The value as a step, as a venue's filters give one.
  if (r->Sign() > 0) {
    (void)base::DecimalsOf(*r);
    const Rat price(12345);
    (void)price.FloorToStep(*r);
    (void)price.CeilToStep(*r);
    (void)price.RoundToStep(*r);
  }
  if (auto inv = r->Inv()) require(*inv * *r == Rat(1));
}

void goNumber(std::string_view s) {
  if (auto f = base::ParseFloat(s)) {
    const std::string shortest = base::FormatFloat(*f, 'g', -1);
    auto back = base::ParseFloat(shortest);
    require(back && (*back == *f || (*back != *back && *f != *f)));
    (void)base::FormatFloat(*f, 'f', 3);
    (void)base::FormatFloat(*f, 'e', -1, 32);
  }
  if (auto i = base::ParseInt(s)) require(base::ParseInt(base::Itoa(*i)) == *i);
  (void)base::ParseUint(s);
  (void)base::ParseBool(s);
  (void)base::Quote(s);
  (void)base::QuoteToASCII(s);
}

void duration(std::string_view s) {
  auto d = base::ParseDuration(s);
  if (!d) return;
  const std::string text = d->String();
  auto back = base::ParseDuration(text);
  require(back && *back == *d);
  (void)d->Round(base::Second);
  (void)d->Truncate(base::Millisecond);
}

void rfc3339(std::string_view s) {
  auto t = base::ParseRFC3339(s);
  if (!t) return;
  (void)t->String();
  (void)t->UnixMicro();
  const std::string nano = t->Format(base::kRFC3339Nano);
  // RFC 3339 has four-digit years only; other years print but do not read back.
  if (t->Year() >= 0 && t->Year() <= 9999) {
    auto back = base::ParseRFC3339(nano);
    require(back && *back == *t && back->Offset() == t->Offset());
  }
  (void)base::FormatHTTPDate(*t);
}

void layout(std::string_view s) {
  const auto [layout, value] = twoTexts(s);
  if (auto t = base::Parse(layout, value)) (void)t->Format(layout);
  // The layout formats a fixed instant, too: Format reads the same layout language.
  (void)base::Time::Date(2024, 2, 29, 13, 4, 5, 123456789, -5 * 3600).Format(layout);
}

void httpDate(std::string_view s) {
  if (auto t = base::ParseHTTPDate(s)) (void)base::FormatHTTPDate(*t);
}

void url(std::string_view s) {
  const auto [raw, ref] = twoTexts(s);
  (void)net::RedactQuery(raw);
  auto u = net::Url::Parse(raw);
  if (!u) return;
  (void)u->String();
  (void)u->RequestURI();
  (void)u->Hostname();
  (void)u->Port();
  (void)u->EscapedPath();
  (void)u->EscapedFragment();
  (void)u->Query().Encode();
  if (auto r = net::Url::Parse(ref)) (void)u->ResolveReference(*r).String();
  if (auto r = u->ParseRef(ref)) (void)r->String();
}

void query(std::string_view s) {
  if (auto q = net::ParseQuery(s)) {
    (void)q->Encode();
    (void)q->EncodeOrdered();
  }
  (void)net::QueryUnescape(s);
  (void)net::PathUnescape(s);
  require(net::QueryUnescape(net::QueryEscape(s)) == std::string(s));
  require(net::PathUnescape(net::PathEscape(s)) == std::string(s));
}

void codecs(std::string_view s) {
  for (const auto* enc : {&base::base64::StdEncoding, &base::base64::URLEncoding,
                          &base::base64::RawStdEncoding, &base::base64::RawURLEncoding}) {
    // A strict decoder accepts only the one text its bytes encode to.
    if (auto bytes = enc->DecodeString(s)) require(enc->EncodeToString(*bytes) == s);
  }
  if (auto bytes = base::hex::DecodeString(s)) {
    require(base::hex::EncodeToString(*bytes) == base::ToLower(s));
  }
}

// Formats are the program's own constants, and Go pads to widths of up to ten million: a
// longer format could ask for gigabytes without any fault.
constexpr std::size_t kMaxFormat = 256;
// The widest width and precision the step formats. Go takes numbers up to ten million (the
// formatter refuses only one that has grown past a million when another digit follows), and
// padding to them finds nothing a smaller number does not; this is still above a double's 767
// significant digits, so long precisions keep their own path.
constexpr std::int64_t kMaxFuzzWidth = 2000;

// The format with each number the formatter would take as a width or precision above
// kMaxFuzzWidth lowered to it. A number is read as the formatter reads one, digit by digit;
// one it refuses stays, since refusing is quick and worth running. A run of digits in the text
// around the verbs is lowered too, which changes nothing the step looks for.
std::string capWidths(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] < '0' || s[i] > '9') {
      out.push_back(s[i++]);
      continue;
    }
    const std::size_t start = i;
    std::int64_t num = 0;
    bool refused = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (num > base::kMaxFormatWidth) refused = true;
      if (!refused) num = num * 10 + (s[i] - '0');
    }
    if (!refused && num > kMaxFuzzWidth) {
      out += std::to_string(kMaxFuzzWidth);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

void format(std::string_view s) { (void)FormatStepBytes(s); }

using Parser = void (*)(std::string_view);
constexpr Parser kParsers[] = {exactNumber, goNumber, duration, rfc3339, layout,
                               httpDate,    url,      query,    codecs,  format};

}  // namespace

std::size_t FormatStepBytes(std::string_view input) {
  const std::string s = capWidths(input.substr(0, kMaxFormat));
  const std::vector<int> list{1, 2, 3};
  const base::Error err = base::NewError("boom");
  std::vector<base::Error> wrapped;
  const base::FmtArg args[] = {
      base::FmtArg(std::int64_t{-42}),
      base::FmtArg(std::int64_t{1} << 40),
      base::FmtArg(std::uint64_t{18446744073709551615u}),
      base::FmtArg(3.25),
      base::FmtArg(std::string_view("text \"q\"\n")),
      base::FmtArg(true),
      base::FmtArg(err),
      base::FmtArg(base::Duration(90 * base::Second)),
      base::FmtArg(list),
      base::FmtArg(nullptr),
      base::FmtArg(1e21f),
  };
  std::size_t bytes = base::FormatArgs(s, args, &wrapped).size();
  // With fewer arguments than verbs: Go's "%!d(MISSING)".
  bytes += base::FormatArgs(s, std::span<const base::FmtArg>(args, 2)).size();
  return bytes;
}

int FuzzText(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  kParsers[data[0] % std::size(kParsers)](text);
  return 0;
}

}  // namespace zelvor::fuzz
