/*
 * Plays the phone's side of the relay: it pairs from a desktop's payload, queues sealed and signed
 * commands in the fake cloud and polls for sealed results. Pair must succeed before a send, since
 * it sets the channel key, device id and pair id that sending uses. The Send methods all go
 * through post, which keeps each envelope in sent_ for Replay. Nothing here takes a lock, so calls
 * on one phone must not overlap.
 */
#include "testing/fake_phone.h"

#include <chrono>
#include <thread>

#include "base/format.h"
#include "relay/agent.h"
#include "relay/crypto.h"
#include "timeutil/timeutil.h"

namespace zelvor::testing {

base::Result<std::unique_ptr<FakePhone>> FakePhone::New(FakeCloud* cloud, std::string label) {
  auto ecdh = base::EcP256PrivateKey::Generate();
  if (!ecdh) return base::Unexpected(ecdh.error());
  auto signer = base::EcP256PrivateKey::Generate();
  if (!signer) return base::Unexpected(signer.error());
  std::unique_ptr<FakePhone> p(new FakePhone());
  p->cloud_ = cloud;
  p->label_ = std::move(label);
  p->ecdh_ = std::make_unique<base::EcP256PrivateKey>(std::move(*ecdh));
  p->signer_ = std::make_unique<base::EcP256PrivateKey>(std::move(*signer));
  return p;
}

// Sealing a fixed label under the derived key shows that the phone holds that key. Members are set
// after the last step that can return an error, so such a failure leaves an earlier pairing
// intact.
base::Result<std::string> FakePhone::Pair(std::string_view payload_json) {
  auto payload = base::json::Unmarshal<relay::PairingPayload>(payload_json);
  if (!payload) return base::Unexpected(payload.error());
  auto desktop = relay::ParseECDHPublic(payload->DesktopECDHPub);
  if (!desktop) return base::Unexpected(desktop.error());
  auto key = relay::DeriveChannelKey(*ecdh_, *desktop, payload->PairingNonce);
  if (!key) return base::Unexpected(key.error());
  auto proof = relay::Seal(*key, relay::kPairingProofLabel);
  if (!proof) return base::Unexpected(proof.error());
  channelKey_ = std::move(*key);
  deviceID_ = payload->DeviceID;
  pairID_ = cloud_->RelayRegisterPair(payload->DeviceID, ecdh_->PublicPoint(),
                                      signer_->PublicPoint(), *proof, label_);
  return pairID_;
}

// The sequence number advances when a command is built, not when it is sent, so a discarded
// command leaves a gap.
base::json::Value FakePhone::NextCommand(std::string_view kind) {
  ++seq_;
  const base::Time now = timeutil::Now();
  return base::json::Value::Object()
      .Set("command_id", base::Sprintf("%s-%d", pairID_, seq_))
      .Set("seq", seq_)
      .Set("kind", std::string(kind))
      .Set("issued_at", now.UTC().Format(base::kRFC3339Nano))
      .Set("expires_at", now.Add(base::Minute).UTC().Format(base::kRFC3339Nano));
}

// The signature covers the plain text, not the sealed bytes. pair_id only labels the envelope;
// sealing uses this phone's own channel key.
base::Result<std::string> FakePhone::post(std::string_view pair_id, std::string_view text,
                                          const base::EcP256PrivateKey& signer) {
  auto sealed = relay::Seal(channelKey_, text);
  if (!sealed) return base::Unexpected(sealed.error());
  auto sig = base::EcdsaSign(signer, text);
  if (!sig) return base::Unexpected(sig.error());
  std::string id = cloud_->RelayEnqueueCommand(deviceID_, pair_id, *sealed, *sig);
  sent_[id] = {std::move(*sealed), std::move(*sig)};
  return id;
}

base::Result<std::string> FakePhone::Send(const base::json::Value& command) {
  auto text = command.Dump();
  if (!text) return base::Unexpected(text.error());
  return SendText(*text);
}

base::Result<std::string> FakePhone::SendText(std::string_view text) {
  return post(pairID_, text, *signer_);
}

// The text is sealed correctly; only the signature is wrong, made with a fresh key that no pairing
// registered.
base::Result<std::string> FakePhone::SendForged(std::string_view text) {
  auto other = base::EcP256PrivateKey::Generate();
  if (!other) return base::Unexpected(other.error());
  return post(pairID_, text, *other);
}

base::Result<std::string> FakePhone::SendAs(std::string_view pair_id, std::string_view text) {
  return post(pair_id, text, *signer_);
}

base::Result<std::string> FakePhone::Replay(std::string_view envelope_id) {
  auto it = sent_.find(std::string(envelope_id));
  if (it == sent_.end()) {
    return base::Unexpected(base::Errorf("fake phone: no envelope %s was sent", envelope_id));
  }
  // Copied, so the first envelope stays in sent_ and can be replayed again.
  auto [sealed, sig] = it->second;
  std::string id = cloud_->RelayEnqueueCommand(deviceID_, pairID_, sealed, sig);
  sent_[id] = {std::move(sealed), std::move(sig)};
  return id;
}

// Looks for the result before checking the time, so even a zero limit gets one look. A result that
// does not open ends the wait with its error.
base::Result<base::json::Value> FakePhone::AwaitResult(std::string_view envelope_id,
                                                       base::Duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit.Chrono();
  for (;;) {
    if (auto sealed = cloud_->RelayResult(envelope_id)) {
      auto text = relay::Open(channelKey_, *sealed);
      if (!text) return base::Unexpected(text.error());
      return base::json::Parse(*text);
    }
    if (std::chrono::steady_clock::now() > until) {
      return base::Unexpected(base::Errorf("fake phone: no result for %s", envelope_id));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zelvor::testing
