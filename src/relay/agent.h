// The desktop end of the phone relay. The agent keeps the desktop's relay key and the paired
// phones' channels in the vault, makes pairing payloads for the desktop user interface,
// completes the pairings phones register at the cloud service's relay mailbox, and polls the
// mailbox for sealed commands. Each command is opened, checked for the phone's signature,
// admitted by that phone's replay window, carried out through the poller or the agent policy,
// and answered with a sealed result.
//
// Every check of a command (known pair, seal, signature, admission) runs before anything acts
// on it. Each phone has a replay window of its own (one phone's numbers never block another's),
// and the window is stored with the phone's channel before the command runs, so a restart never
// takes a captured command a second time. The command itself is stored in that same write, owed
// until it has run, with a mark its orders carry: a restart before its answer carries it on by
// what the records of those orders say (never written: it runs now; on their way: it waits for
// their read-back; done: their outcome is its answer), never by what its positions did since. A
// command whose order got no answer waits the same way, and its one answer says what the venue
// showed. A command is its id and what it asks for: a repeat of one taken before (a phone that
// got no answer sends it again) is answered with what became of it, never carried out twice, and
// another command under a taken id is refused. Each envelope gets one answer. An answer is owed
// on disk too, until the mailbox took it, and its taking is on disk before anything goes on.
//
// Thread-safety: the relay task (PollOnce) and the control API's handlers (NewPairingPayload,
// forget, the status and revoke routes) call the agent at the same time. The agent's mutex
// guards only the nonces and the channels and is never held across a mailbox call, a vault
// write or a poller call. Commands run one after another on the relay task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "relay/crypto.h"
#include "relay/envelope.h"
#include "vault/records.h"
#include "zelvor/relay_mailbox.h"

namespace zelvor::vault {
class Vault;
}

namespace zelvor::relay {

// How long a pairing nonce is accepted.
inline constexpr base::Duration kPairingNonceLifetime = 5 * base::Minute;
// How many pairing nonces live at once: a new code retires the oldest beyond these, so that
// codes asked for in a loop cannot pile up (each pending pairing is tried against every one).
inline constexpr std::size_t kMaxLivePairingNonces = 5;
// How long a command id is remembered past its command's expiry.
inline constexpr base::Duration kReplayTTL = 120 * base::Second;

// A poller operation whose order got no answer from its venue: what became of it is read back
// there, and the command is answered once that is known, not with the word that it may have gone
// through.
inline const base::Error ErrStillReadBack =
    base::NewError("relay: the command's order is still being read back at its venue");

// The answer of a command cut off by a restart before anything of it took effect, and expired
// since: it is not carried out.
inline constexpr std::string_view kExpiredUncarried =
    "the desktop stopped before it could carry out this command, and it has expired since, so it "
    "was not carried out -- send it again if you still want it";

// The answer of a command that failed unexpectedly inside its handler.
inline constexpr std::string_view kInternalErrorReason =
    "internal error on the desktop; the command was not completed -- check the desktop and try "
    "again";

// The cloud service's relay mailbox as the agent uses it.
class relayTransport {
 public:
  virtual ~relayTransport() = default;
  virtual base::Result<zelvor::RelayPairsResponse> RelayPairs(const base::Context& ctx,
                                                              std::string_view device_id) = 0;
  virtual base::Result<zelvor::RelayAck> RelayConfirmPair(const base::Context& ctx,
                                                          std::string_view device_id,
                                                          std::string_view pair_id) = 0;
  virtual base::Result<zelvor::RelayAck> RelayRevokePair(const base::Context& ctx,
                                                         std::string_view pair_id) = 0;
  virtual base::Result<zelvor::RelayCommandsResponse> RelayCollectCommands(
      const base::Context& ctx, std::string_view device_id) = 0;
  virtual base::Result<zelvor::RelayAck> RelayPostResult(const base::Context& ctx,
                                                         std::string_view device_id,
                                                         std::string_view envelope_id,
                                                         std::string_view sealed_result) = 0;
};

// The mailbox endpoints of the cloud client.
class mailboxTransport final : public relayTransport {
 public:
  explicit mailboxTransport(std::shared_ptr<zelvor::RelayMailbox> mailbox)
      : mailbox_(std::move(mailbox)) {}
  base::Result<zelvor::RelayPairsResponse> RelayPairs(const base::Context& ctx,
                                                      std::string_view device_id) override {
    return mailbox_->RelayPairs(ctx, device_id);
  }
  base::Result<zelvor::RelayAck> RelayConfirmPair(const base::Context& ctx,
                                                  std::string_view device_id,
                                                  std::string_view pair_id) override {
    return mailbox_->RelayConfirmPair(ctx, device_id, pair_id);
  }
  base::Result<zelvor::RelayAck> RelayRevokePair(const base::Context& ctx,
                                                 std::string_view pair_id) override {
    return mailbox_->RelayRevokePair(ctx, pair_id);
  }
  base::Result<zelvor::RelayCommandsResponse> RelayCollectCommands(
      const base::Context& ctx, std::string_view device_id) override {
    return mailbox_->RelayCollectCommands(ctx, device_id);
  }
  base::Result<zelvor::RelayAck> RelayPostResult(const base::Context& ctx,
                                                 std::string_view device_id,
                                                 std::string_view envelope_id,
                                                 std::string_view sealed_result) override {
    return mailbox_->RelayPostResult(ctx, device_id, envelope_id, sealed_result);
  }

