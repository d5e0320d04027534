// An in-process net::Transport for the fuzz targets: every request gets the answer a function
// picks from its method and URL path. Nothing leaves the process and nothing waits, so a
// target runs the real client code over it at full speed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "net/url.h"

namespace zelvor::fuzz {

class AnswerTransport : public net::Transport {
 public:
  // (method, path) -> the answer's status and body.
  using Answer =
      std::function<std::pair<int, std::string>(std::string_view method, std::string_view path)>;
  explicit AnswerTransport(Answer answer) : answer_(std::move(answer)) {}

  base::Result<net::Response> RoundTrip(const base::Context&, const net::Request& req) override {
    std::string path;
    if (auto u = net::Url::Parse(req.url)) path = u->path;
    auto [status, body] = answer_(req.method, path);
    net::Response resp;
    resp.status = status;
    resp.protocol = "HTTP/1.1";
    resp.headers.Set("Content-Type", "application/json");
    resp.body = std::move(body);
    resp.url = req.url;
    return resp;
  }

 private:
  Answer answer_;
};

}  // namespace zelvor::fuzz
