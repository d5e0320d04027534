/*
 * Answers price reads from a live ticker, keeping the answers for the selected cassette, or from a
 * JSON file taped earlier. serverLadderTicker looks up the process tape on every read and hands it
 * the call with the real ticker; with no tape published it asks that ticker directly. swap is the
 * phase boundary: it writes what record reads collected, clears the per-phase state and loads the
 * next file for replay. A cassette therefore has to be selected before the reads that belong to it
 * begin.
 */
#include "vcr/venuevcr/ladder_tape.h"

#include <atomic>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "vcr/cassette.h"
#include "vcr/venuews/venuews.h"

namespace zelvor::vcr::venuevcr {
namespace {

constexpr std::string_view kReplayed = "venue VCR: server_ladder price replayed";
constexpr std::string_view kSource = "venue VCR: price source server_ladder";
constexpr std::string_view kTaped = "venue VCR: server_ladder price taped";

// A reader takes its own reference, so the tape it is using stays alive for the whole call even if
// another one is published meanwhile.
std::atomic<std::shared_ptr<ladderPriceTape>> gTape;

}  // namespace

ladderPriceTape::ladderPriceTape(std::string mode, std::string dir)
    : mode_(std::move(mode)), dir_(std::move(dir)) {}

std::string ladderPriceTape::path(std::string_view cassette) const {
  return venuews::SidecarPath(dir_, cassette, ".server-ladder.json");
}

std::string ladderPriceTape::selected() {
  std::lock_guard lock(mu_);
  return cassette_;
}

base::Result<double> ladderPriceTape::read(const base::Context& ctx, const std::string& symbol,
                                           exec::TickerProvider& inner) {
  if (mode_ == "replay") return readReplay(symbol);
  return readRecord(ctx, symbol, inner);
}

base::Result<double> ladderPriceTape::readReplay(const std::string& symbol) {
  std::unique_lock lock(mu_);
  const std::string cassette = cassette_;
  if (auto it = served_.find(symbol); it != served_.end() && !it->second.empty()) {
    // The cursor counts on past the end and n is cut back, so the last read repeats: with two
    // reads taped, four calls give 0, 1, 1, 1. The subtraction needs a non-empty list, which the
    // condition above has checked.
    std::size_t n = cursor_[symbol]++;
    if (n >= it->second.size()) n = it->second.size() - 1;
    const ladderPriceRead r = it->second[n];
    // Only a successful price becomes the fallback for later phases; a taped error leaves the
    // earlier price standing.
    if (r.error.empty()) lastServed_[symbol] = r.price;
    lock.unlock();
    if (!r.error.empty()) {
      base::Logf("%s for %s: error replayed (%s): %s", kReplayed, symbol, cassette, r.error);
      return base::Unexpected(base::NewError(r.error));
    }
    base::Logf("%s for %s = %g (%s)", kReplayed, symbol, r.price, cassette);
    return r.price;
  }
  // Reached when this phase has no read for the symbol. The fallback needs a selected cassette
  // and, unlike the failure below, does not raise untaped_.
  if (auto it = lastServed_.find(symbol); it != lastServed_.end() && !cassette.empty()) {
    const double price = it->second;
    lock.unlock();
    base::Logf(
        "%s for %s = %g (%s: no read of its own on this phase's tape, served from an earlier "
        "phase)",
        kReplayed, symbol, price, selected());
    return price;
  }
  ++untaped_;
  lock.unlock();
  base::Logf("%s for %s: NOT on the tape of %q (a replay cannot reproduce it)", kSource, symbol,
             cassette);
  return base::Unexpected(base::Errorf(
      "venue replay: no server-ladder price for %s on the tape of %q", symbol, cassette));
}

base::Result<double> ladderPriceTape::readRecord(const base::Context& ctx,
                                                 const std::string& symbol,
                                                 exec::TickerProvider& inner) {
  std::string cassette;
  {
    // The name and the in-flight count are taken in one step. From then on swap waits for this
    // read, so the name still is the selected cassette when the answer is stored.
    std::lock_guard lock(mu_);
    cassette = cassette_;
    ++inflight_;
  }
  base::Result<double> price = inner.GetTicker(ctx, symbol);
  std::unique_lock lock(mu_);
  // The woken swap cannot go on until this lock is released, and by then the outcome of the read
  // has been stored below.
  if (--inflight_ == 0) cond_.notify_all();
  if (!price) {
    // A failure is taped too, so that replay returns the same error text; without a cassette it is
    // dropped and not counted.
    if (!cassette.empty()) {
      reads_.push_back(
          ladderPriceRead{.symbol = symbol, .price = 0, .error = price.error().Text()});
    }
    return price;
  }
  if (!cassette.empty()) {
    reads_.push_back(ladderPriceRead{.symbol = symbol, .price = *price});
  } else {
    ++untaped_;
  }
  lock.unlock();
  if (!cassette.empty()) {
    base::Logf("%s for %s = %g (%s)", kTaped, symbol, *price, cassette);
  } else {
    base::Logf("%s for %s = %g (no venue cassette selected: NOT on any tape)", kSource, symbol,
               *price);
  }
  return price;
}

std::pair<std::int64_t, base::Error> ladderPriceTape::swap(std::string_view next) {
  std::unique_lock lock(mu_);
  cond_.wait(lock, [this] { return inflight_ == 0; });
  const std::int64_t untaped = untaped_;
  base::Error err;
  if (mode_ == "record" && !cassette_.empty() && !reads_.empty()) err = writeLocked();
  if (!next.empty()) {
    // A name that TapePathFor refuses is replaced by the empty one, so the new phase starts with
    // no cassette.
    if (auto p = TapePathFor(dir_, next); !p) {
      err = base::Errorf("server-ladder tape %w", p.error());
      next = {};
    }
  }
  cassette_ = std::string(next);
  // lastServed_ is not cleared with the rest, because readReplay falls back on it across phases.
  reads_.clear();
  served_.clear();
  cursor_.clear();
  untaped_ = 0;
  if (mode_ == "replay" && !cassette_.empty()) {
    const std::string file = path(cassette_);
    auto data = base::ReadFile(file);
    if (!data) {
      // A missing file is no failure: the phase just has no reads of its own. Other read errors
      // and parse errors are returned, with the cassette still selected.
      if (!base::Is(data.error(), base::ErrNotExist)) {
        err = base::Errorf("server-ladder tape %s: %w", file, data.error());
      }
    } else {
      ladderPriceFile f;
      if (auto r = base::json::UnmarshalInto(*data, f); !r) {
        err = base::Errorf("server-ladder tape %s: %w", file, r.error());
      } else {
        for (ladderPriceRead& r : f.reads) served_[r.symbol].push_back(std::move(r));
      }
    }
  }
  return {untaped, err};
}

// swap calls this once no read is in flight, so reads_ is complete. New reads wait on mu_ while
// the file is written.
base::Error ladderPriceTape::writeLocked() {
  const std::string file = path(cassette_);
  if (auto r = base::MkdirAll(base::DirName(file), kTapeDirMode); !r) {
    return base::Errorf("server-ladder tape: mkdir for %s: %w", file, r.error());
  }
  ladderPriceFile f{.version = 1, .cassette = cassette_, .reads = reads_};
  auto encoded = base::json::MarshalIndent(f, "", "  ");
  if (!encoded) return base::Errorf("server-ladder tape: encode %s: %w", file, encoded.error());
  if (auto r = base::WriteFileAtomic(file, *encoded + "\n", kTapeFileMode); !r) {
    return base::Errorf("server-ladder tape: write %s: %w", file, r.error());
  }
  return {};
}

std::shared_ptr<ladderPriceTape> newLadderPriceTape(std::string mode, std::string dir) {
  return std::make_shared<ladderPriceTape>(std::move(mode), std::move(dir));
}

std::shared_ptr<ladderPriceTape> ladderTape() { return gTape.load(); }

void publishLadderTape(std::shared_ptr<ladderPriceTape> tape) { gTape.store(std::move(tape)); }

std::pair<std::int64_t, base::Error> swapLadderTape(std::string_view next) {
  std::shared_ptr<ladderPriceTape> tape = ladderTape();
  if (tape == nullptr) return {0, {}};
  return tape->swap(next);
}

base::Result<double> serverLadderTicker::GetTicker(const base::Context& ctx,
                                                   const std::string& symbol) {
  if (std::shared_ptr<ladderPriceTape> tape = ladderTape()) return tape->read(ctx, symbol, *inner_);
  base::Result<double> price = inner_->GetTicker(ctx, symbol);
  if (price) {
    base::Logf("%s for %s = %g (NOT on any venue tape; a replay cannot reproduce it)", kSource,
               symbol, *price);
  }
  return price;
}

}  // namespace zelvor::vcr::venuevcr
