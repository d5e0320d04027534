#include "vcr/venuews/venuews.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "broker/venue_transport.h"
#include "net/websocket.h"
#include "testing/temp_dir.h"
#include "testing/ws_server.h"
#include "timeutil/timeutil.h"
#include "vcr/venue_session.h"

namespace zelvor::vcr::venuews {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The real push connection as the venue seam sees it.
class wsTestConn final : public broker::AtmosphereConn {
 public:
  explicit wsTestConn(std::unique_ptr<net::WebSocketClient> c) : c_(std::move(c)) {}
  base::Result<net::WebSocketMessage> ReadMessage() override {
    return c_->ReadMessage(base::Background());
  }
  base::Result<void> Close() override {
    c_->Close();
    return {};
  }

 private:
  std::unique_ptr<net::WebSocketClient> c_;
};

struct wsDial {
  std::string url;
  net::Headers headers;
  std::atomic<int> real_dials{0};

  base::Result<std::unique_ptr<broker::AtmosphereConn>> operator()() {
    broker::AtmosphereDialer real =
        [this](const base::Context& ctx) -> base::Result<std::unique_ptr<broker::AtmosphereConn>> {
      ++real_dials;
      auto c = net::WebSocketClient::Dial(ctx, url, headers);
      if (!c) return base::Unexpected(c.error());
      return std::unique_ptr<broker::AtmosphereConn>(std::make_unique<wsTestConn>(std::move(*c)));
    };
    return broker::DialVenueWS(base::Background(), url, headers, real);
  }
};

class VenueWSTape : public ::testing::Test {
 protected:
  void TearDown() override {
    Select("", "", "");
    SetRetireSleepForTest(nullptr);
    timeutil::ResetClockForTest();
  }
  testing::TempDir dir_;
};

// Records two connections from a loopback push server, then replays them with no network.
TEST_F(VenueWSTape, RecordsThenReplaysWithoutNetwork) {
  auto server = testing::WsServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  (*server)->OnConnect({testing::WsAction::Text(R"({"type":"ACCOUNT_METRICS","equity":"1000"})"),
                        testing::WsAction::Text("session sid-77 ok"),
                        testing::WsAction::Binary(std::string("\x01\x02", 2))});

  auto [none, opened] = Select("record", dir_.path(), "venue/hydra-a");
  ASSERT_FALSE(opened) << opened.Text();
  EXPECT_EQ(none, Report{});

  wsDial dial{.url = (*server)->URL() + "/client/connector?X-Atmosphere-tracking-id=0#top"};
  dial.headers.Add("Cookie", "JSESSIONID=sid-77; lang=en");
  auto conn = dial();
  ASSERT_TRUE(conn) << conn.error().Text();
  auto m1 = (*conn)->ReadMessage();
  auto m2 = (*conn)->ReadMessage();
  auto m3 = (*conn)->ReadMessage();
  ASSERT_TRUE(m1 && m2 && m3);
  EXPECT_EQ(m2->data, "session sid-77 ok") << "the reader gets the venue's bytes";
  EXPECT_EQ(m3->type, net::WebSocketMessage::Type::kBinary);
  ASSERT_TRUE((*conn)->Close());

  (*server)->OnConnect({});
  auto silent = dial();
  ASSERT_TRUE(silent);
  ASSERT_TRUE((*silent)->Close());
  EXPECT_EQ(dial.real_dials, 2);

  auto [rec, retired] = Select("", "", "");
  ASSERT_FALSE(retired) << retired.Text();
  const std::string path = dir_.path() + "/venue/hydra-a.atmosphere.json";
  EXPECT_EQ(rec, (Report{.tape = path, .mode = "record", .dials_recorded = 2}));
  auto file = base::ReadFile(path);
  ASSERT_TRUE(file);
  const std::string url = (*server)->URL() + "/client/connector";
  EXPECT_EQ(*file,
            "{\n"
            "  \"version\": 1,\n"
            "  \"cassette\": \"venue/hydra-a\",\n"
            "  \"dials\": [\n"
            "    {\n"
            "      \"url\": \"" +
                url +
                "\",\n"
                "      \"frames\": [\n"
                "        {\n"
                "          \"type\": 1,\n"
                "          \"data\": "
                "\"{\\\"type\\\":\\\"ACCOUNT_METRICS\\\",\\\"equity\\\":\\\"1000\\\"}\"\n"
                "        },\n"
                "        {\n"
                "          \"type\": 1,\n"
                "          \"data\": \"session [REDACTED] ok\"\n"
                "        },\n"
                "        {\n"
                "          \"type\": 2,\n"
                "          \"data\": \"\\u0001\\u0002\"\n"
                "        }\n"
                "      ]\n"
                "    },\n"
                "    {\n"
                "      \"url\": \"" +
                url +
                "\",\n"
                "      \"frames\": null\n"
                "    }\n"
                "  ]\n"
                "}\n");

  // Replay: the server is gone, so any real dial would fail.
  server->reset();
  auto [prev, replay] = Select("replay", dir_.path(), "venue/hydra-a");
  ASSERT_FALSE(replay) << replay.Text();
  dial.real_dials = 0;
  auto r1 = dial();
  ASSERT_TRUE(r1) << r1.error().Text();
  EXPECT_EQ((*r1)->ReadMessage()->data, R"({"type":"ACCOUNT_METRICS","equity":"1000"})");
  EXPECT_EQ((*r1)->ReadMessage()->data, "session [REDACTED] ok");
  EXPECT_EQ((*r1)->ReadMessage()->type, net::WebSocketMessage::Type::kBinary);
  // A third dial gets the last recorded connection again.
  auto r2 = dial();
  auto r3 = dial();
  ASSERT_TRUE(r2 && r3);
  EXPECT_EQ(dial.real_dials, 0) << "replay never reaches the network";

  // At the end of its frames a connection waits silently until it is closed.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    auto m = (*r3)->ReadMessage();
    EXPECT_FALSE(m);
    if (!m) {
      EXPECT_TRUE(base::Is(m.error(), ErrReplayClosed));
    }
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  ASSERT_TRUE((*r3)->Close());
  reader.join();
  EXPECT_EQ(ErrReplayClosed.Text(), "venuews: replayed atmosphere connection closed");

  auto [rep, err] = Select("", "", "");
  ASSERT_FALSE(err);
  EXPECT_EQ(rep, (Report{.tape = path, .mode = "replay", .dials_recorded = 2, .dials_served = 3}));
  auto again = base::ReadFile(path);
  EXPECT_EQ(*again, *file) << "replay writes nothing";
}

TEST_F(VenueWSTape, ReplayWithoutTapeFailsEachDial) {
  auto [rep, err] = Select("replay", dir_.path(), "venue/x");
  ASSERT_FALSE(err) << err.Text();
  wsDial dial{.url = "wss://127.0.0.1:1/atmos"};
  auto conn = dial();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(),
            "venuews: no recorded Atmosphere connection on venue/x (the recording opened none in "
            "this phase)");
  EXPECT_EQ(dial.real_dials, 0);
}

