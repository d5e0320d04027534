// FakeTransport: an in-process net::Transport whose answers a test scripts.
//
// Answers are chosen by method and URL path (any host, any query): a standing answer that
// repeats, answers queued with Once that are used first and in order, a handler function, or
// a catch-all handler for anything unscripted. An answer can be a status with headers and
// body, a failure, or either after a delay that ends early (with ctx.Err(), wrapping
// net::ErrOutcomeUnknown as a real transport does for a request it has sent) when the request's
// context ends. A failure is returned as given: wrap it with net::WithOutcomeUnknown to play one
// that came after sending. Every request is recorded, including ones that were cancelled or
// found no answer. Thread-safe; free of GoogleTest so that tools can use it too.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "net/http.h"

namespace zelvor::testing {

struct FakeAnswer {
  int status = 200;
  net::Headers headers;
  std::string body;
  base::Error err;         // when set, the round trip fails with it instead of answering
  base::Duration delay{};  // waited first; a context that ends cuts it short

  static FakeAnswer Status(int status, std::string body = "") {
    FakeAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
  static FakeAnswer Fail(base::Error err) {
    FakeAnswer a;
    a.err = std::move(err);
    return a;
  }
};

struct RecordedRoundTrip {
  std::string method;
  std::string url;
  std::string path;       // unescaped, as in net::Url
  std::string raw_query;  // as sent
  net::Headers headers;
  std::string body;
};

class FakeTransport : public net::Transport {
 public:
  using Handler =
      std::function<base::Result<net::Response>(const base::Context&, const net::Request&)>;

  // Method "*" matches any method; an exact method wins over "*".
  void On(std::string_view method, std::string_view path, FakeAnswer answer);
  void Once(std::string_view method, std::string_view path, FakeAnswer answer);
  void Handle(std::string_view method, std::string_view path, Handler handler);
  // Answers every request that no route matches; without one such a request fails.
  void SetFallback(Handler handler);

  base::Result<net::Response> RoundTrip(const base::Context& ctx, const net::Request& req) override;

  std::vector<RecordedRoundTrip> Requests() const;
  std::vector<RecordedRoundTrip> RequestsTo(std::string_view method, std::string_view path) const;
  std::size_t RequestCount() const;
  // Forgets routes, queued answers and recorded requests.
  void Reset();

 private:
  struct Route {
    std::deque<Handler> once;
    Handler standing;
  };
  static Handler answerHandler(FakeAnswer answer);

  mutable std::mutex mu_;  // guards every field below
  std::map<std::pair<std::string, std::string>, Route> routes_;
  Handler fallback_;
  std::vector<RecordedRoundTrip> requests_;
};

}  // namespace zelvor::testing
