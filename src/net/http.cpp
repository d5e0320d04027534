/*
 * Keeps header fields as an ordered list of name/value pairs, and supplies status reason phrases
 * and syntax checks for header text. Lookups and deletion scan the whole list through
 * base::EqualFold, so a name may occur several times and insertion order is kept. Add and Set
 * store their input unchecked; ValidHeaderName and ValidHeaderValue are separate calls for whoever
 * needs them.
 */
#include "net/http.h"

#include <algorithm>

#include "base/strings.h"

namespace zelvor::net {

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Every match goes first, so one field remains and it sits at the end of the list. The arguments
  // must not view strings held in fields_, because Del runs before Add copies them.
  Del(name);
  Add(name, value);
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (base::EqualFold(n, name)) return v;
  }
  // A field stored with an empty value gives the same result; Has tells the two apart.
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (base::EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (base::EqualFold(n, name)) return true;
  }
  return false;
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFold(f.first, name); });
}

std::string StatusText(int code) {
  static constexpr std::pair<int, std::string_view> kTexts[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {418, "I'm a teapot"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  for (const auto& [c, text] : kTexts) {
    if (c == code) return std::string(text);
  }
  // Unlisted codes, such as 306, yield an empty string.
  return "";
}

namespace {

bool isTokenChar(char c) {
  // Explicit ASCII ranges keep the result independent of locale and reject bytes above 0x7F.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool ValidHeaderName(std::string_view name) {
  // all_of is true for an empty range, hence the separate empty test.
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
}

bool ValidHeaderValue(std::string_view value) {
  // CR or LF would end the field line early in an HTTP/1 message. An empty value passes, as do
  // tabs and other control characters.
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace zelvor::net
