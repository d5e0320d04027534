/*
 * Turns one recorded request into at most one log line. RequestLine picks a formatter by what
 * follows the report prefix in the path, and the formatters take their text from field, which
 * gives an empty string for an absent key. The small helpers then drop empty pieces together with
 * their labels and separators. No state is kept between calls.
 */
#include "report_log.h"

#include <vector>

#include "base/json.h"
#include "base/strings.h"

namespace zelvor::devcloud {
namespace {

constexpr std::string_view kReports = "/api/v1/real-executions/";

// A report's field as text: a string's contents or a number as sent; empty when absent.
std::string field(const base::json::Value& doc, std::string_view key) {
  const base::json::Value* v = doc.Get(key);
  if (v == nullptr) return {};
  // A value that is neither a string nor a number falls through to the empty result, just as a
  // missing key does.
  if (auto s = v->StringView()) return std::string(*s);
  if (auto n = v->NumberText()) return std::string(*n);
  return {};
}

// "a, b" of the parts that are not empty.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// The label goes when the value is empty, so a report without a stop shows no bare "stop ".
std::string prefixed(std::string_view prefix, const std::string& value) {
  return value.empty() ? std::string() : std::string(prefix) + value;
}

// "signal 4 on paper-demo", or whichever half is known.
std::string origin(const base::json::Value& doc, std::string_view signal_key) {
  const std::string signal = prefixed("signal ", field(doc, signal_key));
  const std::string conn = field(doc, "connection_id");
  if (signal.empty()) return conn;
  return conn.empty() ? signal : signal + " on " + conn;
}

std::string openLine(const base::json::Value& doc) {
  // The spaces between side, quantity and symbol are fixed, so this first part is never empty; the
  // price, stop and take-profit vanish with their labels.
  std::string what = joined({field(doc, "side") + " " + field(doc, "entry_quantity") + " " +
                                 field(doc, "symbol") + prefixed(" at ", field(doc, "entry_price")),
                             prefixed("stop ", field(doc, "current_stop")),
                             prefixed("take-profit ", field(doc, "take_profit"))});
  const std::string from = origin(doc, "signal_id");
  return "open reported: " + what + (from.empty() ? "" : " (" + from + ")");
}

std::string updateLine(const base::json::Value& doc) {
  std::string fill;
  if (const base::json::Value* f = doc.Get("fill"); f != nullptr && f->IsObject()) {
    // Trimming removes the separating space when side or quantity is absent. Without either of
    // them or a price, fill stays empty and joined skips it.
    fill = std::string(base::TrimSpace(field(*f, "side") + " " + field(*f, "quantity"))) +
           prefixed(" at ", field(*f, "price"));
  }
  return "update reported for " + field(doc, "id") + ": " +
         joined({fill, prefixed("stop ", field(doc, "current_stop")),
                 prefixed("take-profit ", field(doc, "take_profit")),
                 prefixed("status ", field(doc, "status"))});
}

std::string closeLine(const base::json::Value& doc) {
  return "close reported for " + field(doc, "id") + ": " +
         joined({field(doc, "exit_quantity") + prefixed(" at ", field(doc, "exit_price")),
                 prefixed("pnl ", field(doc, "realized_pnl"))});
}

std::string failureLine(const base::json::Value& doc) {
  // A failure carries its signal's number under another key than an open does.
  const std::string from = origin(doc, "community_signal_id");
  return "failure reported: " + field(doc, "side") + " " + field(doc, "symbol") +
         (from.empty() ? "" : " (" + from + ")") + ": " + field(doc, "reason");
}

}  // namespace

std::optional<std::string> RequestLine(const testing::RecordedRequest& r, bool every_request) {
  if (r.method == "POST" && r.path.starts_with(kReports)) {
    // The whole remainder must match, so "heartbeat" under the same prefix is treated as an
    // ordinary request.
    const std::string_view kind = std::string_view(r.path).substr(kReports.size());
    if (kind == "open" || kind == "update" || kind == "close" || kind == "failure") {
      auto doc = base::json::Parse(r.body);
      // The formatters look up keys, so they need an object; other bodies still get a line,
      // because the report did arrive.
      if (!doc || !doc->IsObject()) return std::string(kind) + " reported, not as JSON";
      if (kind == "open") return openLine(*doc);
      if (kind == "update") return updateLine(*doc);
      if (kind == "close") return closeLine(*doc);
      return failureLine(*doc);
    }
  }
  // Reports have returned by now, so the flag decides only about the other requests.
  if (!every_request) return std::nullopt;
  return r.method + " " + r.path;
}

bool LogRequestsFromEnv(std::string_view value) {
  const std::string v = base::ToLower(base::TrimSpace(value));
  return v == "1" || v == "true";
}

}  // namespace zelvor::devcloud
