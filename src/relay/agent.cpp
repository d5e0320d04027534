#include "relay/agent.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <set>
#include <utility>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/strings.h"
#include "settingsbackup/limits.h"
#include "timeutil/timeutil.h"
#include "vault/vault.h"

namespace zelvor::relay {

using base::Errorf;
using base::Sprintf;

namespace {

constexpr std::string_view kDefaultLabel = "a phone";
// The longest label of a phone kept, in bytes: it is stored with the pairing in the vault, which
// every settings change rewrites, and written into the log.
constexpr std::size_t kMaxPairLabelBytes = 64;
constexpr std::string_view kAckRefusal =
    "this agent has no live-account acknowledgement on record -- re-arm it on the desktop, "
    "where the acknowledgement is shown";
constexpr std::string_view kNotRecorded =
    "the desktop could not record this command, so it was not carried out -- check the desktop "
    "and send it again";
constexpr std::string_view kStillOwed =
    "the desktop took this command and is still settling what it began; its answer follows once "
    "that is done";

Result refused(std::string reason) { return {.OK = false, .Reason = std::move(reason)}; }

// Whether the phone's command is past its expiry now.
bool expired(const Command& cmd) {
  return !cmd.ExpiresAt.IsZero() && timeutil::Now().After(cmd.ExpiresAt);
}

// The label a phone gave itself, cut to kMaxPairLabelBytes without splitting a character; "a
// phone" when it gave none.
std::string pairLabel(std::string_view given) {
  if (given.empty()) return std::string(kDefaultLabel);
  if (given.size() <= kMaxPairLabelBytes) return std::string(given);
  std::size_t end = kMaxPairLabelBytes;
  // Back over continuation bytes to the start of the character that would be cut.
  while (end > 0 && (static_cast<unsigned char>(given[end]) & 0xC0) == 0x80) --end;
  return std::string(given.substr(0, end));
}

// The calling thread's frames, one per line, innermost first (this function left out). The
// names are what the binary exports; addr2line turns the offsets into source lines.
std::string callStack() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  char** names = n > 1 ? backtrace_symbols(frames, n) : nullptr;
  if (names == nullptr) return "(no call stack available)";
  std::string out;
  for (int i = 1; i < n; ++i) {
    if (i > 1) out += '\n';
    out += Sprintf("  #%d %s", i - 1, names[i]);
  }
  std::free(names);
  return out;
}

// Whether two commands under one id ask for the same thing: the same kind with the same
// arguments. The sequence number and the times say only when it was sent; a phone that sends a
// command again (it got no answer) may give it new ones.
bool sameRequest(const Command& a, const Command& b) {
  return a.Kind == b.Kind && a.ConnectionID == b.ConnectionID && a.Symbol == b.Symbol &&
         a.TicketID == b.TicketID && a.Percent == b.Percent && a.Side == b.Side &&
         a.Quantity == b.Quantity && a.StopLoss == b.StopLoss && a.TakeProfit == b.TakeProfit &&
         a.Slug == b.Slug && a.Enabled == b.Enabled && a.OptionSymbol == b.OptionSymbol &&
         a.ProtectionMode == b.ProtectionMode;
}

// The answer of a command taken before, as its record keeps it.
Result whatBecameOf(const vault::RelayCommandRecord& rec) {
  if (rec.State == vault::kRelayCommandOwed) return refused(std::string(kStillOwed));
  return {.OK = rec.OK, .Reason = rec.Reason, .Detail = rec.Detail, .At = rec.At};
}

}  // namespace

Result FlattenAnswer(const flattenReport& f) {
  Result r{.OK = f.AllFlat, .Reason = f.Summary};
  for (const std::string& l : f.Closed) r.Detail.push_back("closed: " + l);
  for (const std::string& l : f.Cleared) r.Detail.push_back("cleared: " + l);
  for (const std::string& l : f.Skipped) r.Detail.push_back("still open: " + l);
  for (const std::string& l : f.Failed) r.Detail.push_back("FAILED: " + l);
  return r;
}

std::optional<vault::RelayCommandRecord> relayAgent::commandBook::Get(const std::string& id) const {
  std::lock_guard lock(mu);
  auto it = records.find(id);
  if (it == records.end()) return std::nullopt;
  return it->second;
}

