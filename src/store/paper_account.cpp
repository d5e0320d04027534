#include "store/paper_account.h"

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
  std::optional<std::map<std::string, std::optional<broker::Position>>> Positions;
  std::optional<std::map<std::string, broker::OrderResult>> Orders;
  std::int64_t OrderSeq = 0;
};

constexpr auto JsonFields(json::Tag<paperFile>) {
  using F = paperFile;
  return std::make_tuple(json::Field("version", &F::Version), json::Field("balance", &F::Balance),
                         json::Field("positions", &F::Positions), json::Field("orders", &F::Orders),
                         json::Field("order_seq", &F::OrderSeq));
}

// Only the version, read first: a newer file must be recognised as newer even when its other
// fields no longer decode into this build's records.
struct paperVersion {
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
  return std::string(*bytes);
}

// The document is the snapshot's field table marshalled and indented by two spaces, written
// here member by member so that the orders can be copied from earlier writes; the members,
// their order and the layout follow JsonFields(Tag<PaperSnapshot>), which the byte tests
// compare against.
base::Result<std::string_view> PaperFileEncoder::Encode(const PaperSnapshot& snap) {
  auto failed = [](const base::Error& e) {
    return base::Unexpected(base::Errorf("marshal paper state: %w", e));
  };
  std::string& out = bytes_;
  out.clear();
  out.append("{\n  \"version\": ").append(std::to_string(snap.Version));
  base::Result<std::string> balance = json::MarshalIndent(snap.Balance, "  ", "  ");
  if (!balance) return failed(balance.error());
  out.append(",\n  \"balance\": ").append(*balance);
  base::Result<std::string> positions = json::MarshalIndent(snap.Positions, "  ", "  ");
  if (!positions) return failed(positions.error());
  out.append(",\n  \"positions\": ").append(*positions);

  out.append(",\n  \"orders\": {");
  // Both maps are in key order: walk them together, dropping kept texts of orders that are
  // gone and encoding the orders that have none.
  auto kept = orders_.begin();
  bool first = true;
  for (const auto& [id, order] : snap.Orders) {
    while (kept != orders_.end() && kept->first < id) kept = orders_.erase(kept);
    if (kept == orders_.end() || kept->first != id) {
      base::Result<std::string> text = json::MarshalIndent(order, "    ", "  ");
      if (!text) return failed(text.error());
      std::string member = json::Quote(id);
      member.append(": ").append(*text);
      kept = orders_.emplace_hint(kept, id, std::move(member));
    }
    out.append(first ? "\n    " : ",\n    ").append(kept->second);
    first = false;
    ++kept;
  }
  orders_.erase(kept, orders_.end());
  if (!first) out.append("\n  ");
  out.append("},\n  \"order_seq\": ").append(std::to_string(snap.OrderSeq)).append("\n}");
  return std::string_view(out);
}

void PaperFileEncoder::Forget(const std::string& order_id) { orders_.erase(order_id); }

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
    if (!isPositionSide(p.Side)) {
      if (!keyed) {
        return base::Unexpected(base::Errorf("position entry %q has no usable side", key));
      }
      p.Side = keyed->Side;
    }
    std::string normalized = broker::NewPositionKey(p.Symbol, p.Side).String();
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
    out.push_back(keep ? static_cast<char>(r) : '_');
  }
  return out;
}

std::string PaperAccountPath(std::string_view dir, std::string_view connection_id) {
  return base::JoinPath(dir, "zelvor-desktop-paper-" + SafeFileSegment(connection_id) + ".json");
}

}  // namespace zelvor::store
