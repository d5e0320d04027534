/*
 * Keeps a table of routes keyed by upper-cased method and path, and plays requests against it.
 * Scripted answers become handlers when they are registered, so RoundTrip deals with one kind of
 * callable whether the test gave a status, a failure or a function. RoundTrip records the request
 * and picks its handler under the mutex, then runs the handler with the mutex released.
 */
#include "testing/fake_transport.h"

#include "base/format.h"
#include "base/strings.h"
#include "net/outcome.h"
#include "net/url.h"

namespace zelvor::testing {

FakeTransport::Handler FakeTransport::answerHandler(FakeAnswer answer) {
  // The closure owns the answer and copies headers and body out of it, so a standing route can
  // give the same answer again and again.
  return [answer = std::move(answer)](const base::Context& ctx,
                                      const net::Request& req) -> base::Result<net::Response> {
    if (answer.delay > base::Duration()) {
      // The request was recorded, so the fake venue has it: a call cut short now ended
      // after sending, as over a real connection.
      if (auto slept = base::SleepFor(ctx, answer.delay); !slept) {
        return base::Unexpected(net::WithOutcomeUnknown(slept.error()));
      }
    }
    // Checked after the delay, so an answer with both a delay and an error fails late.
    if (answer.err) return base::Unexpected(answer.err);
    net::Response resp;
    resp.status = answer.status;
    resp.reason = net::StatusText(answer.status);
    resp.protocol = "HTTP/1.1";
    resp.headers = answer.headers;
    resp.body = answer.body;
    resp.url = req.url;
    return resp;
  };
}

void FakeTransport::On(std::string_view method, std::string_view path, FakeAnswer answer) {
  Handle(method, path, answerHandler(std::move(answer)));
}

void FakeTransport::Once(std::string_view method, std::string_view path, FakeAnswer answer) {
  std::lock_guard lock(mu_);
  // A standing answer for the same key stays in place and takes over once the queue is empty.
  routes_[{base::ToUpper(method), std::string(path)}].once.push_back(
      answerHandler(std::move(answer)));
}

void FakeTransport::Handle(std::string_view method, std::string_view path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{base::ToUpper(method), std::string(path)}].standing = std::move(handler);
}

void FakeTransport::SetFallback(Handler handler) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(handler);
}

base::Result<net::Response> FakeTransport::RoundTrip(const base::Context& ctx,
                                                     const net::Request& req) {
  RecordedRoundTrip rec;
  rec.method = req.method.empty() ? "GET" : req.method;
  rec.url = req.url;
  // A URL that does not parse leaves path and query empty; the request is still recorded and
  // looked up under the empty path.
  if (auto u = net::Url::Parse(req.url)) {
    rec.path = u->path;
    rec.raw_query = u->raw_query;
  }
  rec.headers = req.headers;
  rec.body = req.body;

  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(rec);
    // A route with an empty queue and no standing handler does not end the search: after a lone
    // Once("GET", "/a") is used up, the next GET /a tries "*" and then the fallback.
    for (const std::string& m : {rec.method, std::string("*")}) {
      auto it = routes_.find({m, rec.path});
      if (it == routes_.end()) continue;
      if (!it->second.once.empty()) {
        handler = std::move(it->second.once.front());
        it->second.once.pop_front();
        break;
      }
      if (it->second.standing) {
        // Copied, so that a Reset or Handle on another thread cannot destroy the handler while it
        // runs.
        handler = it->second.standing;
        break;
      }
    }
    if (!handler) handler = fallback_;
  }
  if (!handler) {
    return base::Unexpected(
        base::Errorf("fake transport: no answer scripted for %s %s", rec.method, rec.path));
  }
  // Outside the lock: a handler may block or call back into the transport.
  return handler(ctx, req);
}

std::vector<RecordedRoundTrip> FakeTransport::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRoundTrip> FakeTransport::RequestsTo(std::string_view method,
                                                         std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRoundTrip> out;
  for (const auto& r : requests_) {
    if (base::EqualFold(r.method, method) && r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeTransport::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void FakeTransport::Reset() {
  std::lock_guard lock(mu_);
  routes_.clear();
  fallback_ = nullptr;
  requests_.clear();
}

}  // namespace zelvor::testing
