// "/test/vcr-venue/select-cassette": starts a new record-and-replay phase. Every tape of the
// ending phase is retired (a recording is written then) and the named cassette's tapes are
// selected, in a fixed order: venue cassette, push channel, server prices, market data and,
// when named, the AI tape. The answer holds the reports of what was retired, so a test driver
// can see at once whether a replayed scenario ran as recorded.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "controlapi/local_api.h"
#include "vcr/venuevcr/ladder_tape.h"
#include "vcr/venuevcr/recording.h"
#include "vcr/venuews/venuews.h"
#include "zelvor/client.h"

namespace zelvor::controlapi {
namespace {

namespace json = base::json;
namespace venuevcr = vcr::venuevcr;

// The cloud client's market-data reads as the recording control swaps them.
class clientMarketTransport final : public venuevcr::marketTransportSetter {
 public:
  explicit clientMarketTransport(std::shared_ptr<zelvor::Client> client)
      : client_(std::move(client)) {}
  std::function<std::int64_t(base::Duration)> SwapMarketTransport(
      std::shared_ptr<net::Transport> transport) override {
    return client_->SwapMarketTransport(std::move(transport));
  }

 private:
  const std::shared_ptr<zelvor::Client> client_;
};

struct selectRequest {
  std::string cassette;
  std::optional<std::string> llmCassette;  // absent or null: the AI tape is left alone
};

// The body {"cassette": "<name>", "llm_cassette": "<name>"}; nullopt when it is not that.
std::optional<selectRequest> parseSelect(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc || !doc->IsObject()) return std::nullopt;
  const json::Value* cassette = doc->Get("cassette");
  if (cassette == nullptr || !cassette->IsString()) return std::nullopt;
  selectRequest req{.cassette = std::string(*cassette->StringView())};
  if (const json::Value* llm = doc->Get("llm_cassette"); llm != nullptr && !llm->IsNull()) {
    if (!llm->IsString()) return std::nullopt;
    req.llmCassette = std::string(*llm->StringView());
  }
  return req;
}

json::Value valueOf(const auto& record) {
  auto v = json::ToValue(record);
  return v ? *v : json::Value::Object();
}

}  // namespace

net::Response localAPI::handleVenueVCRSelect(const net::HandlerContext&, const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  std::optional<selectRequest> sel = parseSelect(req.body);
  if (!sel) {
    json::Value doc = json::Value::Object();
    doc.Set("error", R"(body must be {"cassette":"<name>"} ("" clears))");
    net::Response r = writeJSON(doc);
    r.status = 400;
    return r;
  }
  const std::string& mode = venueVCR.mode;
  const std::string& dir = venueVCR.dir;
  const std::string& cassette = sel->cassette;

  // Each step runs only after every earlier one succeeded; a step that did not run reports
  // zeros.
  vcr::VenueCassetteReport retired;
  vcr::venuews::Report retiredWS;
  std::int64_t ladderUntaped = 0;
  venuevcr::marketTapeReport market;
  venuevcr::LLMTapeReport llm;
  base::Error err;
  std::tie(retired, err) = venuevcr::SelectOptional(mode, dir, cassette);
  if (!err) std::tie(retiredWS, err) = vcr::venuews::Select(mode, dir, cassette);
  if (!err) std::tie(ladderUntaped, err) = venuevcr::swapLadderTape(cassette);
  if (!err) {
    std::shared_ptr<venuevcr::marketTransportSetter> setter;
    if (deps_.client != nullptr) setter = std::make_shared<clientMarketTransport>(deps_.client);
    std::tie(market, err) =
        venuevcr::swapMarketTape(setter, mode, dir, venuevcr::marketCassette(cassette));
  }
  if (!err && sel->llmCassette) {
    std::tie(llm, err) = venuevcr::swapLLMTape(mode, dir, *sel->llmCassette);
  }

  if (err) {
    // Whatever the failed step left, no tape keeps the cassette the request could not
    // complete. The venue cassette selection already stands (an empty one in replay).
    if (auto [r, e] = venuevcr::swapMarketTape(nullptr, "", "", ""); e) {
      base::Logf("venue VCR: retire market tape after a failed select: %v", e);
    }
    if (sel->llmCassette) {
      if (auto [r, e] = venuevcr::swapLLMTape("", "", ""); e) {
        base::Logf("venue VCR: retire LLM tape after a failed select: %v", e);
      }
    }
    // In replay the push channel then meets an empty tape rather than the venue.
    if (auto [r, e] = vcr::venuews::Select(mode, dir, ""); e) {
      base::Logf("venue VCR: retire WS tape after a failed select: %v", e);
    }
    if (auto [n, e] = venuevcr::swapLadderTape(""); e) {
      base::Logf("venue VCR: retire server-ladder tape after a failed select: %v", e);
    }
    base::Logf("venue VCR: select %q: %v", cassette, err);
  } else {
    base::Logf(
        "venue VCR: %q retired (unconsumed_writes=%d unmatched=%d passthrough=%d), %q "
        "selected",
        retired.Cassette, retired.UnconsumedWrites, retired.Unmatched, retired.PassthroughCount,
        cassette);
  }

  // Keys in byte order.
  json::Value doc = json::Value::Object();
  doc.Set("cassette", cassette);
  if (err) doc.Set("error", err.Text());
  if (sel->llmCassette) {
    doc.Set("llm", valueOf(llm));
    doc.Set("llm_overconsumed", llm.Overconsumed);
    doc.Set("llm_passthrough", llm.Passthrough);
    doc.Set("llm_unconsumed", llm.Unconsumed);
    doc.Set("llm_unmatched", llm.Unmatched);
  }
  doc.Set("market", valueOf(market));
  doc.Set("market_untaped", market.untaped);
  doc.Set("mode", mode);
  doc.Set("passthrough_count", retired.PassthroughCount);
  doc.Set("retired", valueOf(retired));
  doc.Set("retired_ws", valueOf(retiredWS));
  doc.Set("server_ladder_untaped", ladderUntaped);
  if (!err) doc.Set("status", "ok");
  doc.Set("unconsumed_writes", retired.UnconsumedWrites);
  net::Response r = writeJSON(doc);
  if (err) r.status = 500;
  return r;
}

}  // namespace zelvor::controlapi