std::optional<vault::RelayCommandRecord> relayAgent::commandBook::Taken(const std::string& id,
                                                                        base::Time now) const {
  std::optional<vault::RelayCommandRecord> rec = Get(id);
  if (rec && rec->State == vault::kRelayCommandAnswered && rec->ForgetAfter.Before(now)) {
    return std::nullopt;
  }
  return rec;
}

void relayAgent::commandBook::Put(const std::string& id, vault::RelayCommandRecord record) {
  std::lock_guard lock(mu);
  records.insert_or_assign(id, std::move(record));
}

void relayAgent::commandBook::Remove(const std::string& id) {
  std::lock_guard lock(mu);
  records.erase(id);
}

std::map<std::string, vault::RelayCommandRecord> relayAgent::commandBook::Kept(
    base::Time now) const {
  std::lock_guard lock(mu);
  std::map<std::string, vault::RelayCommandRecord> kept;
  for (const auto& [id, rec] : records) {
    // A command still owed, or whose answer is, stays however old it is.
    if (rec.State == vault::kRelayCommandAnswered && rec.ForgetAfter.Before(now)) continue;
    kept.emplace(id, rec);
  }
  return kept;
}

template <class... Args>
void relayAgent::logf(std::string_view format, const Args&... args) const {
  if (deps_.log) deps_.log(Sprintf(format, args...));
}

template <class T, class Fn>
T relayAgent::guarded(const Command& cmd, Fn fn, T on_fault) {
  // A fault in one handler must not end the relay task: the phone hears of it and the next
  // envelope is served.
  std::string fault;
  try {
    return fn();
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  // The stack is the catch site's: it names the handler that was running, which is what the
  // log reader needs to find the fault.
  logf("relay: PANIC handling command %q (%s): %v\n%s", cmd.CommandID, cmd.Kind.String(), fault,
       callStack());
  return on_fault;
}

// ---- building and persisting ----

base::Result<std::unique_ptr<relayAgent>> newRelayAgent(relayAgentDeps deps) {
  std::unique_ptr<relayAgent> a(new relayAgent(std::move(deps)));
  if (a->deps_.vault != nullptr) {
    // A key that is stored but damaged (not hex, or not a P-256 key) is replaced like a
    // missing one, but the user is told, since every phone paired with it stops working.
    base::Result<std::optional<std::string>> stored = a->deps_.vault->StoredRelayKey();
    base::Error unusable;
    if (!stored) {
      unusable = stored.error();
    } else if (*stored) {
      auto parsed = ParsePrivateKey(**stored);
      if (parsed) {
        a->key_ = std::move(*parsed);
      } else {
        unusable = parsed.error();
      }
    }
    if (unusable) {
      a->logf(
          "relay: stored key unusable (%v); generating a fresh one -- existing pairings must be "
          "re-made",
          unusable);
    }
  }
  if (!a->key_) {
    auto fresh = GenerateECDH();
    if (!fresh) return base::Unexpected(Errorf("relay: generate key: %w", fresh.error()));
    if (a->deps_.vault != nullptr) {
      auto der = MarshalPrivateKey(*fresh);
      if (!der) return base::Unexpected(Errorf("relay: marshal key: %w", der.error()));
      if (auto r = a->deps_.vault->SetRelayKey(*der); !r) {
        a->logf(
            "relay: COULD NOT PERSIST the relay key (%v) -- pairings made now will stop working "
            "after a restart",
            r.error());
      }
    }
    a->key_ = std::move(*fresh);
  }
  if (a->deps_.vault != nullptr) a->loadChannels();
  return a;
}

void relayAgent::loadChannels() {
  int kept = 0;
  for (auto& [pairID, rec] : deps_.vault->RelayChannels()) {
    auto key = base::hex::DecodeString(rec.ChannelKey);
    if (!key || key->size() != kChannelKeySize) {
      logf("relay: stored channel for pairing %q is unusable; re-pair that phone", pairID);
      continue;
    }
    auto point = base::hex::DecodeString(rec.PhoneECDSAPub);
    if (!point) {
      logf("relay: stored signing key for pairing %q is unusable; re-pair that phone", pairID);
      continue;
    }
    auto signing = ParseECDSAPublic(*point);
    if (!signing) {
      logf("relay: stored signing key for pairing %q does not parse; re-pair that phone", pairID);
      continue;
    }
    auto window = std::make_shared<ReplayWindow>(kReplayTTL);
    window->Restore({.HighestSeq = rec.HighestSeq, .ForgetAfter = rec.SeenCommands});
    auto book = std::make_shared<commandBook>();
    book->records = rec.Commands;
    std::lock_guard lock(mu_);
    channels_.insert_or_assign(pairID, relayChannel{.key = std::move(*key),
                                                    .signingKey = std::move(*signing),
                                                    .pairID = pairID,
                                                    .label = pairLabel(rec.Label),
                                                    .window = std::move(window),
                                                    .book = std::move(book)});
    ++kept;
  }
  if (kept > 0) logf("relay: restored %d paired phone(s)", kept);
}

base::Result<void> relayAgent::persistChannels() {
  if (deps_.vault == nullptr) return {};
  std::map<std::string, vault::RelayChannel> records;
  const base::Time now = timeutil::Now();
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, ch] : channels_) {
      WindowState w = ch.window->State();
      records[id] = {.ChannelKey = base::hex::EncodeToString(ch.key),
                     .PhoneECDSAPub = base::hex::EncodeToString(MarshalECDSAPublic(ch.signingKey)),
                     .Label = ch.label,
                     .HighestSeq = w.HighestSeq,
                     .SeenCommands = std::move(w.ForgetAfter),
                     .Commands = ch.book->Kept(now)};
    }
  }
  if (auto r = deps_.vault->SetRelayChannels(records); !r) {
    logf("relay: COULD NOT PERSIST pairings (%v) -- they will stop working after a restart",
         r.error());
    return r;
  }
  return {};
}

