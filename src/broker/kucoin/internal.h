// Decoding of the KuCoin futures answers shared by the connector's files. Internal to the
// module. Pure functions, and a reader of answer rows used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/kucoin/kucoin.h"
#include "broker/types.h"

namespace zelvor::broker::kucoin {

// The "data" of an answer is empty or JSON null.
bool kuCoinNoData(std::string_view data);

// A position row, or the first field of the wrong kind.
base::Result<KuCoinPositionRow> decodeKuCoinPositionRow(std::string_view data);
base::Result<std::vector<KuCoinPositionRow>> decodeKuCoinPositionRows(std::string_view data);
base::Result<kuCoinOrderRow> decodeKuCoinOrderRow(std::string_view data);
// The "items" of a listing page.
base::Result<std::vector<kuCoinOrderRow>> decodeKuCoinPage(std::string_view data);

// Reads the members of one answer object, leniently where the venue writes a number either
// bare or as text, and remembers the first member of the wrong kind.
class rowReader {
 public:
  explicit rowReader(const base::json::Value& v) : v_(v) {}

  std::string text(std::string_view key) {
    const base::json::Value* m = present(key);
    if (m == nullptr) return "";
    if (auto s = m->StringView()) return std::string(*s);
    if (auto n = m->NumberText()) return std::string(*n);
    return wrong(key, "a text");
  }
  // A number's own text or a numeric string's contents.
  std::string decimal(std::string_view key) {
    const base::json::Value* m = present(key);
    if (m == nullptr) return "";
    if (auto n = m->NumberText()) return std::string(*n);
    if (auto s = m->StringView()) return std::string(base::TrimSpace(*s));
    return wrong(key, "a number");
  }
  double number(std::string_view key) { return parseFloat(decimal(key)); }
  std::int64_t count(std::string_view key) {
    const std::string t = decimal(key);
    if (t.empty()) return 0;
    if (auto n = base::ParseInt(t)) return *n;
    // A whole number written with a fraction ("3.0") still counts.
    if (auto f = base::ParseFloat(t);
        f && *f == static_cast<double>(static_cast<std::int64_t>(*f))) {
      return static_cast<std::int64_t>(*f);
    }
    wrong(key, "a whole number");
    return 0;
  }
  std::optional<bool> maybeFlag(std::string_view key) {
    const base::json::Value* m = present(key);
    if (m == nullptr) return std::nullopt;
    if (auto b = m->AsBool()) return *b;
    wrong(key, "true or false");
    return std::nullopt;
  }
  bool flag(std::string_view key) { return maybeFlag(key).value_or(false); }

  base::Error err;

 private:
  const base::json::Value* present(std::string_view key) const {
    const base::json::Value* m = v_.Get(key);
    return m == nullptr || m->IsNull() ? nullptr : m;
  }
  std::string wrong(std::string_view key, std::string_view want) {
    if (err.IsNil()) err = base::Errorf("field %q is not %s", key, want);
    return "";
  }

  const base::json::Value& v_;
};

// KuCoin's answer envelope; "200000" is success.
struct kuCoinEnvelope {
  std::string Code;
  std::string Msg;
  base::json::RawMessage Data;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("code", &kuCoinEnvelope::Code),
                      base::json::Field("msg", &kuCoinEnvelope::Msg),
                      base::json::Field("data", &kuCoinEnvelope::Data));
};

// A Unix-millisecond stamp as a time; the zero time when not above 0.
base::Time kuCoinTime(std::int64_t ms);

}  // namespace zelvor::broker::kucoin
