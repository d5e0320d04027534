#include "poller/poller.h"

#include <algorithm>
#include <utility>

#include "timeutil/timeutil.h"

namespace zelvor::poller {

Poller::Poller() = default;
Poller::~Poller() = default;

base::Time Poller::now() const { return Now ? Now() : timeutil::Now(); }

bool Poller::SetPaused(bool paused) {
  const bool was = pause_.paused.exchange(paused);
  // Each pause says once that signals wait; a resume lets the next pause say it again.
  if (!paused) pauseNoted_.store(false);
  return was;
}

bool Poller::Paused() const { return pause_.paused.load(); }

// ---- the signal poll ----

base::Result<std::vector<Outcome>> Poller::PollOnce(const base::Context& ctx) {
  if (Paused()) {
    if (!pauseNoted_.exchange(true)) {
      logf(
          "signal poll: paused -- no signals are read, no filled stop or expired option is "
          "settled and no protection event is mirrored until you resume; open positions and "
          "their stops stay as they are");
    }
    // A pause stops new signals, not the follow-up of what was already done: the reports the
    // cloud service has not had yet still go, every order whose answer was lost (an automatic
    // entry or exit before the pause, an entry or close by hand) is still read back -- until it
    // is, it holds the user's own close or entry of its leg -- and the orders a closed position
    // left behind are still swept.
    deliverPendingReports(ctx);
    settleOrderIntents(ctx);
    retryPendingSweeps(ctx);
    resumeFlatten(ctx);
    return std::vector<Outcome>{};
  }
  if (!Source) return base::Unexpected(base::NewError("signal poll: no signal source is set"));
  if (!Seen) return base::Unexpected(base::NewError("signal poll: no seen-signal markers are set"));

  // Before anything can close a position: a close reported against no record would leave the
  // record the service made open there.
  deliverPendingReports(ctx);
  refreshExecConfig(ctx);
  // Orders whose answer was lost, or that were on their way when the app stopped, are read
  // back before any signal could act on their legs again, and what a step cut off by a restart
  // still owes is carried out, found at the venue by the ids it wrote down.
  settleOrderIntents(ctx);
  resumeFlatten(ctx);
  SettleExpiredOptions(ctx);
  SettleFilledStops(ctx);

  base::Result<std::vector<zelvor::FleetAgent>> followed = Source->FollowedAgents(ctx);
  if (!followed) return base::Unexpected(followed.error());
  std::vector<zelvor::FleetAgent> agents = std::move(*followed);

  // Whether every agent the user has was read this pass; a lost marker is only given up for
  // good when nobody can have been missed.
  bool complete_list = true;
  std::set<std::string> own_slugs;
  if (auto* own = dynamic_cast<OwnStrategySource*>(Source.get()); own != nullptr) {
    base::Result<std::vector<zelvor::FleetAgent>> strategies = own->OwnStrategies(ctx);
    if (!strategies) {
      logf("own strategies: fetch failed: %v", strategies.error());
      complete_list = false;
    } else {
      for (zelvor::FleetAgent& s : *strategies) {
        own_slugs.insert(s.Slug);
        agents.push_back(std::move(s));
      }
    }
  }

  // An agent listed twice is walked once: a second walk would count a second try of the
  // same signals in one pass.
  {
    std::set<std::string> listed;
    std::erase_if(agents,
                  [&](const zelvor::FleetAgent& a) { return !listed.insert(a.Slug).second; });
  }

  if (OnFollowedAgents) {
    std::vector<std::string> slugs;
    slugs.reserve(agents.size());
    for (const zelvor::FleetAgent& a : agents) slugs.push_back(a.Slug);
    OnFollowedAgents(slugs);
  }

  std::vector<Outcome> outcomes;
  for (const zelvor::FleetAgent& agent : agents) {
    base::Result<std::vector<zelvor::Signal>> signals = agentSignals(ctx, agent);
    if (!signals) {
      logf("agent %s: fetch signals failed: %v", agent.Slug, signals.error());
      continue;
    }
    walkAgent(ctx, agent.Slug, std::move(*signals), outcomes);
    if (!own_slugs.contains(agent.Slug)) ProcessProtectionEvents(ctx, agent.Slug);
  }

  finishSeenRecovery(agents, complete_list, own_slugs);

  if (base::Result<void> saved = Seen->Save(); !saved) {
    logf("save seen marker failed: %v", saved.error());
  }
  return outcomes;
}

base::Result<std::vector<zelvor::Signal>> Poller::agentSignals(const base::Context& ctx,
                                                               const zelvor::FleetAgent& agent) {
  if (auto* pages = dynamic_cast<SignalPageSource*>(Source.get()); pages != nullptr) {
    base::Result<zelvor::SignalsResponse> page = pages->AgentSignalsPage(ctx, agent.Slug, Limit);
    if (!page) return base::Unexpected(page.error());
    return std::move(page->Items);
  }
  return Source->AgentSignals(ctx, agent.Slug, Limit);
}

void Poller::walkAgent(const base::Context& ctx, const std::string& slug,
                       std::vector<zelvor::Signal> signals, std::vector<Outcome>& outcomes) {
  // The service lists newest first; ids rise with each signal of an agent, so oldest first is
  // ascending id. Sorting (rather than only reversing) keeps a page that arrives out of order
  // from marking a newer id seen before an older one is processed. Equal ids keep the first in
  // walking order: one signal is processed at most once per pass.
  std::reverse(signals.begin(), signals.end());
  std::stable_sort(signals.begin(), signals.end(),
                   [](const zelvor::Signal& a, const zelvor::Signal& b) { return a.ID < b.ID; });
  signals.erase(
      std::unique(signals.begin(), signals.end(),
                  [](const zelvor::Signal& a, const zelvor::Signal& b) { return a.ID == b.ID; }),
      signals.end());

  // The record of the agent's orders on their way was damaged: one of these signals may be an
  // order that already went out. None is acted on until the user has checked.
  if (intents().Held(slug)) {
    noteSignalsHeld(slug, std::count_if(signals.begin(), signals.end(),
                                        [&](const auto& s) { return Seen->IsNew(slug, s.ID); }));
    return;
  }
  heldNoted_.erase(slug);

  if (Seen->Lost(slug)) {
    // The agent's marker went with a damaged seen file: what it lists now is taken as done.
    const std::int64_t newest = signals.empty() ? 0 : std::max<std::int64_t>(signals.back().ID, 0);
    Seen->RestoreLost(slug, newest);
    if (signals.empty()) {
      logf(
          "agent %s: the record of which signals were already processed was lost with a damaged "
          "state file; no signal is listed for it now, so its signals from now on are processed "
          "as usual.",
          slug);
    } else {
      logf(
          "agent %s: the record of which signals were already processed was lost with a damaged "
          "state file, so the %d signal(s) listed now are treated as processed and none of them "
          "is executed; newer signals are processed as usual.",
          slug, signals.size());
    }
  }

  // While an order of one of the agent's signals is on its way or being read back, what it
  // did is unknown: a newer signal (its exit, say) would find no twin and be taken for an entry,
  // and a newer one marked seen would bury it. The newer ones wait, unmarked.
  std::optional<std::int64_t> held = oldestSignalHeldByOrder(slug);
  for (auto it = signals.begin(); it != signals.end(); ++it) {
    zelvor::Signal& signal = *it;
    if (!Seen->IsNew(slug, signal.ID)) continue;
    if (held && signal.ID > *held) {
      noteSignalsWaiting(
          slug, *held,
          std::count_if(it, signals.end(), [&](const auto& s) { return Seen->IsNew(slug, s.ID); }),
          oldestSignalHeldByOrder(slug) == held);
      break;
    }
    const std::int64_t id = signal.ID;
    Processed result = Handler ? Handler(ctx, slug, signal) : process(ctx, slug, std::move(signal));
    outcomes.push_back(std::move(result.outcome));
    if (!result.done && !held) held = oldestSignalHeldByOrder(slug);
    // A signal that waits for another road's read-back on its leg (an entry by hand, a close of
    // the protection pass) is held the same way: a newer one marked seen would bury it, and it
    // would never run -- for an exit, the position would stay open.
    if (!result.done && result.waitsForReadBack && (!held || id < *held)) held = id;
    if (result.done) {
      Seen->Mark(slug, id);
      // Saved at once, not at the end of the pass: a signal whose order went out must never be
      // taken for new after a crash later in the pass.
      if (base::Result<void> saved = Seen->Save(); !saved) {
        logf("save seen marker failed: %v", saved.error());
      } else {
        forgetOrderIntents(slug, id);
      }
      attempts_.ForgetSignal(slug, id);
      liquidityAttempts_.ForgetSignal(slug, id);
      forgetSignalLogRows(slug, id);
    }
  }

  if (!held) waitNoted_.erase(slug);

  // A signal left unsettled behind a newer one that was marked seen is never processed again:
  // its counters and memo rows would only accumulate.
  const std::int64_t highest = Seen->Highest(slug);
  // An exit left behind this way still has its position open: it is given up in words.
  giveUpSupersededExits(ctx, slug, highest);
  attempts_.ForgetUpTo(slug, highest);
  liquidityAttempts_.ForgetUpTo(slug, highest);
  loggedSignalRows_.ForgetUpTo(slug, highest);
}

void Poller::noteSignalsWaiting(const std::string& slug, std::int64_t held, std::ptrdiff_t waiting,
                                bool own_order) {
  auto [it, fresh] = waitNoted_.try_emplace(slug, held);
  if (!fresh && it->second == held) return;
  it->second = held;
  if (own_order) {
    logf(
        "agent %s: signal %d's order got no answer and is being looked up on the venue, so its "
        "%d newer signal(s) wait, unmarked, and are processed once it is settled",
        slug, held, waiting);
  } else {
    logf(
        "agent %s: signal %d waits for an order on its position that got no answer and is being "
        "looked up on the venue, so the agent's %d newer signal(s) wait behind it, unmarked, and "
        "are processed once it is settled",
        slug, held, waiting);
  }
}

void Poller::noteSignalsHeld(const std::string& slug, std::ptrdiff_t waiting) {
  if (!heldNoted_.insert(slug).second) return;
  logf(
      "agent %s: its signals are held: the record of the orders on their way to your exchange "
      "was damaged, and one of its %d unprocessed signal(s) may be an order that already went "
      "out -- check your positions and open orders on the exchange, then confirm in the app; "
      "until then none of its signals is acted on",
      slug, waiting);
}

store::IntentsHold Poller::HeldSignals() { return intents().Hold(); }

base::Result<void> Poller::ConfirmHeldSignals(std::string_view slug) {
  const store::IntentsHold hold = intents().Hold();
  if (slug.empty() ? !hold.Any() : !hold.Holds(slug)) return {};
  if (!slug.empty() && hold.AllAgents) return base::Unexpected(store::ErrHoldIsForEveryAgent);
  // The markers go first: should the hold's end be written and theirs not, a restart would
  // act on the signals the user was told are treated as processed.
  std::vector<std::string> slugs;
  if (!slug.empty()) {
    slugs.emplace_back(slug);
  } else if (!hold.AllAgents) {
    slugs.assign(hold.Slugs.begin(), hold.Slugs.end());
  }
  if (Seen) {
    Seen->MarkLost(slugs);
    if (base::Result<void> saved = Seen->Save(); !saved) {
      return base::Unexpected(
          base::Errorf("your confirmation could not be recorded: %w", saved.error()));
    }
  }
  if (base::Result<void> r = intents().ReleaseHold(slug); !r) {
    logf("the end of the hold of the signals could not be written (continuing): %v", r.error());
  }
  logf(
      "%s: you confirmed that you have checked your exchange; the signals listed at the next "
      "poll are treated as processed and none of them is executed, and newer signals are "
      "processed as usual",
      slug.empty() ? std::string("held signals of every agent") : "agent " + std::string(slug));
  return {};
}

void Poller::forgetSignalLogRows(const std::string& slug, std::int64_t signal_id) {
  loggedSignalRows_.Forget(slug, signal_id);
}

void Poller::finishSeenRecovery(const std::vector<zelvor::FleetAgent>& agents, bool complete_list,
                                const std::set<std::string>& own_slugs) {
  if (complete_list && Seen->MarkersLost() &&
      std::none_of(agents.begin(), agents.end(),
                   [&](const zelvor::FleetAgent& a) { return Seen->Lost(a.Slug); })) {
    Seen->FinishRecovery();
    logf(
        "The seen-signal markers lost with the damaged file have been rebuilt for every agent; "
        "signals from now on are processed as usual.");
  }

  // Own strategies have no protection events, so only the followed agents have to be restored.
  if (ProtectionSeen && ProtectionSeen->MarkersLost() &&
      std::none_of(agents.begin(), agents.end(), [&](const zelvor::FleetAgent& a) {
        return !own_slugs.contains(a.Slug) && ProtectionSeen->Lost(a.Slug);
      })) {
    if (base::Result<void> done = ProtectionSeen->FinishRecovery(); !done) {
      logf("failed to save the rebuilt seen-protection markers (continuing): %v", done.error());
    } else {
      logf(
          "The seen-protection markers lost with the damaged file have been rebuilt for every "
          "followed agent; protection events from now on are applied as usual.");
    }
  }
}

// ---- execution configuration ----

void Poller::LoadExecConfig(const base::Context& ctx) { refreshExecConfig(ctx); }

void Poller::refreshExecConfig(const base::Context& ctx) {
  if (!Config) return;
  base::Result<std::vector<zelvor::ExecAgentConfig>> rows = Config->ExecutionConfig(ctx);
  if (!rows) {
    logf("execution-config fetch failed (keeping last state): %v", rows.error());
    return;
  }
  std::map<std::string, zelvor::ExecAgentConfig> config;
  for (zelvor::ExecAgentConfig& row : *rows) {
    std::string slug = row.AgentSlug;
    config.insert_or_assign(std::move(slug), std::move(row));
  }
  setExecConfig(config);
  backfillTwinConnections(config);
  if (OnExecConfigLoaded) OnExecConfigLoaded();
  warnUnenforcedStops();
  noteEarlierBuildsOrders(ctx);
  if (RiskSource) PrimeRiskBudget(ctx);
}

std::optional<zelvor::ExecAgentConfig> Poller::agentExecConfig(std::string_view slug) const {
  std::shared_lock lock(execMu_);
  auto it = execConfig_.find(std::string(slug));
  if (it == execConfig_.end()) return std::nullopt;
  return it->second;
}

bool Poller::execReady() const {
  std::shared_lock lock(execMu_);
  return execConfigLoaded_;
}

void Poller::setExecConfig(std::map<std::string, zelvor::ExecAgentConfig> config) {
  std::unique_lock lock(execMu_);
  execConfig_ = std::move(config);
  execConfigLoaded_ = true;
}

std::optional<std::map<std::string, zelvor::ExecAgentConfig>> Poller::ExecConfigSnapshot() const {
  std::shared_lock lock(execMu_);
  if (!execConfigLoaded_) return std::nullopt;
  return execConfig_;
}

void Poller::backfillTwinConnections(const std::map<std::string, zelvor::ExecAgentConfig>& config) {
  if (!Twins || config.empty()) return;
  std::map<std::string, std::string> slug_to_connection;
  for (const auto& [slug, row] : config) {
    if (!row.ConnectionID.empty()) slug_to_connection.emplace(slug, row.ConnectionID);
  }
  store::BackfillResult result = Twins->BackfillConnectionIDs(slug_to_connection);
  if (result.err) {
    logf("failed to stamp connection ids onto %d legacy twin(s): %v", result.moved, result.err);
  } else if (result.moved > 0) {
    logf(
        "stamped the exchange connection onto %d local position(s) written before this desktop "
        "tracked it",
        result.moved);
  }
}

}  // namespace zelvor::poller