// ---- pairing ----

base::Result<PairingPayload> relayAgent::NewPairingPayload() {
  auto nonce = NewPairingNonce();
  if (!nonce) return base::Unexpected(nonce.error());
  const base::Time now = timeutil::Now();
  const base::Time expires = now.Add(kPairingNonceLifetime);
  {
    std::lock_guard lock(mu_);
    std::erase_if(nonces_, [&](const auto& e) { return e.second.expires.Before(now); });
    nonces_.insert_or_assign(
        *nonce, nonceEntry{.nonce = *nonce, .expires = expires, .made = ++noncesMade_});
    while (nonces_.size() > kMaxLivePairingNonces) {
      nonces_.erase(std::min_element(
          nonces_.begin(), nonces_.end(),
          [](const auto& a, const auto& b) { return a.second.made < b.second.made; }));
    }
  }
  return PairingPayload{.DeviceID = deps_.deviceID,
                        .DesktopECDHPub = key_->PublicPoint(),
                        .PairingNonce = *nonce,
                        .ExpiresAt = expires.UTC()};
}

std::optional<std::string> relayAgent::deriveFor(base::Time now, const zelvor::RelayPair& pair) {
  auto phone = ParseECDHPublic(pair.PhoneECDHPub);
  if (!phone) return std::nullopt;
  std::vector<std::string> live;
  {
    std::lock_guard lock(mu_);
    std::erase_if(nonces_, [&](const auto& e) { return e.second.expires.Before(now); });
    for (const auto& [n, e] : nonces_) live.push_back(e.nonce);
  }
  for (const std::string& nonce : live) {
    auto candidate = DeriveChannelKey(*key_, *phone, nonce);
    if (candidate && OpenProof(*candidate, pair.Proof)) return std::move(*candidate);
  }
  return std::nullopt;
}

