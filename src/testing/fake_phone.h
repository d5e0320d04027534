// FakePhone: a scripted phone for the relay, for tests. It speaks the relay protocol from the
// phone's side with the platform's own relay cryptography: it reads a pairing payload, makes its
// key-agreement and signing keys, derives the channel key, seals the pairing proof and registers
// at the fake cloud's relay mailbox; it then seals and signs commands, posts them to the
// mailbox and opens the desktop's sealed results. It can also misbehave on purpose: a forged
// signature, a replayed envelope, a command under an unknown pairing.
//
// Thread-safety: one phone is driven by one test thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "testing/fake_cloud.h"

namespace zelvor::testing {

class FakePhone {
 public:
  // A phone with fresh keys that calls itself label (may be empty).
  static base::Result<std::unique_ptr<FakePhone>> New(FakeCloud* cloud, std::string label);

  // Reads the pairing payload (the JSON "/relay/pair" answers), derives the channel key and
  // registers the pairing at the mailbox. Gives the pair id.
  base::Result<std::string> Pair(std::string_view payload_json);
  const std::string& PairID() const { return pairID_; }

  // A well-formed command of the kind: the next command id and sequence number of this phone,
  // issued now and expiring in a minute. Add the kind's own keys before sending.
  base::json::Value NextCommand(std::string_view kind);

  // Seals and signs the command's JSON text and posts it; gives the envelope id.
  base::Result<std::string> Send(const base::json::Value& command);
  base::Result<std::string> SendText(std::string_view text);
  // The same, signed by a key the desktop does not know.
  base::Result<std::string> SendForged(std::string_view text);
  // The same, sent under another pairing id.
  base::Result<std::string> SendAs(std::string_view pair_id, std::string_view text);
  // The exact bytes of an earlier envelope, posted again (a captured command replayed).
  base::Result<std::string> Replay(std::string_view envelope_id);

  // Waits (up to limit) for the desktop's result of the envelope and opens it.
  base::Result<base::json::Value> AwaitResult(std::string_view envelope_id,
                                              base::Duration limit = 30 * base::Second);

 private:
  FakePhone() = default;
  base::Result<std::string> post(std::string_view pair_id, std::string_view text,
                                 const base::EcP256PrivateKey& signer);

  FakeCloud* cloud_ = nullptr;
  std::string label_;
  std::unique_ptr<base::EcP256PrivateKey> ecdh_;
  std::unique_ptr<base::EcP256PrivateKey> signer_;
  std::string channelKey_;
  std::string pairID_;
  std::string deviceID_;
  std::int64_t seq_ = 0;
  std::map<std::string, std::pair<std::string, std::string>> sent_;  // envelope -> bytes, sig
};

}  // namespace zelvor::testing
