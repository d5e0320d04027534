#include "store/order_intents.h"

#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "store/state_file.h"

namespace zelvor::store {
namespace {

namespace json = base::json;

constexpr std::int64_t kIntentsFileVersion = 1;

// The file as written. Reading takes the intents as raw texts first, so that one that cannot be
// read costs only itself.
struct intentsFile {
  std::int64_t Version = kIntentsFileVersion;
  std::map<std::string, OrderIntent, std::less<>> Intents;
};
constexpr auto JsonFields(json::Tag<intentsFile>) {
  return std::make_tuple(json::Field("version", &intentsFile::Version),
                         json::Field("intents", &intentsFile::Intents));
}

struct intentsFileRead {
  std::int64_t Version = 0;
  std::optional<std::map<std::string, json::RawMessage, std::less<>>> Intents;
};
constexpr auto JsonFields(json::Tag<intentsFileRead>) {
  return std::make_tuple(json::Field("version", &intentsFileRead::Version),
                         json::Field("intents", &intentsFileRead::Intents));
}

constexpr std::string_view kLossConsequence =
    "Orders this app had sent without learning their outcome may stand on your exchange "
    "without being tracked here -- check your open positions and orders there.";

}  // namespace

std::string OrderIntentsPathFor(std::string_view seen_path) {
  if (seen_path.empty()) return "";
  return std::string(seen_path) + ".orders";
}

OrderIntents::OrderIntents(std::string path) : path_(std::move(path)) {}

base::Result<void> OrderIntents::Put(OrderIntent intent) {
  std::lock_guard lock(mu_);
  std::string key = intent.Key;
  intents_.insert_or_assign(std::move(key), std::move(intent));
  return persistLocked();
}

base::Result<void> OrderIntents::Remove(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = intents_.find(key);
  if (it == intents_.end()) return {};
  intents_.erase(it);
  return persistLocked();
}

std::optional<OrderIntent> OrderIntents::Get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = intents_.find(key);
  if (it == intents_.end()) return std::nullopt;
  return it->second;
}

std::vector<OrderIntent> OrderIntents::All() const {
  std::lock_guard lock(mu_);
  std::vector<OrderIntent> out;
  out.reserve(intents_.size());
  for (const auto& [key, intent] : intents_) out.push_back(intent);
  return out;
}

std::size_t OrderIntents::Size() const {
  std::lock_guard lock(mu_);
  return intents_.size();
}

base::Result<void> OrderIntents::persistLocked() const {
  if (path_.empty()) return {};
  intentsFile file;
  file.Intents.insert(intents_.begin(), intents_.end());
  base::Result<std::string> bytes = json::Marshal(file);
  if (!bytes) return base::Unexpected(bytes.error());
  return internal::WriteStateFile(path_, *bytes);
}

base::Result<std::shared_ptr<OrderIntents>> LoadOrderIntents(const std::string& path) {
  auto intents = std::make_shared<OrderIntents>(path);
  if (path.empty()) return intents;
  base::Result<std::string> bytes = base::ReadFile(path);
  if (!bytes) {
    if (base::Is(bytes.error(), base::ErrNotExist)) return intents;
    return base::Unexpected(bytes.error());
  }
  if (base::TrimSpace(*bytes).empty()) return intents;

  base::Result<intentsFileRead> read = json::Unmarshal<intentsFileRead>(*bytes);
  if (!read || !read->Intents) {
    const base::Error cause =
        read ? base::NewError("the file holds no intents object") : read.error();
    if (base::Result<std::string> moved = internal::MoveAside(path); moved) {
      base::Logf(
          "[desktop] The order-intents file %s could not be read (%v). It was moved to %s. %s",
          path, cause, *moved, kLossConsequence);
    } else {
      base::Logf(
          "[desktop] The order-intents file %s could not be read (%v) and could not be moved "
          "aside (%v); it is replaced at the next write. %s",
          path, cause, moved.error(), kLossConsequence);
    }
    return intents;
  }
  for (const auto& [key, raw] : *read->Intents) {
    base::Result<OrderIntent> one = json::Unmarshal<OrderIntent>(raw.Text());
    if (!one || one->Kind.empty() || one->State.empty()) {
      base::Logf("[desktop] The order intent %q in %s could not be read (%v) and is dropped. %s",
                 key, path, one ? base::NewError("it names no kind or state") : one.error(),
                 kLossConsequence);
      continue;
    }
    one->Key = key;
    intents->intents_.insert_or_assign(key, std::move(*one));
  }
  return intents;
}

}  // namespace zelvor::store
