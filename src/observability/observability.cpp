/*
 * Builds one-line warnings out of a level, a message and key=value attributes, and forwards broker
 * events to a replaceable sink. A warning runs from Warn through FormatLine, which appends the
 * logger's own attributes and then the call's, and ends in base::Log. The Record hooks share one
 * global sink: each fetches it through metrics() and does nothing when that yields null.
 */
#include "observability/observability.h"

#include <atomic>
#include <mutex>
#include <utility>

#include <utf8proc.h>

#include "base/log.h"
#include "base/strconv.h"
#include "base/utf8.h"
#include "timeutil/timeutil.h"

namespace zelvor::observability {
namespace {

// Go's log/slog rule for the text form: quote empty text, ASCII space, '=', '"', control
// bytes, invalid UTF-8, and non-ASCII space or unprintable runes.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A backslash alone does not force quotes, so back\slash stays bare while a=b becomes "a=b".
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    const auto d = base::utf8::DecodeRune(s.substr(i));
    // The width tells a broken byte from a real U+FFFD, which also decodes to kRuneError but is
    // three bytes wide.
    if (d.rune == base::utf8::kRuneError && d.width <= 1) return true;
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(d.rune));
    // U+0085 is a control character by category, so the separator categories miss it and it is
    // tested by value.
    const bool space = cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL ||
                       cat == UTF8PROC_CATEGORY_ZP || d.rune == 0x85;
    if (space || !base::IsPrint(d.rune)) return true;
    i += d.width;
  }
  return false;
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += base::Quote(s);
  } else {
    out += s;
  }
}

// Only strings and error texts can need quotes, so the other kinds skip appendText. The last
// branch takes whatever alternative is left, now base::Error; a type added to Attr::Value lands
// there unless it gets its own branch.
void appendValue(std::string& out, const Attr::Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendText(out, x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += base::Itoa(x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out += base::FormatFloat(x, 'g', -1);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, base::Duration>) {
          out += x.String();
        } else {
          appendText(out, x.Text());
        }
      },
      v);
}

std::mutex g_metricsMu;                    // guards g_metrics
std::shared_ptr<BrokerMetrics> g_metrics;  // null: the hooks do nothing
std::atomic<bool> g_metricsSet{false};     // lets the hooks skip the lock when no sink is set

// Returns an owning copy, so the sink outlives a hook's call even if it is replaced meanwhile. The
// lock is released before the hook calls the sink, so calls from several threads can overlap
// inside it.
std::shared_ptr<BrokerMetrics> metrics() {
  if (!g_metricsSet.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(g_metricsMu);
  return g_metrics;
}

}  // namespace

Logger Logger::With(std::vector<Attr> attrs) const {
  Logger out = *this;
  for (auto& a : attrs) out.attrs_.push_back(std::move(a));
  return out;
}

std::string Logger::FormatLine(std::string_view level, std::string_view message,
                               const std::vector<Attr>& attrs) const {
  // Level and message go in unquoted; only keys and values pass the quoting test.
  std::string line(level);
  line += ' ';
  line += message;
  for (const auto* list : {&attrs_, &attrs}) {
    for (const Attr& a : *list) {
      line += ' ';
      appendText(line, a.Key);
      line += '=';
      appendValue(line, a.Val);
    }
  }
  return line;
}

void Logger::Warn(std::string_view message, const std::vector<Attr>& attrs) const {
  base::Log(FormatLine("WARN", message, attrs));
}

Logger WithContext(const base::Context& /*ctx*/) { return Logger(); }

void Warn(const base::Context& ctx, std::string_view message, const std::vector<Attr>& attrs) {
  WithContext(ctx).Warn(message, attrs);
}

Timer::Timer() : start_(timeutil::Now()) {}

base::Duration Timer::Elapsed() const { return timeutil::Now().Sub(start_); }

std::shared_ptr<BrokerMetrics> SetBrokerMetrics(std::shared_ptr<BrokerMetrics> sink) {
  std::lock_guard lock(g_metricsMu);
  // The flag changes before the pointer, but under the same mutex: a hook that sees it early waits
  // for the lock and then reads the new pointer.
  g_metricsSet.store(sink != nullptr, std::memory_order_release);
  std::swap(g_metrics, sink);
  // After the swap this holds the previous sink, so its last reference is never dropped under the
  // lock.
  return sink;
}

void RecordBrokerSyncError(std::string_view brokerType) {
  if (auto m = metrics()) m->BrokerSyncError(brokerType);
}

void RecordBrokerAPILatency(std::string_view brokerType, std::string_view operation,
                            base::Duration latency) {
  if (auto m = metrics()) m->BrokerAPILatency(brokerType, operation, latency);
}

void RecordOpposingSideReadFailure(std::string_view brokerName, std::string_view mode) {
  if (auto m = metrics()) m->OpposingSideReadFailure(brokerName, mode);
}

void RecordBrokerRateLimit(std::string_view brokerType) {
  if (auto m = metrics()) m->BrokerRateLimit(brokerType);
}

}  // namespace zelvor::observability
