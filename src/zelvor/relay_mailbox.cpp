// Endpoints of the cloud service's relay mailbox.

#include "zelvor/relay_mailbox.h"

#include <optional>

#include "base/codec.h"
#include "base/format.h"
#include "net/url.h"
#include "zelvor/request_core.h"

namespace zelvor::zelvor {

// ---- records ----

std::string Bytes::MarshalText() const { return base::base64::StdEncoding.EncodeToString(*this); }

// Decodes into a separate buffer first, so refused text leaves the bytes held so far untouched. On
// success the old content is replaced: "AP8=" gives exactly the two bytes 00 ff. The codec's error
// is handed on unchanged, so callers further up can still find it by type.
base::Result<void> Bytes::UnmarshalText(std::string_view text) {
  auto raw = base::base64::StdEncoding.DecodeString(text);
  if (!raw) return base::Unexpected(raw.error());
  assign(std::move(*raw));
  return {};
}

namespace {

// RelayPair as it travels: a proof that is absent (or null) and an empty one are the same
// pairing, and an empty proof is left out.
struct RelayPairWire {
  std::string ID;
  std::string DeviceID;
  Bytes PhoneECDHPub;
  Bytes PhoneECDSAPub;
  // Optional so that the key can disappear: MarshalJSON leaves it unset for an empty proof, and
  // UnmarshalJSON turns an unset value back into empty Bytes.
  std::optional<Bytes> Proof;
  std::string Status;
  std::string Label;
  base::Time CreatedAt;
};

// The order here is the order of the keys in the written JSON. An empty phone key still travels as
// ""; only the proof and the label drop out.
constexpr auto JsonFields(json::Tag<RelayPairWire>) {
  return std::make_tuple(json::Field("id", &RelayPairWire::ID),
                         json::Field("device_id", &RelayPairWire::DeviceID),
                         json::Field("phone_ecdh_pub", &RelayPairWire::PhoneECDHPub),
                         json::Field("phone_ecdsa_pub", &RelayPairWire::PhoneECDSAPub),
                         json::Field("proof", &RelayPairWire::Proof, json::kOmitEmpty),
                         json::Field("status", &RelayPairWire::Status),
                         json::Field("label", &RelayPairWire::Label, json::kOmitEmpty),
                         json::Field("created_at", &RelayPairWire::CreatedAt));
}

}  // namespace

base::Result<std::string> RelayPair::MarshalJSON() const {
  // Filled by position, so the values must follow the declaration order of RelayPairWire; two
  // swapped neighbours of the same type would compile and travel under each other's keys.
  RelayPairWire w{ID,           DeviceID, PhoneECDHPub, PhoneECDSAPub,
                  std::nullopt, Status,   Label,        CreatedAt};
  if (!Proof.empty()) w.Proof = Proof;
  return json::Marshal(w);
}

// Parses into a copy and replaces this record only once the whole text has been read, so a failure
// halfway, say a bad key after a good id, changes nothing here.
base::Result<void> RelayPair::UnmarshalJSON(std::string_view text) {
  // Keys the answer leaves out keep their values, as for every other record.
  RelayPairWire w{ID, DeviceID, PhoneECDHPub, PhoneECDSAPub, Proof, Status, Label, CreatedAt};
  if (auto r = json::UnmarshalInto(text, w); !r) return r;
  *this = RelayPair{std::move(w.ID),           std::move(w.DeviceID),
                    std::move(w.PhoneECDHPub), std::move(w.PhoneECDSAPub),
                    w.Proof.value_or(Bytes()), std::move(w.Status),
                    std::move(w.Label),        w.CreatedAt};
  return {};
}

// ---- endpoints ----

namespace {

constexpr std::string_view kPendingPath = "/api/v1/desktop-relay/pair/pending";
constexpr std::string_view kPairsPath = "/api/v1/desktop-relay/pairs";
constexpr std::string_view kConfirmPath = "/api/v1/desktop-relay/pair/confirm";
constexpr std::string_view kPairPrefix = "/api/v1/desktop-relay/pair/";
constexpr std::string_view kCommandsPath = "/api/v1/desktop-relay/commands";

// Sends one request and reads its answer into a fresh Out. Decoding runs as a callback inside the
// request core, so an unreadable answer fails the call like any other error. Keys the answer lacks
// keep Out's defaults: "{}" read as a RelayAck means Accepted is false.
template <class Out>
base::Result<Out> call(Client& client, const base::Context& ctx, std::string_view method,
                       const std::string& path, const std::optional<std::string>& body) {
  Out out;
  auto decode = [&out](std::string_view text) { return json::UnmarshalInto(text, out); };
  if (auto r = RequestCore::Do(client, ctx, method, path, body, decode); !r) {
    return base::Unexpected(r.error());
  }
  return out;
}

template <class Out, class In>
base::Result<Out> callWith(Client& client, const base::Context& ctx, std::string_view method,
                           const std::string& path, const In& in) {
  auto body = json::Marshal(in);
  // The body is built before anything is sent, so a record that cannot be written as JSON ends the
  // call here.
  if (!body) {
    return base::Unexpected(base::Errorf("%s %s: marshal request: %w", method, path, body.error()));
  }
  return call<Out>(client, ctx, method, path, std::move(*body));
}

// One path segment: "." and ".." pass PathEscape unchanged and, like an empty segment, would
// name another path of the service.
base::Result<std::string> segment(std::string_view what, std::string_view id) {
  // Compared as a whole, so "..." passes. %q keeps an empty id visible in the message.
  if (id.empty() || id == "." || id == "..") {
    return base::Unexpected(base::Errorf("relay mailbox: invalid %s %q", what, id));
  }
  // "p/1?x" becomes "p%2F1%3Fx", so the slash and the question mark stay part of the id.
  return net::PathEscape(id);
}

// "a&b" is sent as "a%26b"; unescaped, the ampersand would start a second parameter.
std::string withDevice(std::string_view path, std::string_view device_id) {
  return std::string(path) + "?device_id=" + net::QueryEscape(device_id);
}

}  // namespace

base::Result<RelayPairsResponse> RelayMailbox::RelayPendingPairs(const base::Context& ctx,
                                                                 std::string_view device_id) const {
  return call<RelayPairsResponse>(*client_, ctx, "GET", withDevice(kPendingPath, device_id),
                                  std::nullopt);
}

base::Result<RelayPairsResponse> RelayMailbox::RelayPairs(const base::Context& ctx,
                                                          std::string_view device_id) const {
  return call<RelayPairsResponse>(*client_, ctx, "GET", withDevice(kPairsPath, device_id),
                                  std::nullopt);
}

// Both ids travel in the JSON body, so neither needs the segment check. A successful call means
// only that the service answered; whether it agreed is in Accepted.
base::Result<RelayAck> RelayMailbox::RelayConfirmPair(const base::Context& ctx,
                                                      std::string_view device_id,
                                                      std::string_view pair_id) const {
  return callWith<RelayAck>(*client_, ctx, "POST", std::string(kConfirmPath),
                            RelayConfirmRequest{std::string(device_id), std::string(pair_id)});
}

base::Result<RelayAck> RelayMailbox::RelayRevokePair(const base::Context& ctx,
                                                     std::string_view pair_id) const {
  auto seg = segment("pair id", pair_id);
  if (!seg) return base::Unexpected(seg.error());
  return call<RelayAck>(*client_, ctx, "DELETE", std::string(kPairPrefix) + *seg, std::nullopt);
}

base::Result<RelayCommandsResponse> RelayMailbox::RelayCollectCommands(
    const base::Context& ctx, std::string_view device_id) const {
  return call<RelayCommandsResponse>(*client_, ctx, "GET", withDevice(kCommandsPath, device_id),
                                     std::nullopt);
}

// The sealed result may contain zero bytes: the string is built from the view's full length, and
// Base64 is applied when the request is marshalled.
base::Result<RelayAck> RelayMailbox::RelayPostResult(const base::Context& ctx,
                                                     std::string_view device_id,
                                                     std::string_view command_id,
                                                     std::string_view sealed_result) const {
  auto seg = segment("command id", command_id);
  if (!seg) return base::Unexpected(seg.error());
  return callWith<RelayAck>(
      *client_, ctx, "POST", std::string(kCommandsPath) + "/" + *seg + "/result",
      RelayResultRequest{std::string(device_id), Bytes(std::string(sealed_result))});
}

}  // namespace zelvor::zelvor
