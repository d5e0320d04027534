// The cloud service's relay mailbox: the six endpoints through which the paired phone's sealed
// commands reach the desktop, the desktop's sealed results go back, and phone pairings are
// listed, confirmed and revoked.
//
// The service stores and forwards opaque bytes; sealing, signatures and the command format
// belong to the relay. Byte fields travel as standard, padded Base64 text. Every request goes
// through the shared Client's request core with the bearer token, so the core's failure kinds
// apply unchanged (ErrUnauthorized after one rotation, ErrNotFound, ErrTransport,
// StatusError, "decode response" for an answer that cannot be read), and a failed call
// returns no answer. Ids put into a path are path-escaped; an id that is empty, "." or ".."
// is refused before anything is sent, since it would address another path of the service.
//
// Thread-safety: RelayMailbox keeps no state of its own beside the shared Client, so it may
// be called from any number of threads at once (the relay task and the control API's
// handlers do). The records are plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "zelvor/client.h"

namespace zelvor::zelvor {

// Bytes that travel as standard, padded Base64 text in JSON; in memory the raw bytes, usable
// wherever a std::string is. Decoding is strict: text that is not exact Base64 is refused.
struct Bytes : std::string {
  using std::string::string;
  Bytes(std::string s) : std::string(std::move(s)) {}  // NOLINT: raw bytes convert freely
  std::string MarshalText() const;
  base::Result<void> UnmarshalText(std::string_view text);
};

// One phone pairing as the mailbox lists it. A pair waiting for the desktop's confirmation
// has the Status "pending". An empty Proof is left out of the JSON.
struct RelayPair {
  std::string ID;
  std::string DeviceID;
  Bytes PhoneECDHPub;   // the phone's key-agreement public key
  Bytes PhoneECDSAPub;  // the phone's signature public key
  Bytes Proof;          // the phone's pairing proof
  std::string Status;
  std::string Label;  // a name the user gave the phone; left out when empty
  base::Time CreatedAt;

  base::Result<std::string> MarshalJSON() const;
  base::Result<void> UnmarshalJSON(std::string_view text);
};

struct RelayPairsResponse {
  std::vector<RelayPair> Pairs;
  std::int64_t Total = 0;
};

// One sealed phone command waiting for the device.
struct RelayCommand {
  std::string ID;      // the mailbox's id, under which the result is posted
  std::string PairID;  // the pairing that sent it
  Bytes Ciphertext;
  Bytes Signature;
  base::Time CreatedAt;
  base::Time ExpiresAt;
};

struct RelayCommandsResponse {
  std::vector<RelayCommand> Commands;
  std::int64_t Total = 0;
};

// The service's acknowledgement.
struct RelayAck {
  bool Accepted = false;
  std::string Reason;  // left out when empty
};

struct RelayConfirmRequest {
  std::string DeviceID;
  std::string PairID;
};

struct RelayResultRequest {
  std::string DeviceID;
  Bytes ResultCiphertext;
};

constexpr auto JsonFields(json::Tag<RelayPairsResponse>) {
  return std::make_tuple(json::Field("pairs", &RelayPairsResponse::Pairs),
                         json::Field("total", &RelayPairsResponse::Total));
}

constexpr auto JsonFields(json::Tag<RelayCommand>) {
  return std::make_tuple(json::Field("id", &RelayCommand::ID),
                         json::Field("pair_id", &RelayCommand::PairID),
                         json::Field("ciphertext", &RelayCommand::Ciphertext),
                         json::Field("signature", &RelayCommand::Signature),
                         json::Field("created_at", &RelayCommand::CreatedAt),
                         json::Field("expires_at", &RelayCommand::ExpiresAt));
}

constexpr auto JsonFields(json::Tag<RelayCommandsResponse>) {
  return std::make_tuple(json::Field("commands", &RelayCommandsResponse::Commands),
                         json::Field("total", &RelayCommandsResponse::Total));
}

constexpr auto JsonFields(json::Tag<RelayAck>) {
  return std::make_tuple(json::Field("accepted", &RelayAck::Accepted),
                         json::Field("reason", &RelayAck::Reason, json::kOmitEmpty));
}

constexpr auto JsonFields(json::Tag<RelayConfirmRequest>) {
  return std::make_tuple(json::Field("device_id", &RelayConfirmRequest::DeviceID),
                         json::Field("pair_id", &RelayConfirmRequest::PairID));
}

constexpr auto JsonFields(json::Tag<RelayResultRequest>) {
  return std::make_tuple(json::Field("device_id", &RelayResultRequest::DeviceID),
                         json::Field("result_ciphertext", &RelayResultRequest::ResultCiphertext));
}

// The mailbox endpoints over the one shared Client (its tokens, rotation and transport).
class RelayMailbox {
 public:
  explicit RelayMailbox(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  // GET /api/v1/desktop-relay/pair/pending?device_id=...: pairings waiting for the desktop.
  base::Result<RelayPairsResponse> RelayPendingPairs(const base::Context& ctx,
                                                     std::string_view device_id) const;
  // GET /api/v1/desktop-relay/pairs?device_id=...: the device's pairings.
  base::Result<RelayPairsResponse> RelayPairs(const base::Context& ctx,
                                              std::string_view device_id) const;
  // POST /api/v1/desktop-relay/pair/confirm.
  base::Result<RelayAck> RelayConfirmPair(const base::Context& ctx, std::string_view device_id,
                                          std::string_view pair_id) const;
  // DELETE /api/v1/desktop-relay/pair/<pair id>, without a body.
  base::Result<RelayAck> RelayRevokePair(const base::Context& ctx, std::string_view pair_id) const;
  // GET /api/v1/desktop-relay/commands?device_id=...: the commands waiting for the device.
  base::Result<RelayCommandsResponse> RelayCollectCommands(const base::Context& ctx,
                                                           std::string_view device_id) const;
  // POST /api/v1/desktop-relay/commands/<command id>/result with the sealed result.
  base::Result<RelayAck> RelayPostResult(const base::Context& ctx, std::string_view device_id,
                                         std::string_view command_id,
                                         std::string_view sealed_result) const;

 private:
  const std::shared_ptr<Client> client_;
};

}  // namespace zelvor::zelvor