void relayAgent::syncPairs(const base::Context& ctx) {
  auto listed = deps_.transport->RelayPairs(ctx, deps_.deviceID);
  if (!listed) {
    if (!outage_) {
      outage_ = true;
      logf(
          "relay: cannot reach the Zelvor relay (%v). If this persists, the relay may be disabled "
          "server-side; this message will not repeat until it recovers.",
          listed.error());
    }
    return;
  }
  if (outage_) {
    outage_ = false;
    logf("relay: reachable again");
  }
  const base::Time now = timeutil::Now();
  bool changed = false;
  std::set<std::string> live;
  for (const zelvor::RelayPair& pair : listed->Pairs) {
    live.insert(pair.ID);
    {
      std::lock_guard lock(mu_);
      if (channels_.contains(pair.ID)) continue;
    }
    if (!base::EqualFold(pair.Status, "pending")) continue;
    std::optional<std::string> key = deriveFor(now, pair);
    if (!key) continue;  // another desktop's code, or an expired one
    auto signing = ParseECDSAPublic(pair.PhoneECDSAPub);
    if (!signing) {
      logf("relay: pairing %q carries an unusable signing key: %v", pair.ID, signing.error());
      continue;
    }
    if (auto r = deps_.transport->RelayConfirmPair(ctx, deps_.deviceID, pair.ID); !r) {
      logf("relay: could not confirm pairing %q: %v", pair.ID, r.error());
      continue;
    }
    const std::string label = pairLabel(pair.Label);
    {
      std::lock_guard lock(mu_);
      channels_.insert_or_assign(
          pair.ID, relayChannel{.key = std::move(*key),
                                .signingKey = std::move(*signing),
                                .pairID = pair.ID,
                                .label = label,
                                .window = std::make_shared<ReplayWindow>(kReplayTTL)});
    }
    logf("relay: paired with %q (%q)", label, pair.ID);
    changed = true;
  }
  std::vector<std::pair<std::string, std::string>> dropped;
  {
    std::lock_guard lock(mu_);
    for (auto it = channels_.begin(); it != channels_.end();) {
      if (live.contains(it->first)) {
        ++it;
        continue;
      }
      dropped.emplace_back(it->first, it->second.label);
      it = channels_.erase(it);
    }
  }
  for (const auto& [id, label] : dropped) {
    logf("relay: pairing %q (%q) is no longer active; this machine will refuse its commands", id,
         label);
    changed = true;
  }
  if (changed) (void)persistChannels();
}

void relayAgent::forget(const std::string& pair_id) {
  bool existed = false;
  {
    std::lock_guard lock(mu_);
    existed = channels_.erase(pair_id) > 0;
  }
  if (existed) (void)persistChannels();
}

std::vector<std::string> relayAgent::channelIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, ch] : channels_) ids.push_back(id);
  return ids;
}

// ---- commands ----

void relayAgent::PollOnce(const base::Context& ctx) {
  syncPairs(ctx);
  resumeOwed(ctx);
  auto waiting = deps_.transport->RelayCollectCommands(ctx, deps_.deviceID);
  if (!waiting) return;
  for (const zelvor::RelayCommand& envelope : waiting->Commands) {
    if (ctx.Done()) return;
    handle(ctx, envelope);
  }
}