TEST_F(VenueWSTape, VersionIsNotLookedAt) {
  ASSERT_TRUE(base::MkdirAll(dir_.path() + "/venue", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(
      dir_.path() + "/venue/v7.atmosphere.json",
      R"({"version":7,"cassette":"venue/v7","dials":[{"url":"","frames":[{"type":1,"data":"x"}]}]})",
      0644));
  ASSERT_FALSE(Select("replay", dir_.path(), "venue/v7").second);
  wsDial dial{.url = "wss://h/a"};
  auto conn = dial();
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)->ReadMessage()->data, "x");
}

TEST_F(VenueWSTape, RefusedOpeningsDialOutOnlyWhileRecording) {
  ASSERT_TRUE(base::MkdirAll(dir_.path() + "/venue", 0755));
  ASSERT_TRUE(
      base::WriteFileAtomic(dir_.path() + "/venue/bad.atmosphere.json", "{\"dials\": [", 0644));
  const std::string bad = dir_.path() + "/venue/bad.atmosphere.json";
  struct Case {
    std::string mode, name, want;
  } cases[] = {
      {"record", "demo/x",
       R"(venue record mode writes only under venue/ or desktop-ladder/ (got "demo/x"))"},
      {"replay", "venue/../x", R"(venuews: cassette name "venue/../x" must not contain ..)"},
      {"Record", "venue/x", R"(venuews: mode "Record" must be "record" or "replay")"},
      {"replay", "venue/bad", "venuews: parse " + bad + ": "},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(Select("replay", dir_.path(), "venue/none").second);
    auto [rep, err] = Select(c.mode, dir_.path(), c.name);
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(err.Text(), ::testing::StartsWith(c.want));
    EXPECT_EQ(rep.mode, "replay") << "the previous session is still retired";
    if (c.mode == "replay") {
      // Replay never dials out, not even when its tape would not open.
      wsDial d{.url = "ws://127.0.0.1:1/client/connector"};
      auto conn = d();
      ASSERT_FALSE(conn) << c.name;
      EXPECT_THAT(conn.error().Text(), HasSubstr("no recorded Atmosphere connection")) << c.name;
      EXPECT_EQ(d.real_dials, 0) << c.name;
    } else {
      EXPECT_EQ(broker::ActiveVenueWSDialHook(), nullptr) << c.name;
    }
  }
  // No tape at all in replay: the same.
  ASSERT_FALSE(Select("replay", dir_.path(), "").second);
  wsDial d{.url = "ws://127.0.0.1:1/client/connector"};
  ASSERT_FALSE(d());
  EXPECT_EQ(d.real_dials, 0);
  auto [rep, err] = Select("record", dir_.path(), "demo/x");
  EXPECT_TRUE(base::Is(err, ErrVenueRecordPrefix));
}

