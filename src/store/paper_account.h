// The paper account: the record behind the paper venue (balance, positions by position key,
// every order filled, the order counter), its JSON file and the loading of older files.
//
// The file is the record itself as JSON indented by two spaces, "version" 2. Files of version
// 0 or 1 (or without "version") may key positions by the bare symbol; they are read, their
// keys rebuilt as symbol "|" side, and written back as version 2 at the next write. A file of
// a later version is refused (ErrPaperStateFromNewerVersion), never read as if it were ours.
//
// Thread-safety: plain values and pure functions, and an encoder that keeps state between writes;
// the connector that owns an account guards both with the account's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "broker/types.h"

namespace zelvor::store {

// The account format this build writes, and the newest it reads.
inline constexpr std::int64_t kPaperStateVersion = 2;
// The balance of a fresh paper account, in USD. It never changes: fills and closes move
// positions and their unrealised PnL only.
inline constexpr double kPaperStartBalance = 100000;

inline const base::Error ErrPaperStateFromNewerVersion =
    base::NewError("paper state written by a newer desktop version");

// Where mark prices come from: the price of a symbol, or a failure. Called with no lock held;
// it may be a network read.
using MarkSourceFunc =
    std::function<base::Result<double>(const base::Context& ctx, const std::string& symbol)>;

struct PaperSnapshot {
  std::int64_t Version = kPaperStateVersion;
  broker::AccountBalance Balance;
  std::map<std::string, broker::Position> Positions;  // PositionKey text -> position
  std::map<std::string, broker::OrderResult> Orders;  // order id -> order, never pruned
  std::int64_t OrderSeq = 0;                          // the last order number used
};

constexpr auto JsonFields(base::json::Tag<PaperSnapshot>) {
  namespace json = base::json;
  using S = PaperSnapshot;
  return std::make_tuple(json::Field("version", &S::Version), json::Field("balance", &S::Balance),
                         json::Field("positions", &S::Positions), json::Field("orders", &S::Orders),
                         json::Field("order_seq", &S::OrderSeq));
}

// A fresh account: version 2, USD 100000 total, available and margin available, synced now;
// no positions, no orders, counter 0.
PaperSnapshot NewPaperSnapshot();

// The file bytes of an account (two-space indentation). Fails with "marshal paper state: %w".
base::Result<std::string> EncodePaperSnapshot(const PaperSnapshot& snap);

// Encodes the file bytes of one account again and again without encoding its history again.
// The account keeps every order it ever filled and an order never changes once filled, so the
// encoder keeps the "orders" member of the file, order texts joined, in its buffer from one
// write to the next: a write encodes the balance, the positions and the orders added since the
// last write (new order ids sort after the old ones), and copies nothing else but the bytes it
// hands to the file write. The encoding work per write thus stays flat; the file itself still
// holds every order, so the write of the whole file grows with the account's history. An order
// added anywhere else, a removed or replaced one, or a count that does not match rebuilds the
// member from the kept order texts. The bytes are always EncodePaperSnapshot's.
//
// Not thread-safe: the owner of the account guards it with the account's lock.
class PaperFileEncoder {
 public:
  // The file bytes of snap, valid until the next call. Fails as EncodePaperSnapshot does.
  base::Result<std::string_view> Encode(const PaperSnapshot& snap);
  // Drops the kept text of an order whose record is about to be replaced or removed, so that
  // the next Encode writes the record as it then is. Every change to an order already written
  // must be announced here; orders that are only added need not be.
  void Forget(const std::string& order_id);

 private:
  using Orders = std::map<std::string, broker::OrderResult>;
  // The member text of one order: the quoted id, ": " and the order indented two levels deep.
  static base::Result<std::string> orderText(const std::string& id,
                                             const broker::OrderResult& order);
  // Keeps the texts of the orders added after the last kept one; false when the added orders
  // are not all there.
  base::Result<bool> appendNewOrders(const Orders& orders);
  // Brings the kept texts in step with the orders by walking both, and rebuilds the block.
  base::Result<void> resync(const Orders& orders);
  void appendToBlock(const std::string& text);

  // order id -> its member text.
  std::map<std::string, std::string, std::less<>> texts_;
  // True when the block no longer matches texts_.
  bool stale_ = false;
  // buf_ holds room for the head of the file, then from blockBegin_ to blockEnd_ the orders
  // block (each order text after "\n    " or ",\n    "), then the tail. A write puts the head
  // right before the block and the tail right after it, so the block never moves.
  std::string buf_;
  std::size_t blockBegin_ = 0;
  std::size_t blockEnd_ = 0;
  std::string head_;
};

// Reads an account file's bytes; path names it in the failures: "parse paper state %s: %w"
// (an empty file included) and "paper state %s is version %d, this build understands %d: %w"
// (ErrPaperStateFromNewerVersion). A missing balance becomes a fresh one, missing orders none;
// positions are normalised (NormalizePaperPositions). The result is version 2.
base::Result<PaperSnapshot> DecodePaperSnapshot(std::string_view path, std::string_view bytes);

// Rebuilds the keys of stored positions as symbol "|" side. A position without a symbol takes
// the key's symbol part (or the whole key when it is not a position key); one without a side
// "long" or "short" takes the key's side. Failures: "position entry %q is null", "position
// entry %q has no usable side", "position entries collide on %q".
base::Result<std::map<std::string, broker::Position>> NormalizePaperPositions(
    const std::map<std::string, std::optional<broker::Position>>& stored);

// The file name part made of a connection id: "default" for the empty id, otherwise the id
// with every character but A-Z, a-z, 0-9, "-" and "_" replaced by one "_".
std::string SafeFileSegment(std::string_view connection_id);

// The account file of a connection in the paper folder:
// "zelvor-desktop-paper-" + SafeFileSegment(id) + ".json".
std::string PaperAccountPath(std::string_view dir, std::string_view connection_id);

// Whether a file name in the paper folder has the form of an account file's
// ("zelvor-desktop-paper-*.json").
bool IsPaperAccountFileName(std::string_view name);

}  // namespace zelvor::store