void relayAgent::handle(const base::Context& ctx, const zelvor::RelayCommand& envelope) {
  std::optional<relayChannel> ch;
  {
    std::lock_guard lock(mu_);
    if (auto it = channels_.find(envelope.PairID); it != channels_.end()) ch = it->second;
  }
  if (!ch) {
    logf("relay: command for unknown pairing %q ignored (re-pair the phone)", envelope.PairID);
    return;
  }
  auto plain = Open(ch->key, envelope.Ciphertext);
  if (!plain) {
    logf("relay: command %q failed to decrypt; ignoring", envelope.ID);
    return;
  }
  // Nothing below reads the command before its signature holds.
  if (auto ok = Verify(ch->signingKey, *plain, envelope.Signature); !ok) {
    logf("relay: command %q has no valid phone signature; REFUSED", envelope.ID);
    answer(ctx, envelope.ID, ch->key, refused("signature did not verify"));
    return;
  }
  auto cmd = UnmarshalCommand(*plain);
  if (!cmd) {
    answer(ctx, envelope.ID, ch->key, refused("command could not be parsed"));
    return;
  }
  // A command is its id and what it asks for. A repeat of a command this phone's window took
  // (its answer was lost, or the desktop restarted before it) is told what became of it, never
  // carried out again; another command under a taken id is refused as a duplicate and changes
  // nothing, also once the window has forgotten the id while the command is still kept.
  if (std::optional<vault::RelayCommandRecord> rec = ch->book->Get(cmd->CommandID);
      rec && repeatOrTaken(*ch, *rec, *cmd)) {
    const base::Result<Command> taken = UnmarshalCommand(rec->Command);
    const bool same = taken && sameRequest(*taken, *cmd);
    if (rec->Envelope == envelope.ID && same) {
      // The mailbox handed out again the envelope the command came in: it gets one answer, what
      // became of the command, once that is known (now, when it is done and its answer did not
      // reach the mailbox yet; when it is still owed, once what it began is settled).
      if (rec->State == vault::kRelayCommandDone && !outage_) {
        answerTaken(ctx, *ch, cmd->CommandID, *rec);
      }
      return;
    }
    Result r;
    if (!same) {
      logf("relay: command %q refused: %v", envelope.ID, ErrDuplicate);
      r = refused(ErrDuplicate.Text());
    } else {
      logf("relay: command %q repeats command %q, taken before; answered with what became of it",
           envelope.ID, cmd->CommandID);
      r = whatBecameOf(*rec);
    }
    r.CommandID = cmd->CommandID;
    answer(ctx, envelope.ID, ch->key, std::move(r));
    return;
  }
  const base::Time now = timeutil::Now();
  const WindowState before = ch->window->State();
  if (auto ok = ch->window->Admit(now, *cmd); !ok) {
    logf("relay: command %q refused: %v", envelope.ID, ok.error());
    Result r = refused(ok.error().Text());
    r.CommandID = cmd->CommandID;
    answer(ctx, envelope.ID, ch->key, std::move(r));
    return;
  }
  // The window and the command, owed from now on, are stored in one write before it runs: a
  // restart must neither take it again nor lose it. A command that cannot be stored is not
  // carried out. Its mark, chosen now, names its orders.
  auto mark = base::RandomBytes(8);
  const vault::RelayCommandRecord rec{
      .Envelope = envelope.ID,
      .Command = *plain,
      .TakenAt = now,
      .ForgetAfter = cmd->ExpiresAt.Add(kReplayTTL),
      .Before = guarded(
          *cmd, [&] { return deps_.manual->Before(*cmd); }, std::string()),
      .Mark = mark ? "phone-" + base::hex::EncodeToString(*mark) : std::string(),
      .State = std::string(vault::kRelayCommandOwed)};
  if (!rec.Mark.empty()) ch->book->Put(cmd->CommandID, rec);
  if (rec.Mark.empty() || !persistChannels()) {
    ch->window->Restore(before);
    ch->book->Remove(cmd->CommandID);
    Result r = refused(std::string(kNotRecorded));
    r.CommandID = cmd->CommandID;
    answer(ctx, envelope.ID, ch->key, std::move(r));
    return;
  }
  carryOut(ctx, *ch, *cmd, rec);
}

bool relayAgent::repeatOrTaken(const relayChannel& ch, const vault::RelayCommandRecord& rec,
                               const Command& cmd) const {
  // The same command again, or another one under an id still taken: an answered command whose
  // window is over leaves its id free for another command.
  const base::Result<Command> taken = UnmarshalCommand(rec.Command);
  if (taken && sameRequest(*taken, cmd)) return true;
  return ch.book->Taken(cmd.CommandID, timeutil::Now()).has_value();
}

void relayAgent::carryOut(const base::Context& ctx, const relayChannel& ch, const Command& cmd,
                          const vault::RelayCommandRecord& rec) {
  bool settled = true;
  Result r = safeDispatch(ctx, cmd, rec.TakenAt, rec.Mark, settled);
  if (!settled && !ctx.Done()) {
    // Its answer would say only that the order may have gone through: it waits, owed, for what
    // the venue shows, and its one answer says that.
    if (heldSaid_.insert(cmd.CommandID).second) {
      logf(
          "relay: command %q (%s) sent an order whose answer was lost; it is answered once the "
          "venue shows what became of it",
          cmd.CommandID, cmd.Kind.String());
    }
    return;
  }
  finish(ctx, ch, cmd.CommandID, std::move(r));
}