TEST_F(VenueWSTape, RecordWithoutDialsWritesNothing) {
  ASSERT_FALSE(Select("record", dir_.path(), "venue/empty").second);
  auto [rep, err] = Select("", "", "");
  ASSERT_FALSE(err);
  EXPECT_EQ(rep.dials_recorded, 0);
  EXPECT_FALSE(base::FileExists(dir_.path() + "/venue/empty.atmosphere.json"));
}

// An in-process push connection that stays open until closed.
class heldConn final : public broker::AtmosphereConn {
 public:
  base::Result<net::WebSocketMessage> ReadMessage() override {
    return net::WebSocketMessage{.data = "tick"};
  }
  base::Result<void> Close() override { return {}; }
};

TEST_F(VenueWSTape, RetiringWithAnOpenConnectionWritesAnIncompleteTape) {
  base::Time now = base::Time::Unix(1700000000, 0);
  std::mutex mu;
  timeutil::SetClockForTest([&] {
    std::lock_guard lock(mu);
    return now;
  });
  int sleeps = 0;
  SetRetireSleepForTest([&](base::Duration d) {
    std::lock_guard lock(mu);
    now = now.Add(d);
    ++sleeps;
  });
  ASSERT_FALSE(Select("record", dir_.path(), "venue/open").second);
  broker::AtmosphereDialer real =
      [](const base::Context&) -> base::Result<std::unique_ptr<broker::AtmosphereConn>> {
    return std::unique_ptr<broker::AtmosphereConn>(std::make_unique<heldConn>());
  };
  auto conn = broker::DialVenueWS(base::Background(), "wss://h/a", {}, real);
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->ReadMessage());

  auto [rep, err] = Select("", "", "");
  const std::string path = dir_.path() + "/venue/open.atmosphere.json";
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "venuews: " + path +
                            " was retired with 1 Atmosphere connection(s) still open after 20s: "
                            "the tape is written but INCOMPLETE (its later frames are missing)");
  EXPECT_EQ(rep.open_at_retire, 1);
  EXPECT_EQ(sleeps, 1000);
  EXPECT_TRUE(base::FileExists(path));
}

TEST(VenueWSHelpers, CookieValuesAndURLs) {
  net::Headers h;
  h.Add("Cookie", "=nameless; JSESSIONID=abc123;  lang = en-GB ; empty=; old=[REDACTED]");
  h.Add("Cookie", "later=v2");
  EXPECT_THAT(cookieValues(h), ElementsAre("abc123", "en-GB", "v2"));

  struct Case {
    std::string in, want;
  } cases[] = {
      {"wss://user:pw@trade.hydra.test:8443/client/connector?token=s#x",
       "wss://trade.hydra.test:8443/client/connector"},
      {"ws://h/a%20b", "ws://h/a b"},
      {"http://[::1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(scrubURL(c.in), c.want) << c.in;
  EXPECT_EQ(SidecarPath("/t", "venue/a", ".server-ladder.json"), "/t/venue/a.server-ladder.json");
}

}  // namespace
}  // namespace zelvor::vcr::venuews