 private:
  std::shared_ptr<zelvor::RelayMailbox> mailbox_;
};

// What flatten-all did, as the phone is told.
struct flattenReport {
  std::vector<std::string> Closed;
  std::vector<std::string> Skipped;
  std::vector<std::string> Failed;
  std::vector<std::string> Cleared;
  std::string Summary;  // the poller's summary line
  bool AllFlat = false;
  // A close whose answer was lost is read back, and the flatten finishes once it is known: what
  // it came to is not told yet.
  bool Unsettled = false;
};

// The phone's answer to a flatten: "ok" when all is flat, the summary, and a line per position.
Result FlattenAnswer(const flattenReport& f);

// What became of a command taken before a restart and not answered (relayManual::Resume).
struct resumedCommand {
  enum class State {
    kHeld,  // a step it may have begun is still owed: asked again on the next poll
    kRun,   // it never took effect: it is carried out now
    kDone,  // what it would change shows that it ran: result says what became of it
  };
  State state = State::kHeld;
  Result result;
};

// The poller's operations a phone command reaches. Each takes the poller's own locks. A close or
// an entry carries the command's mark: its order's record keeps it, and so does what the order
// leaves (the twin an entry opens, the remainder a close leaves), so that a restart can tell by
// the mark alone what became of it. One whose order got no answer fails with ErrStillReadBack.
class relayManual {
 public:
  virtual ~relayManual() = default;
  virtual base::Result<void> ManualClose(const base::Context& ctx, const std::string& connection_id,
                                         const std::string& symbol, double percent,
                                         const std::string& mark) = 0;
  virtual base::Result<void> ManualCloseTicket(const base::Context& ctx,
                                               const std::string& connection_id,
                                               const std::string& symbol, const std::string& ticket,
                                               double percent, const std::string& mark) = 0;
  virtual base::Result<void> ManualProtect(const base::Context& ctx,
                                           const std::string& connection_id,
                                           const std::string& symbol,
                                           std::optional<double> stop_loss,
                                           std::optional<double> take_profit) = 0;
  virtual base::Result<void> ManualProtectTicket(const base::Context& ctx,
                                                 const std::string& connection_id,
                                                 const std::string& symbol,
                                                 const std::string& ticket,
                                                 std::optional<double> stop_loss,
                                                 std::optional<double> take_profit) = 0;
  // Places a manual entry with no signal summary and the default entry options; gives the
  // fill's price.
  virtual base::Result<double> ManualEntry(const base::Context& ctx, const std::string& slug,
                                           const std::string& symbol, const std::string& side,
                                           double quantity, std::optional<double> stop_loss,
                                           std::optional<double> take_profit,
                                           const std::string& mark) = 0;
  // Closes every position opened by opened_by (the instant the command was taken: the ones the
  // phone meant), one at a time; what a restart cuts off is carried on only until `until` (the
  // command's expiry; zero: no end).
  virtual flattenReport FlattenAll(const base::Context& ctx, base::Time opened_by,
                                   base::Time until) = 0;
  // Sets the pause switch and returns whether execution was paused before.
  virtual bool SetPaused(bool paused) = 0;
  virtual bool Paused() const = 0;

