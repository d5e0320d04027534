/*
 * Keeps the order intents in memory as a map by key and writes the whole map, together with the
 * hold on agents' signals, to one JSON file after a change. A change takes writeMu_, then mu_,
 * edits the map or the hold, and hands its lock to persist, which encodes the state under it.
 * Loading runs the other way: the version is checked first, then the file is read with each intent
 * as raw text, and the texts are decoded one by one. What cannot be decoded is put aside and
 * turned into a hold, which is merged with the hold the file already carried.
 */
#include "store/order_intents.h"

#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "store/state_file.h"
#include "timeutil/timeutil.h"

namespace zelvor::store {
namespace {

namespace json = base::json;

// The file as written. Reading takes the intents as raw texts first, so that one that cannot be
// read costs only itself.
template <class Intent>
struct intentsFile {
  std::int64_t Version = kOrderIntentsVersion;
  // Optional so that a file without the object can be told from one with an empty object:
  // {"version":1} counts as damaged on loading, {"version":1,"intents":{}} as a store with nothing
  // in it.
  std::optional<std::map<std::string, Intent, std::less<>>> Intents;
  // The held fields are left out of the JSON while empty, so a file without a hold carries just
  // version and intents, and reads back to these defaults.
  bool HeldAll = false;
  std::vector<std::string> HeldSlugs;
  std::optional<base::Time> HeldSince;
  std::string HeldCause;
};
template <class Intent>
constexpr auto JsonFields(json::Tag<intentsFile<Intent>>) {
  using T = intentsFile<Intent>;
  return std::make_tuple(json::Field("version", &T::Version), json::Field("intents", &T::Intents),
                         json::Field("held_all", &T::HeldAll, json::kOmitEmpty),
                         json::Field("held_slugs", &T::HeldSlugs, json::kOmitEmpty),
                         json::Field("held_since", &T::HeldSince, json::kOmitEmpty),
                         json::Field("held_cause", &T::HeldCause, json::kOmitEmpty));
}

// Read ahead of the full file, so that a newer layout is refused by its number before its intents
// are judged unreadable and moved aside.
struct versionOnly {
  std::int64_t Version = 0;
};
constexpr auto JsonFields(json::Tag<versionOnly>) {
  return std::make_tuple(json::Field("version", &versionOnly::Version));
}

constexpr std::string_view kLossConsequence =
    "Orders this app had sent without learning their outcome may stand on your exchange "
    "without being tracked here -- check your open positions and orders there.";

// The agent an intent that cannot be read was about: its "slug", else the one its key names
// (a signal's order is kept under kind:signal id:slug); empty when neither says.
std::string slugOfUnreadable(std::string_view key, const json::RawMessage& raw) {
  // The text may be valid JSON and still fail as an intent, for instance through one field of the
  // wrong type, so its slug is worth looking for before falling back on the key.
  if (base::Result<json::Value> v = json::Parse(raw.Text()); v && v->IsObject()) {
    if (const json::Value* slug = v->Get("slug"); slug != nullptr && slug->IsString()) {
      if (std::string_view text = *slug->StringView(); !text.empty()) return std::string(text);
    }
  }
  // Keys of other kinds are not taken apart: "manual_entry..." starts with neither word and gives
  // an empty slug, which makes the caller hold every agent.
  if (!key.starts_with(kIntentEntry) && !key.starts_with(kIntentExit)) return "";
  const std::size_t kind_end = key.find(':');
  const std::size_t id_end =
      kind_end == std::string_view::npos ? kind_end : key.find(':', kind_end + 1);
  if (id_end == std::string_view::npos) return "";
  // Everything after the second colon is the slug, further colons included: in "entry:42:alpha"
  // the colons stand at 5 and 8, so the text from 9 on, "alpha", is returned. "entry:42" has no
  // second colon and gives an empty slug.
  return std::string(key.substr(id_end + 1));
}

// Slugs {a, b} give "agents a, b", and {a} gives "agent a"; the set keeps the names sorted.
std::string heldAgents(const IntentsHold& hold) {
  if (hold.AllAgents) return "any agent";
  std::string out = "agent";
  if (hold.Slugs.size() > 1) out += "s";
  bool first = true;
  for (const std::string& slug : hold.Slugs) {
    out += first ? " " : ", ";
    out += slug;
    first = false;
  }
  return out;
}

// What the hold means for the user.
std::string holdSentence(const IntentsHold& hold) {
  return base::Sprintf(
      "Until you confirm in the app that you have checked them, no signal of %s is acted on: one "
      "of them may be an order that already went out. Once you confirm, the signals listed then "
      "are treated as processed, and newer ones are acted on as usual.",
      heldAgents(hold));
}

}  // namespace

std::string OrderIntentsPathFor(std::string_view seen_path) {
  // Without this test an empty path would become a file named ".orders" instead of staying the
  // sign for memory only.
  if (seen_path.empty()) return "";
  return std::string(seen_path) + ".orders";
}

OrderIntents::OrderIntents(std::string path) : path_(std::move(path)) {}

base::Result<void> OrderIntents::Put(OrderIntent intent) {
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  // Copied out first, since the intent is moved whole into the map and its own Key field must stay
  // filled.
  std::string key = intent.Key;
  intents_.insert_or_assign(std::move(key), std::move(intent));
  return persist(std::move(lock));
}

base::Result<void> OrderIntents::PutAll(std::vector<OrderIntent> intents) {
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  // When two intents of the list share a key, the later one wins. Both locks stay held over the
  // loop, so no reader sees half of the list.
  for (OrderIntent& intent : intents) {
    std::string key = intent.Key;
    intents_.insert_or_assign(std::move(key), std::move(intent));
  }
  return persist(std::move(lock));
}

base::Result<void> OrderIntents::Remove(std::string_view key) { return End(key, kStepEnded, ""); }

base::Result<void> OrderIntents::End(std::string_view key, std::string_view outcome,
                                     std::string reason) {
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  auto it = intents_.find(key);
  if (it == intents_.end()) return {};
  // A step's intent thus takes two calls to go away: End(key, "booked", "") marks it done, and a
  // following Remove(key) finds it done and erases it. A second End erases it as well, and its
  // outcome and reason are dropped.
  if (it->second.Step.empty() || it->second.State == kIntentDone) {
    intents_.erase(it);
  } else {
    // A step's caller learns from this what became of its order: kept until it has recorded it.
    it->second.State = std::string(kIntentDone);
    it->second.Outcome = std::string(outcome);
    it->second.Reason = std::move(reason);
  }
  return persist(std::move(lock));
}

// Returns a copy, because a reference into the map could be changed or erased by another thread
// once the lock is gone.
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

IntentsHold OrderIntents::Hold() const {
  std::lock_guard lock(mu_);
  return hold_;
}

bool OrderIntents::Held(std::string_view slug) const {
  std::lock_guard lock(mu_);
  return hold_.Holds(slug);
}

base::Result<void> OrderIntents::ReleaseHold(std::string_view slug) {
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  if (!hold_.Any()) return {};
  if (slug.empty()) {
    // Resets the whole hold, Since and Cause too, so that a later hold starts with its own time.
    hold_ = IntentsHold{};
  } else if (hold_.AllAgents) {
    return base::Unexpected(ErrHoldIsForEveryAgent);
  } else if (hold_.Slugs.erase(std::string(slug)) == 0) {
    return {};
  } else if (hold_.Slugs.empty()) {
    hold_ = IntentsHold{};
  }
  return persist(std::move(lock));
}

base::Result<std::string> OrderIntents::encodeLocked() const {
  intentsFile<OrderIntent> file;
  // Emplaced even when there are no intents: the object has to be in the file, since loading takes
  // its absence for damage.
  file.Intents.emplace(intents_.begin(), intents_.end());
  file.HeldAll = hold_.AllAgents;
  file.HeldSlugs.assign(hold_.Slugs.begin(), hold_.Slugs.end());
  file.HeldSince = hold_.Since;
  file.HeldCause = hold_.Cause;
  return json::Marshal(file);
}

base::Result<void> OrderIntents::persist(std::unique_lock<std::mutex> state) const {
  if (path_.empty()) return {};
  // The encoding is an argument of the call, so it is made while state still holds mu_; the write
  // itself works on that finished text.
  return internal::WriteStateFileReleasing(state, path_, encodeLocked());
}

// Unlike persist, keeps mu_ for the whole write and does not take writeMu_, so it fits only while
// no other thread can reach the store.
base::Result<void> OrderIntents::persistLocked() const {
  if (path_.empty()) return {};
  base::Result<std::string> bytes = encodeLocked();
  if (!bytes) return base::Unexpected(bytes.error());
  return internal::WriteStateFile(path_, *bytes);
}

void OrderIntents::holdLocked(const std::set<std::string>& slugs, bool all,
                              const base::Error& cause, bool write_now) {
  // A hold only widens here: once it covers every agent, later slugs add nothing, and the set is
  // kept empty whenever AllAgents is set.
  hold_.AllAgents = hold_.AllAgents || all;
  if (hold_.AllAgents) {
    hold_.Slugs.clear();
  } else {
    hold_.Slugs.insert(slugs.begin(), slugs.end());
  }
  // The earliest time stays when damage is found again under an existing hold, while Cause is
  // replaced by the newest.
  if (!hold_.Since) hold_.Since = timeutil::Now();
  hold_.Cause = cause.Text();
  // Written at once: with the damaged file moved aside, a restart would otherwise find the
  // intents gone and nothing held.
  if (!write_now) return;
  if (base::Result<void> w = persistLocked(); !w) {
    base::Logf(
        "[desktop] The hold of the signals could not be written to %s (%v). If the program stops "
        "before its next successful write, the hold is lost with it.",
        path_, w.error());
  }
}

void OrderIntents::takeReadable(
    const std::map<std::string, base::json::RawMessage, std::less<>>& raw) {
  std::lock_guard lock(mu_);
  std::map<std::string, base::json::RawMessage, std::less<>> bad;
  std::vector<std::pair<std::string, base::Error>> why;
  std::set<std::string> slugs;
  bool all = false;
  for (const auto& [key, text] : raw) {
    base::Result<OrderIntent> one = json::Unmarshal<OrderIntent>(text.Text());
    // An intent that decodes but has no kind or state is treated as unreadable too.
    if (!one || one->Kind.empty() || one->State.empty()) {
      why.emplace_back(key, one ? base::NewError("it names no kind or state") : one.error());
      bad.emplace(key, text);
      if (std::string slug = slugOfUnreadable(key, text); !slug.empty()) {
        slugs.insert(std::move(slug));
      } else {
        // One intent without a known agent is enough to hold all agents, whatever slugs the others
        // gave.
        all = true;
      }
      continue;
    }
    // The key in the file's map wins over the one inside the record, so the two agree in memory.
    one->Key = key;
    intents_.insert_or_assign(key, std::move(*one));
  }
  if (bad.empty()) return;
  // The unreadable ones go beside the file before it is written without them.
  intentsFile<base::json::RawMessage> aside_file;
  aside_file.Intents = std::move(bad);
  base::Result<std::string> aside = json::Marshal(aside_file);
  if (aside) aside = internal::KeepAside(path_, *aside);
  const std::string where = aside ? "it was moved to " + *aside
                                  : "it could not be kept aside (" + aside.error().Text() + ")";
  // bad is not empty here, so why has a first entry; its error, the first in key order, becomes
  // the cause. The file is rewritten now only if the bad texts were kept aside, as it is otherwise
  // their one copy.
  holdLocked(slugs, all, why.front().second, aside.has_value());
  for (const auto& [key, err] : why) {
    base::Logf("[desktop] The order intent %q in %s could not be read (%v); %s. %s %s", key, path_,
               err, where, kLossConsequence, holdSentence(hold_));
  }
}

base::Result<std::shared_ptr<OrderIntents>> LoadOrderIntents(const std::string& path) {
  auto intents = std::make_shared<OrderIntents>(path);
  if (path.empty()) return intents;
  base::Result<std::string> bytes = base::ReadFile(path);
  if (!bytes) {
    // Only a missing file means a fresh start. After any other read failure an empty store would,
    // at its next write, replace intents that may still be there.
    if (base::Is(bytes.error(), base::ErrNotExist)) return intents;
    return base::Unexpected(bytes.error());
  }
  if (base::TrimSpace(*bytes).empty()) return intents;
  if (base::Result<versionOnly> peek = json::Unmarshal<versionOnly>(*bytes);
      peek && peek->Version > kOrderIntentsVersion) {
    return base::Unexpected(base::Errorf(
        "order intents %s is version %d, this build understands %d: %w -- it was written by a "
        "newer zelvor-desktop, whose record of the orders on their way this build could not "
        "keep; the file is left untouched: run the newer version again",
        path, peek->Version, kOrderIntentsVersion, ErrOrderIntentsFromNewerVersion));
  }

  base::Result<intentsFile<base::json::RawMessage>> read =
      json::Unmarshal<intentsFile<base::json::RawMessage>>(*bytes);
  if (!read || !read->Intents) {
    const base::Error cause =
        read ? base::NewError("the file holds no intents object") : read.error();
    // Has to come before the hold is written, since that write goes to the same path.
    base::Result<std::string> moved = internal::MoveAside(path);
    {
      // The block ends the lock before Hold() below, which takes mu_ itself and would deadlock on
      // it.
      std::lock_guard lock(intents->mu_);
      intents->holdLocked({}, true, cause, moved.has_value());
    }
    const std::string held = holdSentence(intents->Hold());
    if (moved) {
      base::Logf(
          "[desktop] The order-intents file %s could not be read (%v). It was moved to %s. %s %s",
          path, cause, *moved, kLossConsequence, held);
    } else {
      base::Logf(
          "[desktop] The order-intents file %s could not be read (%v) and could not be moved "
          "aside (%v); it is replaced at the next write. %s %s",
          path, cause, moved.error(), kLossConsequence, held);
    }
    return intents;
  }
  // Set before takeReadable, which may add to this hold and write it out; set afterwards, it would
  // wipe what was added. No lock is needed, as the store is not shared yet.
  intents->hold_ = IntentsHold{.AllAgents = read->HeldAll,
                               .Slugs = {read->HeldSlugs.begin(), read->HeldSlugs.end()},
                               .Since = read->HeldSince,
                               .Cause = read->HeldCause};
  if (intents->hold_.AllAgents) intents->hold_.Slugs.clear();
  intents->takeReadable(*read->Intents);
  return intents;
}

}  // namespace zelvor::store
