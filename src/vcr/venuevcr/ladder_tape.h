// The server price tape: the cloud service's price reads (the "server ladder", the price source
// of venues without a public order-book reader) recorded per cassette into a JSON file beside
// the venue cassette, and answered from that file in replay, so that a replayed scenario sees
// the prices the recorded one saw and never asks the cloud service.
//
// One tape exists per process while a recording mode is set; the recording control creates and
// publishes it at start-up and moves it from cassette to cassette with swapLadderTape. The
// price source serverLadderTicker sits in front of the cloud ticker and reads through the tape.
// In record mode a phase's reads are written when the phase ends, only when a cassette was
// selected and a read was taken; in replay mode the file is read when the phase begins, each
// symbol's reads are served in order (the last one repeating), and a symbol without reads on
// this phase's tape falls back to the last price served for it in any earlier phase.
//
// Thread-safety: one lock guards every field of the tape that changes. A record-mode cloud read
// runs outside it, counted in flight; a swap waits (without limit) until no read is out, so a
// phase's file holds exactly the reads that began in that phase. Log lines are written after
// the lock is released. The process-wide reference is published atomically.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "exec/executor.h"

namespace zelvor::vcr::venuevcr {

// One price read of a phase.
struct ladderPriceRead {
  std::string symbol;  // as the caller gave it
  double price = 0;    // 0 for a failed read
  std::string error;   // the failure text of a failed read

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("symbol", &ladderPriceRead::symbol),
                      base::json::Field("price", &ladderPriceRead::price),
                      base::json::Field("error", &ladderPriceRead::error, base::json::kOmitEmpty));
};

// The tape file of one cassette.
struct ladderPriceFile {
  int version = 1;  // not looked at when read
  std::string cassette;
  std::vector<ladderPriceRead> reads;  // in the order they completed

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("version", &ladderPriceFile::version),
                      base::json::Field("cassette", &ladderPriceFile::cassette),
                      base::json::Field("reads", &ladderPriceFile::reads));
};

class ladderPriceTape {
 public:
  // A tape with no cassette selected; mode "record" or "replay", dir the recording folder
  // (empty: the default cassette folder).
  ladderPriceTape(std::string mode, std::string dir);

  // One price read: record asks inner and tapes the answer; replay answers from the tape and
  // never asks inner.
  base::Result<double> read(const base::Context& ctx, const std::string& symbol,
                            exec::TickerProvider& inner);

  // Ends the phase (writing a record phase that has reads) and starts the next cassette's
  // (reading its file in replay; an empty name selects none). Returns the ending phase's
  // untaped count, with a write or read failure; the next cassette is selected either way.
  std::pair<std::int64_t, base::Error> swap(std::string_view next);

  // The selected cassette, "" for none.
  std::string selected();

  // The tape file of a cassette: SidecarPath(dir, cassette, ".server-ladder.json").
  std::string path(std::string_view cassette) const;

 private:
  base::Error writeLocked();  // mu_ held
  base::Result<double> readReplay(const std::string& symbol);
  base::Result<double> readRecord(const base::Context& ctx, const std::string& symbol,
                                  exec::TickerProvider& inner);

  const std::string mode_;
  const std::string dir_;
  std::mutex mu_;                 // guards everything below
  std::condition_variable cond_;  // signalled when inflight_ drops to 0
  std::int64_t inflight_ = 0;
  std::string cassette_;
  std::vector<ladderPriceRead> reads_;
  std::map<std::string, std::vector<ladderPriceRead>> served_;
  std::map<std::string, std::size_t> cursor_;
  std::int64_t untaped_ = 0;
  std::map<std::string, double> lastServed_;  // outlives phases
};

std::shared_ptr<ladderPriceTape> newLadderPriceTape(std::string mode, std::string dir);

// The process tape (null while no recording mode is set), published once by the recording
// control before any price source reads it.
std::shared_ptr<ladderPriceTape> ladderTape();
void publishLadderTape(std::shared_ptr<ladderPriceTape> tape);

// swap on the process tape; without one, 0 and no failure.
std::pair<std::int64_t, base::Error> swapLadderTape(std::string_view next);

// The cloud ticker seen through the process tape. Start-up installs it in front of the cloud
// ticker when venueVCRActive() is set as the price source is built.
class serverLadderTicker final : public exec::TickerProvider {
 public:
  explicit serverLadderTicker(std::shared_ptr<exec::TickerProvider> inner)
      : inner_(std::move(inner)) {}
  base::Result<double> GetTicker(const base::Context& ctx, const std::string& symbol) override;

 private:
  std::shared_ptr<exec::TickerProvider> inner_;
};

}  // namespace zelvor::vcr::venuevcr