  // What the command would change, read as it is taken and stored with it, so that a restart
  // can tell whether it ran (the position a close takes from); may be empty.
  virtual std::string Before(const Command& cmd) = 0;
  // A command taken at `taken` (before and mark with it) that is still owed: a restart cut it
  // off before its answer, or an order of it is read back. Decided by its own records (the
  // orders its mark names), never by what its positions did since.
  virtual resumedCommand Resume(const base::Context& ctx, const Command& cmd, base::Time taken,
                                std::string_view before, const std::string& mark) = 0;
  // What became of the command is recorded with it: what the poller kept of its orders for that
  // (the records its mark names) may go.
  virtual void Answered(const std::string& mark) = 0;
};

// The protection settings' save path: the mode is validated, stored before it is put in force,
// its change is logged and backed up, as a save from the desktop's Protection screen. Only the
// mode changes: arming, and Helmward's automated closes, stay the screen's to confirm.
class relayProtection {
 public:
  virtual ~relayProtection() = default;
  // Whether local protection is armed once the mode is in force; fails with the refusal's text
  // (a validation message or a failed store).
  virtual base::Result<bool> SaveProtectionMode(const std::string& mode) = 0;
};

// The auto-execute switches and the live-account acknowledgements.
class relayAgentPolicy {
 public:
  virtual ~relayAgentPolicy() = default;
  // Whether the user follows the agent or owns it as a strategy, as the desktop's switch asks:
  // an agent the process knows, else one the cloud service lists now. kUnconfirmed when the
  // service could not be read. Only such an agent has a switch.
  enum class Membership { kYes, kNo, kUnconfirmed };
  virtual Membership FollowsOrOwns(const base::Context& ctx, const std::string& slug) = 0;
  // The connection the agent trades on, as the poller's execution configuration says; none
  // while that is not known.
  virtual std::optional<std::string> LiveMirrorConnection(std::string_view slug) = 0;
  virtual bool LiveMirrorAcknowledged(std::string_view slug,
                                      std::string_view connection_id) const = 0;
  // Sets the switch and gives the state now in force.
  virtual bool SetEnabled(std::string_view slug, bool on) = 0;
};

// What the desktop user interface shows the phone to start a pairing.
struct PairingPayload {
  std::string DeviceID;
  zelvor::Bytes DesktopECDHPub;  // the 65-byte uncompressed point
  zelvor::Bytes PairingNonce;
  base::Time ExpiresAt;  // UTC
};

constexpr auto JsonFields(base::json::Tag<PairingPayload>) {
  namespace json = base::json;
  return std::make_tuple(json::Field("device_id", &PairingPayload::DeviceID),
                         json::Field("desktop_ecdh_pub", &PairingPayload::DesktopECDHPub),
                         json::Field("pairing_nonce", &PairingPayload::PairingNonce),
                         json::Field("expires_at", &PairingPayload::ExpiresAt));
}

// One line of the agent's log, already formatted.
using relayLogFunc = std::function<void(std::string_view line)>;

struct relayAgentDeps {
  std::shared_ptr<vault::Vault> vault;  // none: nothing is persisted
  std::string deviceID;
  std::shared_ptr<relayTransport> transport;
  std::shared_ptr<relayManual> manual;
  std::shared_ptr<relayAgentPolicy> policy;     // none: agent switches are refused
  std::shared_ptr<relayProtection> protection;  // none: protection changes are refused
  relayLogFunc log;                             // none: lines are dropped
};

class relayAgent {
 public:
  relayAgent(const relayAgent&) = delete;
  relayAgent& operator=(const relayAgent&) = delete;

  // A fresh pairing payload; fails only when the random source does.
  base::Result<PairingPayload> NewPairingPayload();
  // One poll of the mailbox: pairings first, then the commands taken before a restart that are
  // still owed (and answers the mailbox has not taken), then the waiting commands.
  void PollOnce(const base::Context& ctx);
  // Drops one channel and persists the channels when it existed.
  void forget(const std::string& pair_id);

  // The pair ids of the channels held now, sorted.
  std::vector<std::string> channelIDs() const;
  const std::string& deviceID() const { return deps_.deviceID; }
  relayTransport& transport() const { return *deps_.transport; }
  relayManual& manual() const { return *deps_.manual; }

