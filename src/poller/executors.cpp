// Executor resolution: which executor places or closes an agent's orders. A twin keeps the
// connection it was opened on; when the agent now points elsewhere, or has no configuration,
// nothing acts on the twin rather than sending its close or stop to another account.
//
// Also here: how a connection names markets. A market has one key on every road, its connection
// and its name there (broker::MarketName of the connection's connector), taken where a symbol
// enters the program: the agents' signals and protection events, adoption, manual entry, close
// and protect by symbol. Legs booked before every road booked that name keep their spelling and
// are found under the name of their market.

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "exec/executor.h"
#include "poller/poller.h"

namespace zelvor::poller {

std::shared_ptr<exec::Executor> Poller::executorFor(
    std::string_view slug, const std::optional<zelvor::ExecAgentConfig>& config) {
  if (!config || !Executors) return Executor;
  base::Result<std::shared_ptr<exec::Executor>> ex = Executors->For(*config);
  if (!ex) {
    logf("agent %s: no executor for connection %s (%s): %v", slug, config->ConnectionID,
         config->BrokerType, ex.error());
    return nullptr;
  }
  return *ex;
}

std::shared_ptr<exec::Executor> Poller::executorForSlug(std::string_view slug) {
  return executorFor(slug, agentExecConfig(slug));
}

std::shared_ptr<exec::Executor> Poller::executorForTwin(const store::Twin& twin) {
  const std::optional<zelvor::ExecAgentConfig> config = agentExecConfig(twin.Slug);
  if (!twin.ConnectionID.empty()) {
    if (config && !config->ConnectionID.empty() && config->ConnectionID != twin.ConnectionID) {
      logf(
          "refusing to act on %s %s: it was opened on connection %s but agent %s now points at "
          "%s -- acting would send the order to the wrong exchange account",
          twin.Side, twin.Symbol, twin.ConnectionID, twin.Slug, config->ConnectionID);
      return nullptr;
    }
    if (!config) {
      logf(
          "refusing to act on %s %s: it was opened on connection %s but agent %s has no "
          "execution config now (deactivated, or not loaded yet) -- acting would send the order "
          "to the default exchange account",
          twin.Side, twin.Symbol, twin.ConnectionID, twin.Slug);
      return nullptr;
    }
  }
  std::shared_ptr<exec::Executor> ex = executorFor(twin.Slug, config);
  if (!ex) return ex;
  // The twin's own leg decides how it is read, closed and protected, not the record of the
  // market's other side (a coin long beside a margin short of one pair).
  return exec::ForLeg(std::move(ex), twin.Symbol, twin.Side);
}

base::Result<std::string> MarketNames::Of(std::string_view symbol) const {
  const std::string plain = base::ToUpper(base::TrimSpace(symbol));
  if (!naming_) return plain;
  base::Result<std::string> named = naming_(base::TrimSpace(symbol));
  if (!named) return base::Unexpected(named.error());
  return base::TrimSpace(*named).empty() ? plain : std::move(*named);
}

std::string MarketNames::operator()(std::string_view symbol) const {
  base::Result<std::string> named = Of(symbol);
  return named ? std::move(*named) : base::ToUpper(base::TrimSpace(symbol));
}

base::Result<MarketNames> Poller::namesOf(const base::Context& ctx, exec::Executor& executor) {
  auto* namer = dynamic_cast<exec::MarketNamer*>(&executor);
  if (namer == nullptr) return MarketNames();
  base::Result<exec::MarketNaming> naming = namer->MarketNames(ctx);
  if (!naming) return base::Unexpected(naming.error());
  return MarketNames(std::move(*naming));
}

base::Result<std::string> Poller::marketName(const base::Context& ctx, exec::Executor& executor,
                                             std::string_view symbol) {
  base::Result<MarketNames> names = namesOf(ctx, executor);
  if (!names) return base::Unexpected(names.error());
  return (*names)(symbol);
}

MarketNames Poller::namesOnConnection(const base::Context& ctx, std::string_view connection_id) {
  if (connection_id.empty() || !Executors) return MarketNames();
  std::optional<std::map<std::string, zelvor::ExecAgentConfig>> rows = ExecConfigSnapshot();
  if (!rows) return MarketNames();
  for (const auto& [slug, row] : *rows) {
    if (row.ConnectionID != connection_id) continue;
    base::Result<std::shared_ptr<exec::Executor>> ex = Executors->For(row);
    if (!ex || !*ex) continue;
    if (base::Result<MarketNames> names = namesOf(ctx, **ex)) return std::move(*names);
  }
  return MarketNames();
}

std::vector<std::string> Poller::spellingsOf(const MarketNames& names,
                                             std::string_view connection_id,
                                             const std::string& name, std::string_view side) const {
  std::vector<std::string> out;
  if (!Twins) return out;
  for (const store::Twin& t : Twins->All()) {
    if (!connection_id.empty() && !t.ConnectionID.empty() && t.ConnectionID != connection_id) {
      continue;
    }
    if (!side.empty() && t.Side != side) continue;
    if (!store::SameTwinSymbol(t.Symbol, name) && names(t.Symbol) != name) continue;
    if (std::none_of(out.begin(), out.end(),
                     [&](const std::string& s) { return store::SameTwinSymbol(s, t.Symbol); })) {
      out.push_back(t.Symbol);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string spellingList(const std::vector<std::string>& spellings) {
  std::string out;
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    if (i > 0) out += i + 1 == spellings.size() ? " and " : ", ";
    out += spellings[i];
  }
  return out;
}

std::string Poller::twinSymbolFor(const MarketNames& names, std::string_view connection_id,
                                  const std::string& name, std::string_view side) const {
  const std::vector<std::string> spelled = spellingsOf(names, connection_id, name, side);
  for (const std::string& s : spelled) {
    if (store::SameTwinSymbol(s, name)) return name;
  }
  return spelled.empty() ? name : spelled.front();
}

twinMarket Poller::marketOnConnection(const base::Context& ctx, std::string_view connection_id,
                                      std::string_view symbol) {
  twinMarket out;
  auto lookUp = [&](const MarketNames& names, std::string_view connection) {
    base::Result<std::string> name = names.Of(symbol);
    if (!name) {
      out.untold = name.error();
      return MarketNames()(symbol);
    }
    std::vector<std::string> spelled = spellingsOf(names, connection, *name);
    if (spelled.size() > 1) out.several = std::move(spelled);
    return twinSymbolFor(names, connection, *name);
  };
  if (!connection_id.empty() || !Twins) {
    out.symbol = lookUp(namesOnConnection(ctx, connection_id), connection_id);
    return out;
  }
  // No connection named (the phone's close, a request without one): the market the symbol names
  // on the connection of a twin that holds it, each connection naming it its own way. Held on
  // two connections under two spellings, it is left as named plainly, and the look-up finds
  // what it finds under that name.
  std::set<std::string> connections;
  for (const store::Twin& t : Twins->All()) connections.insert(t.ConnectionID);
  std::optional<std::string> held;
  twinMarket found;
  for (const std::string& connection : connections) {
    out = {};
    const std::string spelled = lookUp(namesOnConnection(ctx, connection), connection);
    if (out.untold) return out;  // a connection that cannot tell may hold it
    if (!Twins->GetOn(connection, spelled).found) continue;
    if (held && !store::SameTwinSymbol(*held, spelled)) return {.symbol = MarketNames()(symbol)};
    held = spelled;
    found = std::move(out);
    found.symbol = spelled;
  }
  if (held) return found;
  return {.symbol = MarketNames()(symbol)};
}

std::string Poller::TwinSymbolOn(const base::Context& ctx, std::string_view connection_id,
                                 std::string_view symbol) {
  return marketOnConnection(ctx, connection_id, symbol).symbol;
}

MarketNames Poller::MarketNamesOn(const base::Context& ctx, std::string_view connection_id) {
  return namesOnConnection(ctx, connection_id);
}

std::vector<store::Twin> Poller::legsOfMarket(const MarketNames& names,
                                              std::string_view connection_id,
                                              std::string_view symbol,
                                              std::string_view side) const {
  std::vector<store::Twin> out;
  if (!Twins) return out;
  const std::string market = names(symbol);
  for (const store::Twin& t : Twins->All()) {
    if (!connection_id.empty() && !t.ConnectionID.empty() && t.ConnectionID != connection_id) {
      continue;
    }
    if (t.Side == side && names(t.Symbol) == market) out.push_back(t);
  }
  return out;
}

store::SidesBySymbol Poller::heldMarketsOn(const MarketNames& names,
                                           std::string_view connection_id) const {
  store::SidesBySymbol out;
  if (!Twins) return out;
  for (const auto& [symbol, sides] : Twins->HeldSidesOn(connection_id)) {
    out[names(symbol)].insert(sides.begin(), sides.end());
  }
  return out;
}

}  // namespace zelvor::poller
