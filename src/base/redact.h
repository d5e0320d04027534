// Redaction of secrets from free text before it leaves the machine.
//
// Failure texts can quote a venue's answer or a request, and with it an API key, a signature
// or a token. Every text that is sent to the cloud service (failure reasons, report notes,
// the heartbeat's last failure) or written to a tape passes RedactSecrets first.
//
// Thread-safe: the patterns are compiled once and then only read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelvor::base {

// What replaces each secret.
inline constexpr std::string_view kRedacted = "[REDACTED]";
// The longest text RedactSecrets returns, in bytes.
inline constexpr std::size_t kMaxRedactedBytes = 500;

// s with secrets replaced by kRedacted, in two passes: first a labelled secret (one of the
// words api key, api secret, secret, signature, passphrase, token, password, authorization or
// bearer in any case, then an optional quote and ":" or "=", then 8 or more key characters:
// word and value become one kRedacted), then any bare run of 32 or more key characters
// between word boundaries. The result is cut to at most kMaxRedactedBytes bytes, never inside
// a UTF-8 sequence.
std::string RedactSecrets(std::string_view s);
// The same, leaving every occurrence of the texts in keep as it is: this app's own names the
// text gives the user to look for (an order's client order id), which are no secrets but can be
// as long as one. An empty text in keep is ignored.
std::string RedactSecrets(std::string_view s, const std::vector<std::string>& keep);

}  // namespace zelvor::base