void relayAgent::forgetOrders(const std::string& mark) {
  if (mark.empty() || !forgotten_.insert(mark).second) return;
  guarded(
      Command{},
      [&] {
        deps_.manual->Answered(mark);
        return 0;
      },
      0);
}

void relayAgent::resumeOwed(const base::Context& ctx) {
  std::vector<relayChannel> chans;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, ch] : channels_) chans.push_back(ch);
  }
  for (const relayChannel& ch : chans) {
    for (const auto& [id, rec] : ch.book->Kept(timeutil::Now())) {
      if (ctx.Done()) return;
      // What the poller kept of its orders for its answer goes once the answer is recorded (a
      // restart may have come between).
      if (rec.State != vault::kRelayCommandOwed) forgetOrders(rec.Mark);
      if (rec.State == vault::kRelayCommandDone) {
        // Its answer did not reach the mailbox (or the desktop stopped before it was sure). It is
        // sent again until the phone's window for the command is over; a repeat of the command
        // is told the same meanwhile.
        if (outage_) continue;
        if (rec.ForgetAfter.Before(timeutil::Now())) {
          logf("relay: the answer to command %q never reached the mailbox; given up: %s", id,
               rec.Reason);
          markAnswered(ch, id, rec);
          continue;
        }
        answerTaken(ctx, ch, id, rec);
        continue;
      }
      if (rec.State != vault::kRelayCommandOwed) continue;
      auto cmd = UnmarshalCommand(rec.Command);
      if (!cmd) {
        finish(ctx, ch, id, refused("command could not be parsed"));
        continue;
      }
      const resumedCommand res = guarded(
          *cmd, [&] { return deps_.manual->Resume(ctx, *cmd, rec.TakenAt, rec.Before, rec.Mark); },
          resumedCommand{.state = resumedCommand::State::kDone,
                         .result = refused(std::string(kInternalErrorReason))});
      switch (res.state) {
        case resumedCommand::State::kHeld:
          if (heldSaid_.insert(id).second) {
            logf(
                "relay: command %q (%s), taken before the desktop restarted, waits until what it "
                "began is settled",
                id, cmd->Kind.String());
          }
          continue;
        case resumedCommand::State::kRun:
          if (expired(*cmd)) {
            // Nothing of it took effect, and the phone no longer waits for it: it is not
            // carried out late, and the phone hears so once.
            logf("relay: command %q (%s), taken before, expired before it could be carried out", id,
                 cmd->Kind.String());
            finish(ctx, ch, id, refused(std::string(kExpiredUncarried)));
            break;
          }
          logf(
              "relay: carrying out command %q (%s), which the desktop took but had not carried "
              "out",
              id, cmd->Kind.String());
          heldSaid_.erase(id);
          carryOut(ctx, ch, *cmd, rec);
          continue;
        case resumedCommand::State::kDone:
          logf("relay: command %q (%s), taken before, is settled: %s", id, cmd->Kind.String(),
               res.result.Reason);
          finish(ctx, ch, id, res.result);
          break;
      }
      heldSaid_.erase(id);
    }
  }
}

void relayAgent::finish(const base::Context& ctx, const relayChannel& ch,
                        const std::string& command_id, Result result) {
  if (ctx.Done()) {
    // Cut short as the desktop stops: what it did not do is still owed after the restart.
    logf("relay: command %q was cut off as the desktop stopped; it is carried on after the restart",
         command_id);
    return;
  }
  result.CommandID = command_id;
  result.At = timeutil::Now();
  std::optional<vault::RelayCommandRecord> rec = ch.book->Get(command_id);
  if (!rec) return;
  rec->State = std::string(vault::kRelayCommandDone);
  rec->OK = result.OK;
  rec->Reason = result.Reason;
  rec->Detail = result.Detail;
  rec->At = result.At;
  ch.book->Put(command_id, *rec);
  // What became of it is written before the phone is told, so that a repeat is told the same. A
  // failed write is logged; the answer still goes. Once it is written, what the poller kept of
  // its orders to tell it may go.
  if (persistChannels()) forgetOrders(rec->Mark);
  if (answer(ctx, rec->Envelope, ch.key, std::move(result))) markAnswered(ch, command_id, *rec);
}