 private:
  friend base::Result<std::unique_ptr<relayAgent>> newRelayAgent(relayAgentDeps deps);
  struct nonceEntry {
    std::string nonce;
    base::Time expires;
    std::uint64_t made = 0;  // order of making: the oldest is retired first
  };
  // The commands one phone's window took (command id -> record).
  struct commandBook {
    mutable std::mutex mu;  // guards records
    std::map<std::string, vault::RelayCommandRecord> records;

    std::optional<vault::RelayCommandRecord> Get(const std::string& id) const;
    // The record of a command the phone's window still holds taken at now: none once an
    // answered command's window is over (its id may then be used again).
    std::optional<vault::RelayCommandRecord> Taken(const std::string& id, base::Time now) const;
    void Put(const std::string& id, vault::RelayCommandRecord record);
    void Remove(const std::string& id);
    // Every record kept, less the answered ones the window may have forgotten by now.
    std::map<std::string, vault::RelayCommandRecord> Kept(base::Time now) const;
  };
  struct relayChannel {
    std::string key;
    PublicKey signingKey;
    std::string pairID;
    std::string label;
    std::shared_ptr<ReplayWindow> window;  // this phone's alone
    std::shared_ptr<commandBook> book = std::make_shared<commandBook>();
  };

  explicit relayAgent(relayAgentDeps deps) : deps_(std::move(deps)) {}

  template <class... Args>
  void logf(std::string_view format, const Args&... args) const;
  void loadChannels();
  base::Result<void> persistChannels();
  void syncPairs(const base::Context& ctx);
  std::optional<std::string> deriveFor(base::Time now, const zelvor::RelayPair& pair);
  void handle(const base::Context& ctx, const zelvor::RelayCommand& envelope);
  // Carries on the commands taken before a restart that have no answer yet, and sends again the
  // answers the mailbox has not taken.
  void resumeOwed(const base::Context& ctx);
  // Records what became of a command taken on the channel, then answers its envelope.
  void finish(const base::Context& ctx, const relayChannel& ch, const std::string& command_id,
              Result result);
  // Posts the answer a done command's record keeps to the envelope it came in.
  void answerTaken(const base::Context& ctx, const relayChannel& ch, const std::string& command_id,
                   const vault::RelayCommandRecord& rec);
  // The mailbox took the command's answer: so recorded, on disk.
  void markAnswered(const relayChannel& ch, const std::string& command_id,
                    vault::RelayCommandRecord rec);
  // True when the mailbox took the answer.
  bool answer(const base::Context& ctx, const std::string& envelope_id, const std::string& key,
              Result result);
  // Carries out the command (its orders under mark). settled turns false when an order of it
  // got no answer and is read back: the command stays owed, unanswered, until that is known.
  Result safeDispatch(const base::Context& ctx, const Command& cmd, base::Time taken,
                      const std::string& mark, bool& settled);
  Result dispatch(const base::Context& ctx, const Command& cmd, base::Time taken,
                  const std::string& mark, bool& settled);
  // Whether a command under the id of one the channel took is that command again, or another one
  // under an id still taken (refused).
  bool repeatOrTaken(const relayChannel& ch, const vault::RelayCommandRecord& rec,
                     const Command& cmd) const;
  // Carries out a command taken on the channel, and answers it once it is settled.
  void carryOut(const base::Context& ctx, const relayChannel& ch, const Command& cmd,
                const vault::RelayCommandRecord& rec);
  // Tells the poller once per run that a command's outcome is recorded (relayManual::Answered).
  void forgetOrders(const std::string& mark);
  // Runs fn, turning a fault that escapes it into a logged line and the internal-error answer.
  template <class T, class Fn>
  T guarded(const Command& cmd, Fn fn, T on_fault);

  relayAgentDeps deps_;
  std::optional<PrivateKey> key_;
  bool outage_ = false;  // relay task only
  std::set<std::string> heldSaid_;  // commands whose wait was logged; relay task only
  std::set<std::string> forgotten_;  // marks whose orders' records were let go; relay task only

  mutable std::mutex mu_;  // guards nonces_ and channels_
  std::map<std::string, nonceEntry> nonces_;
  std::uint64_t noncesMade_ = 0;
  std::map<std::string, relayChannel> channels_;
};

// Builds the agent: the relay key from the vault (a fresh one stored when there is none or it
// is unusable), and the channels the vault keeps. Fails only when no key can be made.
base::Result<std::unique_ptr<relayAgent>> newRelayAgent(relayAgentDeps deps);

}  // namespace zelvor::relay
