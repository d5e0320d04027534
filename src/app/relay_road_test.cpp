// The phone relay end to end on the paper venue: the program runs through its start-up in this
// process with the control API and the relay task, a scripted phone pairs through the control
// API and the fake cloud's mailbox, and its sealed commands reach the running poller: an entry
// becomes a local twin and a paper position, its stop moves, half of it is closed, a command
// with a forged signature changes nothing, and flatten-all closes the rest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/road_test.h"
#include "base/file.h"
#include "base/json.h"
#include "net/client.h"
#include "store/twin_store.h"
#include "testing/fake_cloud.h"
#include "testing/fake_phone.h"

namespace zelvor::app {
namespace relay_road_test {

using testing::Eventually;
using ::testing::StartsWith;

constexpr char kRelayRoadPassphrase[] = "relay road passphrase";

// Alpha trades paper connection "paper-1" with BTCUSDT at 100; the program serves the control
// API and polls the relay every second.
class PaperRelayRoad : public testing::VaultRoad {
 protected:
  PaperRelayRoad() : VaultRoad(kRelayRoadPassphrase) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startPaperCloud());
    start({{"ZELVOR_LOCAL_API_ADDR", testing::kAnyLoopbackPort},
           {"ZELVOR_RELAY_ENABLED", "true"},
           {"ZELVOR_RELAY_POLL_INTERVAL", "1s"}});
    ASSERT_TRUE(Eventually([&] {
      const std::string all = log();
      addr_ = testing::ServedControlAPI(all);
      return !addr_.empty() &&
             all.find("relay: polling for phone commands every 1s") != std::string::npos &&
             cloud_->CountOf("GET", "/api/v1/fleet/agents/alpha/signals") > 0;
    })) << log();
    auto phone = ::zelvor::testing::FakePhone::New(cloud_.get(), "Pixel");
    ASSERT_TRUE(phone);
    phone_ = std::move(*phone);
    net::Request req;
    req.method = "POST";
    req.url = "http://" + addr_ + "/relay/pair";
    req.headers.Set("X-Local-Token", base::ReadFile(dir_.File("token")).value_or(""));
    auto payload = http_.Do(base::Background(), req);
    ASSERT_TRUE(payload && payload->status == 200) << log();
    auto pair = phone_->Pair(payload->body);
    ASSERT_TRUE(pair);
    ASSERT_TRUE(Eventually([&] { return cloud_->RelayPairStatus(*pair) == "active"; })) << log();
  }

  // The phone's command of the kind with the extra members, and the desktop's opened answer.
  base::json::Value command(std::string_view kind, std::string_view extra) {
    base::json::Value cmd = phone_->NextCommand(kind);
    auto more = base::json::Parse(extra);
    EXPECT_TRUE(more);
    for (const auto& m : more->Members()) cmd.Set(m.key, m.value);
    auto envelope = phone_->Send(cmd);
    EXPECT_TRUE(envelope);
    auto r = phone_->AwaitResult(*envelope);
    EXPECT_TRUE(r) << r.error().Text() << "\n" << log();
    return r.value_or(base::json::Value());
  }
  static std::string reason(const base::json::Value& r) {
    const base::json::Value* v = r.Get("reason");
    return v != nullptr && v->IsString() ? std::string(*v->StringView()) : "";
  }
  static bool ok(const base::json::Value& r) {
    return r.Get("ok") != nullptr && r.Get("ok")->AsBool().value_or(false);
  }

  std::string addr_;
  net::Client http_;
  std::unique_ptr<::zelvor::testing::FakePhone> phone_;
};

TEST_F(PaperRelayRoad, ThePhoneTradesThroughTheRunningPoller) {
  base::json::Value r =
      command("open_position",
              R"({"slug":"alpha","symbol":"BTCUSDT","side":"long","quantity":1,"stop_loss":90})");
  ASSERT_TRUE(ok(r)) << reason(r) << "\n" << log();
  EXPECT_EQ(reason(r), "opened long BTCUSDT at 100.00000000");
  std::vector<store::Twin> all = twins()->All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Origin, "local");
  EXPECT_EQ(all[0].Stop, std::optional<double>(90));
  ASSERT_TRUE(testing::PaperLongAt(dir_).has_value());

  r = command("adjust_sltp", R"({"connection_id":"paper-1","symbol":"BTCUSDT","stop_loss":95})");
  EXPECT_EQ(reason(r), "protection updated on BTCUSDT") << log();
  EXPECT_EQ(twins()->All()[0].Stop, std::optional<double>(95));

  r = command("close_position", R"({"symbol":"BTCUSDT","percent":50})");
  EXPECT_EQ(reason(r), "closed 50% of BTCUSDT") << log();
  EXPECT_DOUBLE_EQ(twins()->All()[0].Qty, 0.5);

  // A forged flatten is refused before anything is closed.
  auto forged = phone_->SendForged(*phone_->NextCommand("flatten_all").Dump());
  ASSERT_TRUE(forged);
  auto refused = phone_->AwaitResult(*forged);
  ASSERT_TRUE(refused);
  EXPECT_EQ(reason(*refused), "signature did not verify");
  EXPECT_DOUBLE_EQ(twins()->All()[0].Qty, 0.5);
  ASSERT_TRUE(testing::PaperLongAt(dir_).has_value());

  r = command("flatten_all", "{}");
  EXPECT_TRUE(ok(r)) << reason(r) << "\n" << log();
  EXPECT_THAT(reason(r), StartsWith("closed 1, skipped 0, failed 0"));
  EXPECT_TRUE(twins()->All().empty());
  EXPECT_FALSE(testing::PaperLongAt(dir_).has_value()) << "the paper account is flat";
}

}  // namespace relay_road_test
}  // namespace zelvor::app