void relayAgent::answerTaken(const base::Context& ctx, const relayChannel& ch,
                             const std::string& command_id, const vault::RelayCommandRecord& rec) {
  Result r = whatBecameOf(rec);
  r.CommandID = command_id;
  if (answer(ctx, rec.Envelope, ch.key, std::move(r))) markAnswered(ch, command_id, rec);
}

void relayAgent::markAnswered(const relayChannel& ch, const std::string& command_id,
                              vault::RelayCommandRecord rec) {
  // Written at once: a record left "done" in the file has the next start post the answer again,
  // a second answer on an envelope whose first the phone has read. Should the write fail, the
  // next start posts it once more.
  rec.State = std::string(vault::kRelayCommandAnswered);
  ch.book->Put(command_id, std::move(rec));
  (void)persistChannels();
}

bool relayAgent::answer(const base::Context& ctx, const std::string& envelope_id,
                        const std::string& key, Result result) {
  if (result.At.IsZero()) result.At = timeutil::Now();
  auto text = MarshalResult(result);
  if (!text) {
    logf("relay: could not marshal result for %q: %v", envelope_id, text.error());
    return false;
  }
  auto sealed = Seal(key, *text);
  if (!sealed) {
    logf("relay: could not seal result for %q: %v", envelope_id, sealed.error());
    return false;
  }
  auto ack = deps_.transport->RelayPostResult(ctx, deps_.deviceID, envelope_id, *sealed);
  if (!ack) {
    logf("relay: could not post result for %q: %v", envelope_id, ack.error());
    return false;
  }
  if (!ack->Accepted) {
    // The mailbox keeps one answer per envelope: one it refuses (it holds the answer already,
    // taken before the desktop could note that) is not posted again, a repeat meeting the same.
    logf("relay: the mailbox did not take the answer for %q (%s); it is not posted again",
         envelope_id, ack->Reason);
  }
  return true;
}

Result relayAgent::safeDispatch(const base::Context& ctx, const Command& cmd, base::Time taken,
                                const std::string& mark, bool& settled) {
  settled = true;
  return guarded(
      cmd, [&] { return dispatch(ctx, cmd, taken, mark, settled); },
      refused(std::string(kInternalErrorReason)));
}

