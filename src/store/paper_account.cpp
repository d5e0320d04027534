/*
 * Turns a paper account into the bytes of its JSON file and back, and builds and recognises the
 * file's name; opening and writing files is left to the caller. On the way out, the encoder
 * formats version, balance and positions anew each time, brings a buffered block of order texts up
 * to date by appending or by a full walk, and joins head, block and tail in one buffer. A replaced
 * or removed order must be announced through Forget before the next Encode. On the way in, the
 * version is checked before the rest is decoded, and position keys are then rebuilt.
 */
#include "store/paper_account.h"

#include <iterator>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/utf8.h"
#include "broker/opposing.h"
#include "timeutil/timeutil.h"

namespace zelvor::store {

namespace json = base::json;

namespace {

// The file as read: what may be missing or null in an older or hand-edited file is optional.
struct paperFile {
  std::int64_t Version = 0;
  std::optional<broker::AccountBalance> Balance;
  // The inner optional lets a null entry survive decoding, so that NormalizePaperPositions can
  // refuse it by its key.
  std::optional<std::map<std::string, std::optional<broker::Position>>> Positions;
  std::optional<std::map<std::string, broker::OrderResult>> Orders;
  std::int64_t OrderSeq = 0;
};

// The member names must stay equal to the ones Encode writes as literals, or a saved member would
// be read back as missing.
constexpr auto JsonFields(json::Tag<paperFile>) {
  using F = paperFile;
  return std::make_tuple(json::Field("version", &F::Version), json::Field("balance", &F::Balance),
                         json::Field("positions", &F::Positions), json::Field("orders", &F::Orders),
                         json::Field("order_seq", &F::OrderSeq));
}

// Only the version, read first: a newer file must be recognised as newer even when its other
// fields no longer decode into this build's records.
struct paperVersion {
  // Stays 0 when the file has no version, which passes the check for newer files.
  std::int64_t Version = 0;
};

constexpr auto JsonFields(json::Tag<paperVersion>) {
  return std::make_tuple(json::Field("version", &paperVersion::Version));
}

broker::AccountBalance freshBalance() {
  broker::AccountBalance b;
  b.Currency = "USD";
  b.TotalBalance = kPaperStartBalance;
  b.AvailableBalance = kPaperStartBalance;
  b.MarginAvailable = kPaperStartBalance;
  b.SyncedAt = timeutil::Now();
  return b;
}

bool isPositionSide(std::string_view side) {
  return side == broker::kLong || side == broker::kShort;
}

}  // namespace

PaperSnapshot NewPaperSnapshot() {
  PaperSnapshot s;
  s.Version = kPaperStateVersion;
  s.Balance = freshBalance();
  return s;
}

base::Result<std::string> EncodePaperSnapshot(const PaperSnapshot& snap) {
  PaperFileEncoder encoder;
  base::Result<std::string_view> bytes = encoder.Encode(snap);
  if (!bytes) return base::Unexpected(bytes.error());
  // Copied because the view points into the buffer of the local encoder, which ends with this
  // function.
  return std::string(*bytes);
}

// The document is the snapshot's field table marshalled and indented by two spaces, written
// here member by member so that the orders can stay from one write to the next; the members,
// their order and the layout follow JsonFields(Tag<PaperSnapshot>), which the byte tests
// compare against.
base::Result<std::string_view> PaperFileEncoder::Encode(const PaperSnapshot& snap) {
  auto failed = [](const base::Error& e) {
    return base::Unexpected(base::Errorf("marshal paper state: %w", e));
  };
  head_.clear();
  head_.append("{\n  \"version\": ").append(std::to_string(snap.Version));
  base::Result<std::string> balance = json::MarshalIndent(snap.Balance, "  ", "  ");
  if (!balance) return failed(balance.error());
  head_.append(",\n  \"balance\": ").append(*balance);
  base::Result<std::string> positions = json::MarshalIndent(snap.Positions, "  ", "  ");
  if (!positions) return failed(positions.error());
  head_.append(",\n  \"positions\": ").append(*positions);
  head_.append(",\n  \"orders\": {");

  // After Forget the block still contains the old text. If the forgotten order was the last one,
  // appending would take its new record for an added order and write that id twice, so a stale
  // block goes straight to resync.
  if (!stale_) {
    base::Result<bool> appended = appendNewOrders(snap.Orders);
    if (!appended) return failed(appended.error());
    stale_ = !*appended;
  }
  if (stale_) {
    if (base::Result<void> r = resync(snap.Orders); !r) return failed(r.error());
  }

  // The head grows with the balance and positions, and must fit in front of the block. A head of
  // 2000 bytes gives room = 2000 + 1000 + 1024 = 4024, so it starts at 2024 and later heads of up
  // to 4024 bytes need no move. The first call always comes through here, as blockBegin_ is then
  // 0.
  if (head_.size() > blockBegin_) {
    // Move the block to make room for a longer head, with some to spare for the next ones.
    const std::size_t room = head_.size() + head_.size() / 2 + 1024;
    std::string moved;
    moved.reserve(room + (blockEnd_ - blockBegin_) + 64);
    moved.resize(room);
    moved.append(buf_, blockBegin_, blockEnd_ - blockBegin_);
    buf_ = std::move(moved);
    blockEnd_ = buf_.size();
    blockBegin_ = room;
  }
  const std::size_t start = blockBegin_ - head_.size();
  // Replaces exactly as many bytes as it writes, so the block behind it keeps its offsets.
  buf_.replace(start, head_.size(), head_);
  // Cuts off the tail of the previous write, which would otherwise stay between the block and the
  // new tail.
  buf_.resize(blockEnd_);
  // Without orders the brace closes on the same line, giving {} as the marshalled form has it.
  if (!texts_.empty()) buf_.append("\n  ");
  buf_.append("},\n  \"order_seq\": ").append(std::to_string(snap.OrderSeq)).append("\n}");
  return std::string_view(buf_).substr(start);
}

base::Result<std::string> PaperFileEncoder::orderText(const std::string& id,
                                                      const broker::OrderResult& order) {
  base::Result<std::string> indented = json::MarshalIndent(order, "    ", "  ");
  if (!indented) return indented;
  std::string text = json::Quote(id);
  text.append(": ").append(*indented);
  return text;
}

base::Result<bool> PaperFileEncoder::appendNewOrders(const Orders& orders) {
  // Fewer orders than kept texts means some are gone, which only resync can sort out.
  if (orders.size() < texts_.size()) return false;
  std::size_t added = orders.size() - texts_.size();
  if (added == 0) return true;
  // With removals announced, the orders are the kept ones plus `added` new ones; when the
  // first of the last `added` sorts after every kept one, those are the new ones.
  auto it = std::prev(orders.end(), static_cast<std::ptrdiff_t>(added));
  // With "a" and "c" kept and "b" added, the last one order is "c", which does not sort after "c";
  // the result is false and resync puts "b" in its place.
  if (!texts_.empty() && !(it->first > texts_.rbegin()->first)) return false;
  for (; it != orders.end(); ++it) {
    base::Result<std::string> text = orderText(it->first, it->second);
    // Orders handled before a failure are in both texts_ and the block, so a later call carries on
    // after them.
    if (!text) return base::Unexpected(text.error());
    // Must come before the next line, which moves the text away.
    appendToBlock(*text);
    texts_.emplace_hint(texts_.end(), it->first, std::move(*text));
  }
  return true;
}

base::Result<void> PaperFileEncoder::resync(const Orders& orders) {
  // Both maps are in key order: walk them together, dropping the texts of orders that are
  // gone and encoding the orders that have none.
  auto kept = texts_.begin();
  for (const auto& [id, order] : orders) {
    while (kept != texts_.end() && kept->first < id) kept = texts_.erase(kept);
    // Here kept stands at the first text whose id is not below this one. With texts "a", "c" and
    // orders "a", "b", the text of "b" is inserted before "c", and "c" is erased after the loop.
    if (kept == texts_.end() || kept->first != id) {
      base::Result<std::string> text = orderText(id, order);
      if (!text) return base::Unexpected(text.error());
      kept = texts_.emplace_hint(kept, id, std::move(*text));
    }
    ++kept;
  }
  texts_.erase(kept, texts_.end());
  buf_.resize(blockBegin_);
  blockEnd_ = blockBegin_;
  for (const auto& [id, text] : texts_) appendToBlock(text);
  stale_ = false;
  return {};
}

void PaperFileEncoder::appendToBlock(const std::string& text) {
  buf_.resize(blockEnd_);
  buf_.append(blockEnd_ == blockBegin_ ? "\n    " : ",\n    ").append(text);
  blockEnd_ = buf_.size();
}

void PaperFileEncoder::Forget(const std::string& order_id) {
  // An id that was never encoded changes nothing, so the cheap append path stays open.
  if (texts_.erase(order_id) > 0) stale_ = true;
}

base::Result<PaperSnapshot> DecodePaperSnapshot(std::string_view path, std::string_view bytes) {
  paperVersion version;
  if (base::Result<void> r = json::UnmarshalInto(bytes, version); !r) {
    return base::Unexpected(base::Errorf("parse paper state %s: %w", path, r.error()));
  }
  if (version.Version > kPaperStateVersion) {
    return base::Unexpected(
        base::Errorf("paper state %s is version %d, this build understands %d: %w", path,
                     version.Version, kPaperStateVersion, ErrPaperStateFromNewerVersion));
  }
  paperFile file;
  if (base::Result<void> r = json::UnmarshalInto(bytes, file); !r) {
    return base::Unexpected(base::Errorf("parse paper state %s: %w", path, r.error()));
  }
  PaperSnapshot snap;
  // Set whatever the file said, since the positions below get the current key form.
  snap.Version = kPaperStateVersion;
  snap.Balance = file.Balance ? *file.Balance : freshBalance();
  if (file.Orders) snap.Orders = std::move(*file.Orders);
  snap.OrderSeq = file.OrderSeq;
  if (file.Positions) {
    base::Result<std::map<std::string, broker::Position>> positions =
        NormalizePaperPositions(*file.Positions);
    if (!positions) {
      return base::Unexpected(base::Errorf("parse paper state %s: %w", path, positions.error()));
    }
    snap.Positions = std::move(*positions);
  }
  return snap;
}

base::Result<std::map<std::string, broker::Position>> NormalizePaperPositions(
    const std::map<std::string, std::optional<broker::Position>>& stored) {
  std::map<std::string, broker::Position> out;
  for (const auto& [key, entry] : stored) {
    if (!entry) return base::Unexpected(base::Errorf("position entry %q is null", key));
    broker::Position p = *entry;
    std::optional<broker::PositionKey> keyed = broker::ParsePositionKey(key);
    if (p.Symbol.empty()) p.Symbol = keyed ? keyed->Symbol : key;
    // A usable side in the record wins over the one in the key: a key "BTCUSDT|long" holding side
    // "short" becomes "BTCUSDT|short". The key's side only fills a gap.
    if (!isPositionSide(p.Side)) {
      if (!keyed) {
        return base::Unexpected(base::Errorf("position entry %q has no usable side", key));
      }
      p.Side = keyed->Side;
    }
    std::string normalized = broker::NewPositionKey(p.Symbol, p.Side).String();
    // An old key "BTCUSDT" with side "long" and a key "BTCUSDT|long" both end up as the latter.
    // The whole load fails rather than one position silently replacing the other.
    if (out.contains(normalized)) {
      return base::Unexpected(base::Errorf("position entries collide on %q", normalized));
    }
    out.emplace(std::move(normalized), std::move(p));
  }
  return out;
}

std::string SafeFileSegment(std::string_view connection_id) {
  if (connection_id.empty()) return "default";
  std::string out;
  out.reserve(connection_id.size());
  while (!connection_id.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(connection_id);
    connection_id.remove_prefix(d.width);
    char32_t r = d.rune;
    bool keep = (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') ||
                r == '-' || r == '_';
    // Works by character, not byte, so a two-byte letter gives one "_". The narrowing cast loses
    // nothing, as kept characters are all ASCII.
    out.push_back(keep ? static_cast<char>(r) : '_');
  }
  return out;
}

namespace {
constexpr std::string_view kPaperFilePrefix = "zelvor-desktop-paper-";
constexpr std::string_view kPaperFileSuffix = ".json";
}  // namespace

std::string PaperAccountPath(std::string_view dir, std::string_view connection_id) {
  return base::JoinPath(dir, std::string(kPaperFilePrefix) + SafeFileSegment(connection_id) +
                                 std::string(kPaperFileSuffix));
}

bool IsPaperAccountFileName(std::string_view name) {
  // The strict comparison demands at least one character between prefix and suffix: they take 21
  // and 5, so the shortest match has 27. PaperAccountPath meets this even for an empty id, which
  // becomes "default".
  return name.size() > kPaperFilePrefix.size() + kPaperFileSuffix.size() &&
         name.starts_with(kPaperFilePrefix) && name.ends_with(kPaperFileSuffix);
}

}  // namespace zelvor::store
