#include "poller/bookkeeping.h"

#include <algorithm>
#include <limits>

#include "base/format.h"

namespace zelvor::poller {

std::string AttemptKey(AttemptKind kind, std::string_view slug, std::int64_t signal_id) {
  switch (kind) {
    case AttemptKind::kEntry:
      return base::Sprintf("%s:%d", slug, signal_id);
    case AttemptKind::kLiquidity:
      return base::Sprintf("%s:%d:liq", slug, signal_id);
    case AttemptKind::kOptions:
      return base::Sprintf("%s:%d:options", slug, signal_id);
    case AttemptKind::kExit:
      return base::Sprintf("%s:exit:%d", slug, signal_id);
    case AttemptKind::kLiveWait:
      return base::Sprintf("%s:%d:live", slug, signal_id);
  }
  return {};
}

std::string NotAskedFor(std::string_view venue_name) {
  return base::Sprintf("%s could not be asked about it in the %s that followed", venue_name,
                       kLostOrderSilenceLimit);
}

std::string OrderToCheck(std::string_view symbol, std::string_view client_order_id) {
  if (client_order_id.empty()) return std::string(symbol);
  return base::Sprintf("%s (client order id %s)", symbol, client_order_id);
}

std::string SignalIntentKey(std::string_view kind, std::string_view slug, std::int64_t signal_id) {
  return base::Sprintf("%s:%d:%s", kind, signal_id, slug);
}

int RetryCounters::Add(AttemptKind kind, std::string_view slug, std::int64_t signal_id) {
  return ++counts_[Key(std::string(slug), signal_id, kind)];
}

int RetryCounters::Count(AttemptKind kind, std::string_view slug, std::int64_t signal_id) const {
  auto it = counts_.find(Key(std::string(slug), signal_id, kind));
  return it == counts_.end() ? 0 : it->second;
}

void RetryCounters::Remove(AttemptKind kind, std::string_view slug, std::int64_t signal_id) {
  counts_.erase(Key(std::string(slug), signal_id, kind));
}

void RetryCounters::ForgetSignal(std::string_view slug, std::int64_t signal_id) {
  auto it = counts_.lower_bound(Key(std::string(slug), signal_id, AttemptKind::kEntry));
  while (it != counts_.end() && std::get<0>(it->first) == slug &&
         std::get<1>(it->first) == signal_id) {
    it = counts_.erase(it);
  }
}

void RetryCounters::ForgetUpTo(std::string_view slug, std::int64_t highest_seen) {
  auto it = counts_.lower_bound(
      Key(std::string(slug), std::numeric_limits<std::int64_t>::min(), AttemptKind::kEntry));
  while (it != counts_.end() && std::get<0>(it->first) == slug &&
         std::get<1>(it->first) <= highest_seen) {
    it = counts_.erase(it);
  }
}

std::vector<std::string> RetryCounters::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(counts_.size());
  for (const auto& [key, _] : counts_) {
    keys.push_back(AttemptKey(std::get<2>(key), std::get<0>(key), std::get<1>(key)));
  }
  return keys;
}

bool SignalLogRows::First(std::string_view slug, std::int64_t signal_id, std::string_view outcome,
                          std::string_view reason) {
  std::string row;
  row.reserve(outcome.size() + 1 + reason.size());
  row.append(outcome).append(":").append(reason);
  return rows_[{std::string(slug), signal_id}].insert(std::move(row)).second;
}

void SignalLogRows::Forget(std::string_view slug, std::int64_t signal_id) {
  rows_.erase({std::string(slug), signal_id});
  settled_.insert({std::string(slug), signal_id});
}

void SignalLogRows::ForgetUpTo(std::string_view slug, std::int64_t highest_seen) {
  const std::string key(slug);
  auto it = rows_.lower_bound({key, std::numeric_limits<std::int64_t>::min()});
  while (it != rows_.end() && it->first.first == key && it->first.second <= highest_seen) {
    it = rows_.erase(it);
  }
  auto s = settled_.lower_bound({key, std::numeric_limits<std::int64_t>::min()});
  while (s != settled_.end() && s->first == key && s->second <= highest_seen) {
    s = settled_.erase(s);
  }
  std::int64_t& upTo = settledUpTo_.try_emplace(key, highest_seen).first->second;
  upTo = std::max(upTo, highest_seen);
}

bool SignalLogRows::Settled(std::string_view slug, std::int64_t signal_id) const {
  if (settled_.contains({std::string(slug), signal_id})) return true;
  auto it = settledUpTo_.find(slug);
  return it != settledUpTo_.end() && signal_id <= it->second;
}

std::size_t SignalLogRows::Size() const {
  std::size_t n = 0;
  for (const auto& [_, set] : rows_) n += set.size();
  return n;
}

}  // namespace zelvor::poller
