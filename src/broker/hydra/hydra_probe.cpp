// The diagnostic probes: raw authenticated GETs with the live session, one header left out or
// changed, whose answers come back whole for comparison.
#include <utility>

#include "base/format.h"
#include "broker/hydra/hydra.h"

namespace zelvor::broker::hydra {

std::string HydraTradeJournalPath(base::Time from, base::Time to) {
  return base::Sprintf("/api/tradejournal?from=%d&to=%d", from.UnixMilli(), to.UnixMilli());
}

HydraProbeResult HydraConnector::ProbeGetVariant(const base::Context& ctx, const std::string& path,
                                                 const std::vector<std::string>& drop,
                                                 const std::map<std::string, std::string>& set) {
  HydraProbeResult out{.Path = path};
  if (!path.starts_with('/')) {
    out.Err = base::Errorf("hydra probe: path must be rooted, got %q", path);
    return out;
  }
  if (auto in = login(ctx); !in) {
    out.Err = base::Errorf("hydra probe: login: %w", in.error());
    return out;
  }
  net::Request req{.method = "GET", .url = base_url_ + path};
  setDXTradeHeaders(req);
  for (const auto& name : drop) req.headers.Del(name);
  for (const auto& [name, value] : set) req.headers.Set(name, value);
  // The answer is handed back as it is, 401 and 403 included: a probe compares answers and
  // must not change the session it probes.
  auto resp = client_->Do(ctx, std::move(req));
  if (!resp) {
    out.Err = resp.error();
    return out;
  }
  out.Status = resp->status;
  out.ContentType = resp->headers.Get("Content-Type");
  out.Body = std::move(resp->body);
  return out;
}

HydraProbeResult HydraConnector::ProbeGet(const base::Context& ctx, const std::string& path) {
  return ProbeGetVariant(ctx, path, {}, {});
}

HydraProbeResult HydraConnector::ProbeGetAblated(const base::Context& ctx, const std::string& path,
                                                 const std::vector<std::string>& drop) {
  return ProbeGetVariant(ctx, path, drop, {});
}

HydraProbeResult HydraConnector::ProbeTradeJournal(const base::Context& ctx, base::Time from,
                                                   base::Time to) {
  return ProbeGetVariant(ctx, HydraTradeJournalPath(from, to), {}, {});
}

}  // namespace zelvor::broker::hydra
