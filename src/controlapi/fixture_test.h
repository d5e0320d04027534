// The control API on a loopback port with a scripted trigger queue, and a client that calls it
// over real HTTP. Shared by the module's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "controlapi/local_api.h"
#include "net/client.h"
#include "testing/fake_cloud.h"
#include "testing/temp_dir.h"
#include "zelvor/client.h"

namespace zelvor::controlapi {

// The main loop's side of the trigger queue, scripted: whether it takes offers, and whether the
// pass it starts has ended.
class scriptedTriggers : public pollTriggerQueue {
 public:
  std::atomic<bool> take{true};
  std::atomic<bool> passDone{true};
  std::atomic<int> taken{0};
  std::atomic<int> waiting{0};

  base::Result<passWait> Offer(const base::Context& ctx) override {
    if (!take) {
      ctx.Wait();
      return base::Unexpected(ctx.Err());
    }
    ++taken;
    return passWait([this](const base::Context& c) {
      ++waiting;
      while (!passDone) {
        if (c.WaitFor(2 * base::Millisecond)) return false;
      }
      return true;
    });
  }
};

// A cloud client of the fake service, signed in with tokens the service issued.
inline std::shared_ptr<zelvor::Client> signedInClient(testing::FakeCloud& cloud) {
  auto client = zelvor::NewClient(cloud.URL());
  auto t = cloud.IssueTokens();
  client->SetTokens(t.access, t.refresh);
  return client;
}

struct apiFixture {
  testing::TempDir dir;
  std::shared_ptr<logRing> ring = std::make_shared<logRing>();
  std::shared_ptr<localAPI> api;
  std::unique_ptr<localServer> server;
  std::shared_ptr<scriptedTriggers> triggers = std::make_shared<scriptedTriggers>();
  net::Client client;

  explicit apiFixture(bool pinned = false, localAPIDeps deps = {}, recordingSettings vcr = {},
                      std::string venue = "paper") {
    const std::string addr = "127.0.0.1:0";
    deps.deviceID = "device-1";
    deps.logs = ring;
    auto built = buildLocalAPI({.addr = addr,
                                .tokenPath = dir.File("token"),
                                .vaultPath = dir.File("vault.bin"),
                                .venue = std::move(venue)},
                               std::move(deps));
    EXPECT_TRUE(built.has_value()) << built.error().Text();
    api = *built;
    api->pollTrigger = triggers;
    api->venueVCR = std::move(vcr);
    api->venueVCR.pinned = api->venueVCR.pinned || pinned;
    auto served = serveLocalAPI(addr, api);
    EXPECT_TRUE(served.has_value()) << served.error().Text();
    server = std::move(*served);
  }

  net::Response call(std::string method, std::string target,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::Request req;
    req.method = std::move(method);
    req.url = "http://" + server->Addr() + target;
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    auto r = client.Do(base::Background(), req);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(net::Response{});
  }
  net::Response authed(std::string method, std::string target) {
    return call(std::move(method), std::move(target), {{"X-Local-Token", api->token()}});
  }
  // An authorised request with a body.
  net::Response send(std::string method, std::string target, std::string body) {
    net::Request req;
    req.method = std::move(method);
    req.url = "http://" + server->Addr() + target;
    req.headers.Add("X-Local-Token", api->token());
    req.headers.Add("Content-Type", "application/json");
    req.body = std::move(body);
    auto r = client.Do(base::Background(), req);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(net::Response{});
  }
};

}  // namespace zelvor::controlapi
