// Small string helpers with Go's strings-package meaning (ASCII case rules). Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelvor::base {

std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool Contains(std::string_view s, std::string_view sub);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
// Go's strings.Split: n+1 pieces for n separators; an empty separator is not supported.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Go's strings.Fields: pieces separated by runs of ASCII white space.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// How much of a peer's answer a failure text quotes: a peer that answers with a whole HTML page
// must not flood the log.
inline constexpr std::size_t kMaxQuotedBody = 512;
// body when it has at most kMaxQuotedBody bytes, else its first kMaxQuotedBody bytes (never
// cutting a UTF-8 sequence) followed by "... (truncated)".
std::string QuotedBody(std::string_view body);

}  // namespace zelvor::base
