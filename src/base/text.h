// Text processing: regular expressions in Go's syntax and Unicode NFC normalisation.
//
// Regexp wraps RE2, whose syntax is Go's regexp syntax and whose matching runs in time linear
// in the input, so that a pattern applied to venue or user text can never take exponential
// time (std::regex must not be used anywhere). The methods keep Go's meaning: Match is an
// unanchored search (Go's MatchString), FindSubmatch returns every group, FindAll and
// ReplaceAll treat empty matches as Go does, and ReplaceAll expands $1, ${1}, $name, ${name}
// and $$ as Go's Expand does. A Regexp is compiled once and then immutable: copies share the
// compiled program, and any number of threads may use one concurrently.
//
// NFC normalises UTF-8 text to Unicode Normalization Form C with utf8proc; invalid UTF-8 is
// replaced byte by byte with U+FFFD first rather than refused. Thread-safe (pure).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelvor::base {

class Regexp {
 public:
  // Compiles pattern. A bad pattern fails with Go's text, e.g.
  // "error parsing regexp: missing closing ): `(abc`".
  static Result<Regexp> Compile(std::string_view pattern);
  // For patterns fixed in the source: a bad pattern is a programming error, reported on
  // standard error before the process aborts (as Go's MustCompile panics).
  static Regexp MustCompile(std::string_view pattern);

  // The source pattern.
  const std::string& String() const;
  // Number of capturing groups.
  int NumSubexp() const;
  // Names of the groups, index 0 being the whole match; unnamed groups have "".
  const std::vector<std::string>& SubexpNames() const;
  // Index of the group with the given name, or -1.
  int SubexpIndex(std::string_view name) const;

  // Whether s contains a match.
  bool Match(std::string_view s) const;
  // The leftmost match, or "" when there is none (as Go's FindString; use Match or
  // FindSubmatch to tell an empty match from no match).
  std::string Find(std::string_view s) const;
  // The leftmost match and its groups (NumSubexp() + 1 entries; a group that did not take
  // part is ""), or an empty vector when nothing matches.
  std::vector<std::string> FindSubmatch(std::string_view s) const;
  // Successive non-overlapping matches, at most n of them (all when n < 0).
  std::vector<std::string> FindAll(std::string_view s, int n = -1) const;
  // As FindAll, each match with its groups.
  std::vector<std::vector<std::string>> FindAllSubmatch(std::string_view s, int n = -1) const;
  // src with every match replaced by repl, in which $ references are expanded.
  std::string ReplaceAll(std::string_view src, std::string_view repl) const;
  // src with every match replaced by repl taken literally.
  std::string ReplaceAllLiteral(std::string_view src, std::string_view repl) const;

 private:
  struct Impl;
  explicit Regexp(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<const Impl> impl_;
};

// s in Unicode Normalization Form C; invalid UTF-8 bytes become U+FFFD each.
std::string NFC(std::string_view s);

}  // namespace zelvor::base
