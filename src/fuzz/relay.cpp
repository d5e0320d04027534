// The phone relay: a real relay agent, paired with a phone played here, polls a mailbox that
// answers in process. The first byte chooses what the input is:
//   0  the plaintext of a command, sealed under the channel key and signed by the phone, so
//      that it passes decryption and signature and reaches the command parser, the replay
//      window and the command handlers (which act on stand-ins of the poller and settings);
//   1  the mailbox's listing of waiting commands (the envelopes' outer form: ids, Base64
//      ciphertexts and signatures) under a live pairing;
//   2  the mailbox's listing of pairings (phone keys and proofs) under a live pairing nonce;
//   3  a signature byte count n, then n bytes of signature, then a command sealed properly
//      under that signature.
// Each input builds its own agent and clock, so nothing carries over from one input to the
// next.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "fuzz/answer_transport.h"
#include "fuzz/targets.h"
#include "relay/agent.h"
#include "relay/crypto.h"
#include "timeutil/timeutil.h"
#include "zelvor/client.h"
#include "zelvor/relay_mailbox.h"

namespace zelvor::fuzz {

namespace {

namespace zc = ::zelvor::zelvor;

// The instant every input runs at; the seeds' commands are issued just before it.
const base::Time kNow = base::Time::Date(2026, 1, 1, 12, 0, 0);

class StandInManual : public relay::relayManual {
 public:
  base::Result<void> ManualClose(const base::Context&, const std::string&, const std::string&,
                                 double, const std::string&) override {
    return {};
  }
  base::Result<void> ManualCloseTicket(const base::Context&, const std::string&, const std::string&,
                                       const std::string&, double, const std::string&) override {
    return {};
  }
  base::Result<void> ManualProtect(const base::Context&, const std::string&, const std::string&,
                                   std::optional<double>, std::optional<double>) override {
    return {};
  }
  base::Result<void> ManualProtectTicket(const base::Context&, const std::string&,
                                         const std::string&, const std::string&,
                                         std::optional<double>, std::optional<double>) override {
    return {};
  }
  base::Result<double> ManualEntry(const base::Context&, const std::string&, const std::string&,
                                   const std::string&, double, std::optional<double>,
                                   std::optional<double>, const std::string&) override {
    return 101.5;
  }
  relay::flattenReport FlattenAll(const base::Context&, base::Time, base::Time) override {
    return {.Closed = {"BTCUSDT"}, .Failed = {"ETHUSDT: venue down"}, .Summary = "1 closed"};
  }
  bool SetPaused(bool paused) override {
    const bool was = paused_;
    paused_ = paused;
    return was;
  }
  bool Paused() const override { return paused_; }
  std::string Before(const relay::Command&) override { return ""; }
  relay::resumedCommand Resume(const base::Context&, const relay::Command&, base::Time,
                               std::string_view, const std::string&) override {
    return {.state = relay::resumedCommand::State::kRun};
  }
  void Answered(const std::string&) override {}

 private:
  bool paused_ = false;
};

class StandInPolicy : public relay::relayAgentPolicy {
 public:
  Membership FollowsOrOwns(const base::Context&, const std::string&) override {
    return Membership::kYes;
  }
  std::optional<std::string> LiveMirrorConnection(std::string_view) override { return "conn-1"; }
  bool LiveMirrorAcknowledged(std::string_view, std::string_view) const override { return true; }
  bool SetEnabled(std::string_view, bool on) override { return on; }
};

class StandInProtection : public relay::relayProtection {
 public:
  base::Result<bool> SaveProtectionMode(const std::string&) override { return false; }
};

// The phone's two keys, fixed so that every run pairs alike.
struct Phone {
  base::EcP256PrivateKey ecdh;
  base::EcP256PrivateKey signer;
};

const Phone& phone() {
  static const Phone p{*base::EcP256PrivateKey::FromScalar(std::string(32, '\x11')),
                       *base::EcP256PrivateKey::FromScalar(std::string(32, '\x22'))};
  return p;
}

std::string listing(const zc::RelayCommandsResponse& r) { return *base::json::Marshal(r); }

struct ClockAt {
  ClockAt() {
    timeutil::SetClockForTest([] { return kNow; });
  }
  ~ClockAt() { timeutil::ResetClockForTest(); }
};

}  // namespace

int FuzzRelay(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0] % 4;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  ClockAt clock;
  base::LogCapture quiet;
  std::string pairs = R"({"pairs":[],"total":0})";
  std::string commands = R"({"commands":[],"total":0})";
  auto http = std::make_shared<AnswerTransport>(
      [&](std::string_view method, std::string_view path) -> std::pair<int, std::string> {
        if (path.ends_with("/pairs") || path.ends_with("/pair/pending")) return {200, pairs};
        if (method == "GET" && path.ends_with("/commands")) return {200, commands};
        return {200, R"({"accepted":true})"};
      });
  // No time-out: a deadline would wake the contexts' timer thread, which outlives the input.
  auto client = zc::NewClient("https://cloud.example",
                              zc::ClientOptions{.timeout = base::Duration(), .transport = http});
  client->SetTokens("access", "refresh");
  auto agent = relay::newRelayAgent({.deviceID = "desk-1",
                                     .transport = std::make_shared<relay::mailboxTransport>(
                                         std::make_shared<zc::RelayMailbox>(client)),
                                     .manual = std::make_shared<StandInManual>(),
                                     .policy = std::make_shared<StandInPolicy>(),
                                     .protection = std::make_shared<StandInProtection>()});
  if (!agent) return 0;

  // The phone reads the pairing payload and registers, as a real one would.
  auto payload = (*agent)->NewPairingPayload();
  if (!payload) return 0;
  auto desktop = relay::ParseECDHPublic(payload->DesktopECDHPub);
  auto key = relay::DeriveChannelKey(phone().ecdh, *desktop, payload->PairingNonce);
  auto proof = relay::Seal(*key, relay::kPairingProofLabel);
  zc::RelayPairsResponse pairing{.Pairs = {{.ID = "pair-1",
                                            .DeviceID = "desk-1",
                                            .PhoneECDHPub = phone().ecdh.PublicPoint(),
                                            .PhoneECDSAPub = phone().signer.PublicPoint(),
                                            .Proof = *proof,
                                            .Status = "pending",
                                            .CreatedAt = kNow}},
                                 .Total = 1};
  pairs = *base::json::Marshal(pairing);

  auto envelope = [&](std::string_view plaintext, std::string signature) {
    return zc::RelayCommand{.ID = "env-1",
                            .PairID = "pair-1",
                            .Ciphertext = *relay::Seal(*key, plaintext),
                            .Signature = std::move(signature),
                            .CreatedAt = kNow,
                            .ExpiresAt = kNow.Add(base::Minute)};
  };
  switch (mode) {
    case 0:
      commands = listing(
          {.Commands = {envelope(input, *base::EcdsaSign(phone().signer, input))}, .Total = 1});
      break;
    case 1:
      commands = std::string(input);
      break;
    case 2:
      pairs = std::string(input);
      break;
    case 3: {
      const std::size_t n = input.empty() ? 0 : static_cast<unsigned char>(input[0]);
      const std::string_view rest = input.empty() ? input : input.substr(1);
      const std::string_view sig = rest.substr(0, std::min(n, rest.size()));
      commands =
          listing({.Commands = {envelope(rest.substr(sig.size()), std::string(sig))}, .Total = 1});
      break;
    }
  }
  (*agent)->PollOnce(base::Background());
  return 0;
}

}  // namespace zelvor::fuzz
