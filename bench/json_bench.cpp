// Decoding and encoding a page of signal-like records, the shape of a typical cloud answer.
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace {

namespace base = zelvor::base;
namespace json = zelvor::base::json;

// makePage fills this struct with a positional brace list, so the order of these members matters:
// swapping two of the doubles would still compile and put the numbers under the wrong keys.
struct MarketSnapshot {
  double bid = 0;
  double ask = 0;
  double last = 0;
  double volume_24h = 0;
  std::optional<double> funding_rate;
  // The table comes after the members because a static member's initialiser can only name members
  // already declared above it.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("bid", &MarketSnapshot::bid), json::Field("ask", &MarketSnapshot::ask),
      json::Field("last", &MarketSnapshot::last),
      json::Field("volume_24h", &MarketSnapshot::volume_24h),
      json::Field("funding_rate", &MarketSnapshot::funding_rate, json::kOmitEmpty));
};

struct Signal {
  std::string id;
  std::string user_id;
  std::string strategy_id;
  std::string symbol;
  std::string action;
  std::string status;
  std::string venue;
  base::Time created_at;
  base::Time updated_at;
  double confidence = 0;
  std::optional<double> entry_price;
  std::optional<double> stop_loss;
  std::optional<double> take_profit;
  // Unlike the three optionals above, this one has no kOmitEmpty in the table and makePage leaves
  // it unset, so every record also takes the encoder through an empty optional that is not marked
  // for omission.
  std::optional<double> filled_price;
  std::int64_t sequence = 0;
  bool dry_run = false;
  std::string reason;
  std::vector<std::string> tags;
  MarketSnapshot market;
  std::map<std::string, std::string> meta;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &Signal::id), json::Field("user_id", &Signal::user_id),
      json::Field("strategy_id", &Signal::strategy_id), json::Field("symbol", &Signal::symbol),
      json::Field("action", &Signal::action), json::Field("status", &Signal::status),
      json::Field("venue", &Signal::venue), json::Field("created_at", &Signal::created_at),
      json::Field("updated_at", &Signal::updated_at),
      json::Field("confidence", &Signal::confidence),
      json::Field("entry_price", &Signal::entry_price, json::kOmitEmpty),
      json::Field("stop_loss", &Signal::stop_loss, json::kOmitEmpty),
      json::Field("take_profit", &Signal::take_profit, json::kOmitEmpty),
      json::Field("filled_price", &Signal::filled_price),
      json::Field("sequence", &Signal::sequence), json::Field("dry_run", &Signal::dry_run),
      json::Field("reason", &Signal::reason, json::kOmitEmpty),
      json::Field("tags", &Signal::tags, json::kOmitEmpty), json::Field("market", &Signal::market),
      json::Field("meta", &Signal::meta));
};

struct SignalPage {
  std::vector<Signal> signals;
  std::int64_t total = 0;
  std::string next_cursor;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("signals", &SignalPage::signals), json::Field("total", &SignalPage::total),
      json::Field("next_cursor", &SignalPage::next_cursor));
};

// Builds the same 25 records on each call, with no clock or random input, so the three benchmarks
// below work on equal data and runs can be compared.
SignalPage makePage() {
  SignalPage page;
  // The index also serves as the seconds of both times, so the count has to stay at 60 or below
  // for them to remain ordinary clock values.
  for (int i = 0; i < 25; ++i) {
    Signal s;
    s.id = "sig_01HZX4R8Q3" + std::to_string(100000 + i);
    s.user_id = "usr_7f3a9c2e4b";
    s.strategy_id = "strat_momentum_v2";
    s.symbol = i % 2 ? "BTCUSDT" : "ETHUSDT";
    // Multiples of 3 sell, the rest buy: 9 sells and 16 buys over indexes 0 to 24.
    s.action = i % 3 ? "buy" : "sell";
    s.status = "pending";
    s.venue = "binance";
    // This time has a fraction of a second while updated_at has none, so both forms are present in
    // each record.
    s.created_at = base::Time::Date(2024, 5, 17, 9, 30, i, 123456000);
    s.updated_at = base::Time::Date(2024, 5, 17, 9, 31, i, 0);
    s.confidence = 0.8125 + i * 0.001;
    s.entry_price = 27123.45 + i;
    s.stop_loss = 26800.5;
    // Only odd indexes get a value: 12 records carry take_profit and 13 leave the optional empty,
    // which exercises both sides of kOmitEmpty.
    if (i % 2) s.take_profit = 28000.25;
    s.sequence = 1000 + i;
    s.reason = "RSI crossed 30 with rising volume <confirmed>";
    s.tags = {"momentum", "4h"};
    s.market = {27120.1, 27121.3, 27120.9, 1.5e9, 0.0001};
    s.meta = {{"model", "gbm-2024-05"}, {"source", "cloud"}, {"run", "r-" + std::to_string(i)}};
    page.signals.push_back(std::move(s));
  }
  // Set by hand, not taken from the vector, so it must be changed together with the loop bound.
  page.total = 25;
  page.next_cursor = "eyJvZmZzZXQiOjI1fQ==";
  return page;
}

// The text is encoded once before the loop, so only decoding into the structs is timed; value()
// also takes for granted that this encoding succeeds.
void BM_DecodeSignalPage(benchmark::State& state) {
  const std::string text = json::Marshal(makePage()).value();
  for (auto _ : state) {
    auto page = json::Unmarshal<SignalPage>(text);
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSignalPage)->Unit(benchmark::kMicrosecond);

void BM_EncodeSignalPage(benchmark::State& state) {
  const SignalPage page = makePage();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = json::Marshal(page);
    // The page is const, so each pass gives the same length and keeping the last one is enough for
    // the byte total below.
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeSignalPage)->Unit(benchmark::kMicrosecond);

// Takes the same text as BM_DecodeSignalPage but asks for a generic tree, so the two times can be
// compared directly as tree against typed structs.
void BM_ParseSignalPageTree(benchmark::State& state) {
  const std::string text = json::Marshal(makePage()).value();
  for (auto _ : state) {
    auto tree = json::Parse(text);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSignalPageTree)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
