// Endpoints of agents, signals, execution configuration, protection events, the user's profile
// and execution authorization.

#include <cstddef>

#include "base/format.h"
#include "base/log.h"
#include "net/url.h"
#include "zelvor/client.h"

namespace zelvor::zelvor {

namespace {

constexpr int kDefaultSignalLimit = 25;
constexpr int kDefaultProtectionLimit = 20;

// A signal page as sent, its items still raw so that one bad item costs only itself.
struct SignalPageWire {
  std::optional<std::vector<json::RawMessage>> Items;
  std::int64_t Total = 0;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};
constexpr auto JsonFields(json::Tag<SignalPageWire>) {
  using T = SignalPageWire;
  return std::make_tuple(json::Field("items", &T::Items), json::Field("total", &T::Total),
                         json::Field("limit", &T::Limit), json::Field("offset", &T::Offset));
}

struct OwnStrategySignalsWire {
  std::optional<std::vector<json::RawMessage>> Signals;
};
constexpr auto JsonFields(json::Tag<OwnStrategySignalsWire>) {
  return std::make_tuple(json::Field("signals", &OwnStrategySignalsWire::Signals));
}

// Only the id of a signal item, to tell a missing or null id from a real one.
struct SignalIDProbe {
  std::optional<std::int64_t> ID;
};
constexpr auto JsonFields(json::Tag<SignalIDProbe>) {
  return std::make_tuple(json::Field("id", &SignalIDProbe::ID));
}

// What names an unreadable item to the user, where those fields themselves can be read.
struct SignalFaceProbe {
  std::string Symbol;
  std::string Action;
};
constexpr auto JsonFields(json::Tag<SignalFaceProbe>) {
  return std::make_tuple(json::Field("symbol", &SignalFaceProbe::Symbol),
                         json::Field("action", &SignalFaceProbe::Action));
}
struct OwnStrategyFaceProbe {
  std::string Ticker;
  std::string Action;
  std::string CreatedAt;
};
constexpr auto JsonFields(json::Tag<OwnStrategyFaceProbe>) {
  return std::make_tuple(json::Field("ticker", &OwnStrategyFaceProbe::Ticker),
                         json::Field("action", &OwnStrategyFaceProbe::Action),
                         json::Field("created_at", &OwnStrategyFaceProbe::CreatedAt));
}

// The stand-in for an item that has an id but cannot be read: the poller records and reports it
// in order, so that a closing signal lost this way is never passed over without a word.
Signal unreadableSignal(std::int64_t id, std::string symbol, std::string action, std::string why) {
  Signal s;
  s.ID = id;
  s.Symbol = std::move(symbol);
  s.Action = std::move(action);
  s.Unreadable = std::move(why);
  return s;
}

void logSkippedItem(std::string_view slug, std::size_t index, std::optional<std::int64_t> id,
                    std::string_view why) {
  constexpr std::string_view kRest =
      "That signal is left out of this poll; the other signals of the page are kept.";
  if (id) {
    base::Logf("[zelvor] Skipped signal %d (item %d of the page) of agent %q because %s. %s", *id,
               index, slug, why, kRest);
  } else {
    base::Logf("[zelvor] Skipped item %d of the signal page of agent %q because %s. %s", index,
               slug, why, kRest);
  }
}

// One fleet signal; the unreadable stand-in (Signal::Unreadable) for an item that has an id
// but cannot be read; or none (logged) for an item without an id: a signal with a made-up id
// of 0 must never reach the poller.
std::optional<Signal> decodeSignalItem(std::string_view slug, std::size_t index,
                                       const json::RawMessage& raw) {
  auto probe = json::Unmarshal<SignalIDProbe>(raw.Text());
  const std::optional<std::int64_t> id = probe ? probe->ID : std::nullopt;
  auto s = json::Unmarshal<Signal>(raw.Text());
  if (!s) {
    if (!id) {
      logSkippedItem(slug, index, id, base::Sprintf("it could not be read (%v)", s.error()));
      return std::nullopt;
    }
    auto face = json::Unmarshal<SignalFaceProbe>(raw.Text());
    return unreadableSignal(*id, face ? face->Symbol : "", face ? face->Action : "",
                            s.error().Text());
  }
  if (!id) {
    logSkippedItem(slug, index, std::nullopt, "it has no id");
    return std::nullopt;
  }
  return std::move(*s);
}

base::Result<void> decodeSignalPage(std::string_view slug, std::string_view body,
                                    SignalsResponse& out) {
  auto wire = json::Unmarshal<SignalPageWire>(body);
  if (!wire) return base::Unexpected(wire.error());
  out.Total = wire->Total;
  out.Limit = wire->Limit;
  out.Offset = wire->Offset;
  out.Items.clear();
  if (!wire->Items) return {};  // a null list is an empty page
  out.Items.reserve(wire->Items->size());
  for (std::size_t i = 0; i < wire->Items->size(); ++i) {
    if (auto s = decodeSignalItem(slug, i, (*wire->Items)[i])) out.Items.push_back(std::move(*s));
  }
  return {};
}

std::optional<Signal> decodeOwnStrategyItem(std::string_view slug, std::size_t index,
                                            const json::RawMessage& raw) {
  auto item = json::Unmarshal<OwnStrategySignal>(raw.Text());
  if (!item) {
    // An own strategy's signal id is its creation time: when that much can be read, the item
    // is handed on as unreadable like a fleet signal with an id.
    if (auto face = json::Unmarshal<OwnStrategyFaceProbe>(raw.Text())) {
      OwnStrategySignal stamp;
      stamp.CreatedAtText = face->CreatedAt;
      if (auto timed = stamp.ToSignal()) {
        return unreadableSignal(timed->ID, face->Ticker, face->Action, item.error().Text());
      }
    }
    logSkippedItem(slug, index, std::nullopt,
                   base::Sprintf("it could not be read (%v)", item.error()));
    return std::nullopt;
  }
  auto s = item->ToSignal();
  if (!s) {
    logSkippedItem(slug, index, std::nullopt,
                   base::Sprintf("it could not be read (%v)", s.error()));
    return std::nullopt;
  }
  return std::move(*s);
}

}  // namespace

base::Result<std::vector<FleetAgent>> Client::FollowedAgents(const base::Context& ctx) {
  FleetAgentsResponse resp;
  if (auto r = doJSON(ctx, "GET", "/api/v1/fleet/agents?limit=100", true, &resp); !r) {
    return base::Unexpected(r.error());
  }
  std::vector<FleetAgent> out;
  for (auto& a : resp.Agents) {
    if (a.IsFollowed) out.push_back(std::move(a));
  }
  return out;
}

base::Result<std::vector<FleetAgent>> Client::OwnStrategies(const base::Context& ctx) {
  OwnStrategiesResponse resp;
  if (auto r = doJSON(ctx, "GET", "/api/v1/strategies?per_page=100", true, &resp); !r) {
    return base::Unexpected(r.error());
  }
  std::vector<FleetAgent> out;
  for (const auto& s : resp.Strategies) {
    if (s.IsActive) out.push_back(FleetAgent{OwnStrategySlug(s.ID), s.Name, true});
  }
  return out;
}

base::Result<std::vector<Signal>> Client::AgentSignals(const base::Context& ctx,
                                                       std::string_view slug, int limit) {
  auto page = AgentSignalsPage(ctx, slug, limit);
  if (!page) return base::Unexpected(page.error());
  return std::move(page->Items);
}

base::Result<SignalsResponse> Client::AgentSignalsPage(const base::Context& ctx,
                                                       std::string_view slug, int limit) {
  if (limit < 1) limit = kDefaultSignalLimit;
  if (auto id = parseOwnStrategyID(slug)) return ownStrategySignalsPage(ctx, *id, limit);
  const std::string path =
      base::Sprintf("/api/v1/fleet/agents/%s/signals?limit=%d", net::PathEscape(slug), limit);
  SignalsResponse page;
  auto r = doRequest(ctx, "GET", path, true, std::nullopt,
                     [&](std::string_view body) { return decodeSignalPage(slug, body, page); });
  if (!r) return base::Unexpected(r.error());
  return page;
}

base::Result<SignalsResponse> Client::AgentSignalsPageAt(const base::Context& ctx,
                                                         std::string_view slug, int limit,
                                                         int offset) {
  if (limit <= 0) limit = kDefaultSignalLimit;
  if (offset < 0) offset = 0;
  if (IsOwnStrategySlug(slug)) return SignalsResponse{{}, 0, limit, offset};
  const std::string path = base::Sprintf("/api/v1/fleet/agents/%s/signals?limit=%d&offset=%d",
                                         net::PathEscape(slug), limit, offset);
  SignalsResponse page;
  auto r = doRequest(ctx, "GET", path, true, std::nullopt,
                     [&](std::string_view body) { return decodeSignalPage(slug, body, page); });
  if (!r) return base::Unexpected(r.error());
  return page;
}

base::Result<SignalsResponse> Client::ownStrategySignalsPage(const base::Context& ctx,
                                                             std::string_view strategy_id,
                                                             int limit) {
  net::Values q;
  q.Set("per_page", std::to_string(limit));
  q.Set("status", "processed");
  q.Set("strategy_id", strategy_id);
  const std::string slug = OwnStrategySlug(strategy_id);
  SignalsResponse page;
  page.Limit = limit;
  auto r = doRequest(ctx, "GET", "/api/v1/signals?" + q.Encode(), true, std::nullopt,
                     [&](std::string_view body) -> base::Result<void> {
                       auto wire = json::Unmarshal<OwnStrategySignalsWire>(body);
                       if (!wire) return base::Unexpected(wire.error());
                       page.Items.clear();
                       if (!wire->Signals) return {};
                       for (std::size_t i = 0; i < wire->Signals->size(); ++i) {
                         if (auto s = decodeOwnStrategyItem(slug, i, (*wire->Signals)[i])) {
                           page.Items.push_back(std::move(*s));
                         }
                       }
                       return {};
                     });
  if (!r) return base::Unexpected(r.error());
  page.Total = static_cast<std::int64_t>(page.Items.size());
  return page;
}

base::Result<std::vector<ExecAgentConfig>> Client::ExecutionConfig(const base::Context& ctx) {
  ExecutionConfigResponse resp;
  if (auto r = doJSON(ctx, "GET", "/api/v1/fleet/execution-config", true, &resp); !r) {
    return base::Unexpected(r.error());
  }
  return std::move(resp.Items);
}

base::Result<ProtectionEventsResponse> Client::AgentProtectionEvents(const base::Context& ctx,
                                                                     std::string_view slug,
                                                                     int limit, int offset) {
  if (limit <= 0) limit = kDefaultProtectionLimit;
  const std::string path = base::Sprintf("/api/v1/fleet/agents/%s/protection?limit=%d&offset=%d",
                                         net::PathEscape(slug), limit, offset);
  ProtectionEventsResponse resp;
  if (auto r = doJSON(ctx, "GET", path, true, &resp); !r) return base::Unexpected(r.error());
  return resp;
}

base::Result<UserProfile> Client::Me(const base::Context& ctx) {
  UserProfile resp;
  if (auto r = doJSON(ctx, "GET", "/api/v1/users/me", true, &resp); !r) {
    return base::Unexpected(r.error());
  }
  return resp;
}

base::Result<zelvor::Entitlements> Client::Entitlements(const base::Context& ctx) {
  zelvor::Entitlements resp;
  if (auto r = doJSON(ctx, "GET", "/api/v1/entitlements", true, &resp); !r) {
    return base::Unexpected(r.error());
  }
  return resp;
}

base::Result<void> Client::RenewExecutionAuthorization(const base::Context& ctx) {
  return doRequest(ctx, "POST", "/api/v1/entitlements/execution-authorization", true, std::nullopt,
                   nullptr);
}

}  // namespace zelvor::zelvor