Result relayAgent::dispatch(const base::Context& ctx, const Command& cmd, base::Time taken,
                            const std::string& mark, bool& settled) {
  const std::string& kind = cmd.Kind.String();
  if (kind == kKindClosePosition) {
    const double percent = cmd.Percent == 0 ? 100 : cmd.Percent;
    base::Result<void> r =
        base::TrimSpace(cmd.TicketID).empty()
            ? deps_.manual->ManualClose(ctx, cmd.ConnectionID, cmd.Symbol, percent, mark)
            : deps_.manual->ManualCloseTicket(ctx, cmd.ConnectionID, cmd.Symbol, cmd.TicketID,
                                              percent, mark);
    if (!r) {
      settled = !base::Is(r.error(), ErrStillReadBack);
      return refused(r.error().Text());
    }
    return {.OK = true, .Reason = Sprintf("closed %.0f%% of %s", percent, cmd.Symbol)};
  }
  if (kind == kKindFlattenAll) {
    const flattenReport f = deps_.manual->FlattenAll(ctx, taken, cmd.ExpiresAt);
    settled = !f.Unsettled;
    return FlattenAnswer(f);
  }
  if (kind == kKindAdjustSLTP) {
    if (!cmd.StopLoss && !cmd.TakeProfit) return refused("nothing to change");
    base::Result<void> r =
        base::TrimSpace(cmd.TicketID).empty()
            ? deps_.manual->ManualProtect(ctx, cmd.ConnectionID, cmd.Symbol, cmd.StopLoss,
                                          cmd.TakeProfit)
            : deps_.manual->ManualProtectTicket(ctx, cmd.ConnectionID, cmd.Symbol, cmd.TicketID,
                                                cmd.StopLoss, cmd.TakeProfit);
    if (!r) return refused(r.error().Text());
    return {.OK = true, .Reason = "protection updated on " + cmd.Symbol};
  }
  if (kind == kKindOpenPosition) {
    if (!(cmd.Quantity > 0)) return refused("quantity must be greater than zero");
    const std::string slug(base::TrimSpace(cmd.Slug));
    if (slug.empty()) return refused("an agent slug is required to place an entry");
    auto price = deps_.manual->ManualEntry(ctx, slug, cmd.Symbol, cmd.Side, cmd.Quantity,
                                           cmd.StopLoss, cmd.TakeProfit, mark);
    if (!price) {
      settled = !base::Is(price.error(), ErrStillReadBack);
      return refused(price.error().Text());
    }
    return {.OK = true, .Reason = Sprintf("opened %s %s at %.8f", cmd.Side, cmd.Symbol, *price)};
  }
  if (kind == kKindOpenOption) return refused("options entry is not available over the relay");
  if (kind == kKindPauseAgent) {
    const std::string slug(base::TrimSpace(cmd.Slug));
    if (slug.empty()) return refused("an agent slug is required");
    // The switch is stored in the vault: the name rule of the desktop's own switch holds here.
    if (std::string problem = settingsbackup::StoredIDProblem("slug", slug); !problem.empty()) {
      return refused(problem);
    }
    if (deps_.policy == nullptr) return refused("agent switches are not available on this install");
    // As on the desktop's switch: only an agent the user follows or owns has one.
    switch (deps_.policy->FollowsOrOwns(ctx, slug)) {
      case relayAgentPolicy::Membership::kYes:
        break;
      case relayAgentPolicy::Membership::kNo:
        return refused(
            "this agent is neither one you follow nor one of your own strategies, so it has no "
            "switch; nothing was changed -- follow it in the web app first");
      case relayAgentPolicy::Membership::kUnconfirmed:
        return refused(
            "could not confirm with Zelvor that you follow this agent (server unreachable); "
            "nothing was changed -- try again in a moment");
    }
    if (cmd.Enabled) {
      // The acknowledgement is looked up on the connection the agent really trades on; the
      // phone's connection id could name another one.
      std::optional<std::string> conn = deps_.policy->LiveMirrorConnection(slug);
      if (!conn || !deps_.policy->LiveMirrorAcknowledged(slug, *conn)) {
        return refused(std::string(kAckRefusal));
      }
    }
    const bool now = deps_.policy->SetEnabled(slug, cmd.Enabled);
    return {.OK = now == cmd.Enabled,
            .Reason = Sprintf("%s is now %s", slug, now ? "running" : "paused")};
  }
  if (kind == kKindPauseAll) {
    const bool was = deps_.manual->SetPaused(cmd.Enabled);
    std::string reason;
    if (cmd.Enabled) {
      reason = was ? "already paused"
                   : "paused: no new signals will be acted on. Open positions are UNCHANGED and "
                     "any venue-held stop still applies -- this is not a flatten";
    } else {
      reason = was ? "resumed: new signals will be acted on again" : "already running";
    }
    return {.OK = true, .Reason = std::move(reason)};
  }
  if (kind == kKindSetProtection) {
    const std::string mode = base::ToLower(base::TrimSpace(cmd.ProtectionMode));
    if (mode != "off" && mode != "basic" && mode != "helmward") {
      return refused("protection mode must be off, basic or helmward");
    }
    if (deps_.protection == nullptr) {
      return refused("protection settings are not available on this install");
    }
    base::Result<bool> armed = deps_.protection->SaveProtectionMode(mode);
    if (!armed) return refused(armed.error().Text());
    // The mode alone protects nothing: the phone is told when protection is not armed, and
    // that arming is the desktop's.
    if (*armed || mode == "off") return {.OK = true, .Reason = "protection mode is now " + mode};
    return {.OK = true,
            .Reason = "protection mode is now " + mode +
                      ", but protection is NOT armed, so it acts on no position -- arm it on the "
                      "desktop's Protection screen"};
  }
  // Admission refuses every other kind.
  return refused(Errorf("%w: %q", ErrUnknownKind, kind).Text());
}

}  // namespace zelvor::relay
