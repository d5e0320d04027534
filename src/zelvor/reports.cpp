// Endpoints of the execution reports, reconciliation, equity readings and heartbeat.

#include "base/format.h"
#include "base/redact.h"
#include "net/url.h"
#include "zelvor/client.h"

namespace zelvor::zelvor {

namespace {

// The equity path is not among these: it holds the connection id in its middle and is built in
// ReportEquity. The open, update and close paths also appear in the marshal errors, so a change
// here changes those texts.
constexpr std::string_view kOpenPath = "/api/v1/real-executions/open";
constexpr std::string_view kUpdatePath = "/api/v1/real-executions/update";
constexpr std::string_view kClosePath = "/api/v1/real-executions/close";
constexpr std::string_view kFailurePath = "/api/v1/real-executions/failure";
constexpr std::string_view kReconcilePath = "/api/v1/real-executions/positions/reconcile";
constexpr std::string_view kHeartbeatPath = "/api/v1/real-executions/heartbeat";

// The header that makes a report sent again count once; none without a key.
net::Headers idempotencyHeader(const std::string& key) {
  net::Headers headers;
  if (!key.empty()) headers.Set("Idempotency-Key", key);
  return headers;
}

}  // namespace

// Marshals the body itself and calls doRequest rather than doJSON, since the idempotency key has
// to travel as a header. The record comes from the decoded answer; on a failure only the error is
// returned.
base::Result<RealExecutionRecord> Client::TrackRealOpen(const base::Context& ctx,
                                                        const TrackRealOpenRequest& req) {
  TrackRealOpenRequest sent = req;
  // Redacts in the copy, so the caller's request keeps its full note.
  sent.Note = base::RedactSecrets(req.Note);
  auto body = json::Marshal(sent);
  if (!body) {
    return base::Unexpected(base::Errorf("POST %s: marshal request: %w", kOpenPath, body.error()));
  }
  RealExecutionRecord rec;
  if (auto r = doRequest(ctx, "POST", kOpenPath, true, std::move(*body), decoderFor(&rec),
                         idempotencyHeader(req.IdempotencyKey));
      !r) {
    return base::Unexpected(r.error());
  }
  return rec;
}

// The null target makes the decoder skip the answer, so a 2xx body that is not JSON still counts
// as success.
base::Result<void> Client::TrackRealUpdate(const base::Context& ctx,
                                           const TrackRealUpdateRequest& req) {
  TrackRealUpdateRequest sent = req;
  // The note sits inside the optional fill, so the check has to come before the dereference; an
  // update that only moves a stop skips this step.
  if (sent.Fill) sent.Fill->Note = base::RedactSecrets(sent.Fill->Note);
  auto body = json::Marshal(sent);
  if (!body) {
    return base::Unexpected(
        base::Errorf("POST %s: marshal request: %w", kUpdatePath, body.error()));
  }
  return doRequest(ctx, "POST", kUpdatePath, true, std::move(*body),
                   decoderFor<json::Value>(nullptr), idempotencyHeader(req.IdempotencyKey));
}

base::Result<void> Client::TrackRealClose(const base::Context& ctx,
                                          const TrackRealCloseRequest& req) {
  TrackRealCloseRequest sent = req;
  sent.Note = base::RedactSecrets(req.Note);
  auto body = json::Marshal(sent);
  if (!body) {
    return base::Unexpected(base::Errorf("POST %s: marshal request: %w", kClosePath, body.error()));
  }
  return doRequest(ctx, "POST", kClosePath, true, std::move(*body),
                   decoderFor<json::Value>(nullptr), idempotencyHeader(req.IdempotencyKey));
}

base::Result<void> Client::TrackRealFailure(const base::Context& ctx,
                                            const TrackRealFailureRequest& req) {
  TrackRealFailureRequest sent = req;
  // Keep lists the texts the redaction must leave readable. It has no entry in the field table, so
  // the copy in sent does not reach the body.
  sent.Reason = base::RedactSecrets(req.Reason, req.Keep);
  return doJSON<TrackRealFailureRequest, json::Value>(ctx, "POST", kFailurePath, true, sent,
                                                      nullptr);
}

// Nothing is redacted here, so req goes out without a copy. An empty position list is still sent,
// as the report of a flat venue.
base::Result<void> Client::ReconcilePositions(const base::Context& ctx,
                                              const ReconcilePositionsRequest& req) {
  return doJSON<ReconcilePositionsRequest, json::Value>(ctx, "POST", kReconcilePath, true, req,
                                                        nullptr);
}

base::Result<ReportEquityResponse> Client::ReportEquity(const base::Context& ctx,
                                                        std::string_view connection_id,
                                                        const ReportEquityRequest& req) {
  // PathEscape leaves dots alone, and a "." or ".." segment would be folded into its
  // neighbours on the way out, filing the reading under another path.
  if (connection_id.empty() || connection_id == "." || connection_id == "..") {
    return base::Unexpected(base::Errorf("report equity: invalid connection id %q", connection_id));
  }
  // Escaping keeps the id one path segment: "acct/7 b" becomes acct%2F7%20b, where a bare slash
  // would split it in two.
  const std::string path =
      base::Sprintf("/api/v1/prop-firm/connections/%s/equity", net::PathEscape(connection_id));
  ReportEquityResponse resp;
  if (auto r = doJSON(ctx, "POST", path, true, req, &resp); !r) {
    return base::Unexpected(r.error());
  }
  // A refusal is not an error: a 2xx answer with accepted false arrives here as a value, so
  // callers must look at Accepted.
  return resp;
}

base::Result<HeartbeatResponse> Client::Heartbeat(const base::Context& ctx,
                                                  const HeartbeatRequest& req) {
  HeartbeatRequest sent = req;
  sent.LastError = base::RedactSecrets(req.LastError);
  HeartbeatResponse resp;
  if (auto r = doJSON(ctx, "POST", kHeartbeatPath, true, sent, &resp); !r) {
    return base::Unexpected(r.error());
  }
  return resp;
}

}  // namespace zelvor::zelvor
