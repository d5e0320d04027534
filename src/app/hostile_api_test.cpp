// The real program under hostile local clients. Any local process can reach the control API's
// port without the token: here hundreds of connections start a request and stall, or send their
// header block without the token and stall before the body, while others stream 30 MB bodies
// without it, over and over. Meanwhile the program must go on trading (a buy signal that
// arrives during the flood is placed, mirrored as a twin and reported), keep writing its state
// files, answer the user interface's authorised requests (one of which writes the vault), keep
// its memory where it was, and keep its file descriptors: it runs with a limit of 256, the
// default of a macOS process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/program_test.h"
#include "app/road_test.h"
#include "app/test_helpers.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "store/logs.h"
#include "store/twin_store.h"
#include "testing/fake_cloud.h"
#include "testing/raw_conn.h"
#include "timeutil/timeutil.h"

namespace zelvor::app {
namespace hostile_test {

using std::chrono::milliseconds;
using ::zelvor::testing::RawConn;

constexpr std::string_view kOpen = "/api/v1/real-executions/open";
constexpr rlim_t kProgramFileLimit = 256;
// Bodies the flood streams; the server took up to 32 MB before it had a cap of its own.
constexpr std::size_t kFloodBody = 30 << 20;

// A "VmRSS:"-style field of /proc/<pid>/status in KiB; -1 when it cannot be read.
long procStatusKiB(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

long openFiles(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// The peak of a process's resident memory and open files, sampled until stopped.
class ProcessWatch {
 public:
  explicit ProcessWatch(pid_t pid) : pid_(pid) {
    thread_ = std::thread([this] {
      while (!stop_) {
        peakRSS_ = std::max(peakRSS_.load(), procStatusKiB(pid_, "VmRSS:"));
        peakFiles_ = std::max(peakFiles_.load(), openFiles(pid_));
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
  }
  ~ProcessWatch() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long peakRSS() const { return peakRSS_; }
  long peakFiles() const { return peakFiles_; }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peakRSS_{-1};
  std::atomic<long> peakFiles_{-1};
  std::thread thread_;
};

// Local clients without the token, each kind on threads of its own, until stopped.
class Flood {
 public:
  explicit Flood(std::string addr) : addr_(std::move(addr)) {
    // Requests that start and stall: half a header block, or a whole one without the token
    // that announces a body and never sends it. Each thread keeps its newest 150 open.
    for (const char* opening :
         {"POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le",
          "POST /credentials/set HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n"}) {
      threads_.emplace_back([this, opening] {
        std::deque<RawConn> held;
        while (!stop_) {
          auto c = RawConn::Dial(addr_);
          if (!c) continue;
          if (c->Send(opening)) ++stalled_;
          held.push_back(std::move(*c));
          if (held.size() > 150) held.pop_front();
        }
      });
    }
    // Bodies of 30 MB without the token, streamed as fast as the server takes them.
    for (int i = 0; i < 8; ++i) {
      threads_.emplace_back([this] {
        const std::string chunk(1 << 20, 'x');
        const std::string head = base::Sprintf(
            "POST /agents/toggle HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n",
            kFloodBody);
        while (!stop_) {
          auto c = RawConn::Dial(addr_);
          if (!c || !c->Send(head)) continue;
          for (std::size_t sent = 0; sent < kFloodBody && !stop_; sent += chunk.size()) {
            if (!c->Send(chunk)) break;
          }
          ++bodies_;
        }
      });
    }
  }
  ~Flood() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  int stalled() const { return stalled_; }
  int bodies() const { return bodies_; }

 private:
  std::string addr_;
  std::atomic<bool> stop_{false};
  std::atomic<int> stalled_{0};
  std::atomic<int> bodies_{0};
  std::vector<std::thread> threads_;
};

class HostileLocalClients : public testing::RoadFixture<> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startPaperCloud()); }

  // The program with the file limit of a macOS process.
  std::unique_ptr<testing::Program> start() {
    std::map<std::string, std::string> env = binaryEnv("hostile test passphrase");
    // The system picks the port as the program binds it: a port picked ahead could be taken
    // by another process meanwhile.
    env["ZELVOR_LOCAL_API_ADDR"] = testing::kAnyLoopbackPort;
    rlimit mine{};
    ::getrlimit(RLIMIT_NOFILE, &mine);
    rlimit low = mine;
    low.rlim_cur = std::min<rlim_t>(kProgramFileLimit, mine.rlim_cur);
    ::setrlimit(RLIMIT_NOFILE, &low);  // inherited by the child
    auto p = testing::Program::Start(env);
    ::setrlimit(RLIMIT_NOFILE, &mine);
    return p;
  }

  // One authorised request on a connection of its own.
  base::Result<net::Response> authorised(std::string_view method, std::string_view target,
                                         std::string_view body = "") {
    auto c = RawConn::Dial(addr_);
    if (!c) return base::Unexpected(c.error());
    const std::string req = base::Sprintf(
        "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Local-Token: %s\r\nConnection: close\r\n"
        "Content-Length: %d\r\n\r\n%s",
        method, target, token_, body.size(), body);
    if (auto sent = c->Send(req); !sent) return base::Unexpected(sent.error());
    return c->ReadResponse(5 * base::Second);
  }

  std::string addr_;
  std::string token_;
};

TEST_F(HostileLocalClients, TradingStateWritesAndTheUserInterfaceGoOnDuringAFlood) {
  auto program = start();
  ASSERT_NE(program, nullptr);
  ASSERT_TRUE(testing::Eventually([&] {
    addr_ = testing::ServedControlAPI(program->Stderr());
    return !addr_.empty();
  })) << program->Stderr();
  auto token = base::ReadFile(dir_.File("token"));
  ASSERT_TRUE(token) << token.error().Text();
  token_ = *token;
  // Settled: logged in, first pass done, the API serving.
  ASSERT_TRUE(
      testing::Eventually([&] { return cloud_->CountOf("GET", "/api/v1/fleet/agents") >= 2; }));
  auto first = authorised("GET", "/status");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->status, 200) << first->body;

  const pid_t pid = program->Pid();
  const bool proc = procStatusKiB(pid, "VmRSS:") > 0;
  // Unused where the program is built with AddressSanitizer (see below).
  [[maybe_unused]] const long baseRSS = procStatusKiB(pid, "VmRSS:");
  const long baseFiles = openFiles(pid);
  ProcessWatch watch(pid);

  Flood flood(addr_);
  ASSERT_TRUE(testing::Eventually([&] { return flood.stalled() >= 600 && flood.bodies() >= 16; }))
      << flood.stalled() << " stalled, " << flood.bodies() << " bodies";

  // A buy signal arrives: it is placed, mirrored, logged and reported.
  feed_.Add(
      feed_.Signal(1, "buy", R"(,"entry_price":100,"stop_loss_price":90,"take_profit_price":130)"));
  ASSERT_TRUE(testing::Eventually([&] { return signalRow(1).has_value(); })) << program->Stderr();
  EXPECT_EQ(signalRow(1)->Outcome, "executed") << signalRow(1)->Reason;
  EXPECT_EQ(cloud_->CountOf("POST", kOpen), 1u);
  auto twins = store::LoadTwins(dir_.File("twins.json"));
  ASSERT_TRUE(twins) << twins.error().Text();
  EXPECT_TRUE((*twins)->GetLeg("paper-1", "BTCUSDT", "long").has_value());

  // The user interface is answered, and a switch it sets is saved in the vault.
  for (int i = 0; i < 5; ++i) {
    auto status = authorised("GET", "/status");
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(status->status, 200) << status->body;
  }
  auto toggled = authorised("POST", "/agents/toggle", R"({"slug":"alpha","enabled":true})");
  ASSERT_TRUE(toggled) << toggled.error().Text();
  EXPECT_EQ(toggled->status, 200) << toggled->body;
  EXPECT_EQ(toggled->body, "{\"slug\":\"alpha\",\"enabled\":true}\n");
  // Its rolling backup is written after the answer.
  EXPECT_TRUE(testing::Eventually(
      [&] { return std::filesystem::exists(dir_.path() + "/settings-backups"); }));

  // Hostile values from the token's holder: refused whole, and the vault, rewritten after every
  // settings change, stays the size of what a user keeps.
  const std::string kImport =
      R"({"step":"apply","backup":{"format":"zelvor-desktop-settings","version":1,)";
  const struct {
    std::string target, body, text;
  } refused[] = {
      {"/credentials/set",
       R"({"connection_id":"c-9","broker_type":"kraken","api_key":"k","api_secret":")" +
           std::string(900 << 10, 's') + R"("})",
       "api_secret is longer than 8192 bytes, more than any key or secret this app takes. "
       "Nothing was saved."},
      {"/credentials/set",
       R"({"connection_id":"c-9\u202e","broker_type":"kraken","webhook_url":"https://x"})",
       "connection_id holds an invisible formatting character or a line separator; a name must "
       "be printable text that reads as it is. Nothing was saved."},
      {"/settings/import", kImport + R"("leverage":{"c1|BTCUSDT":5e-324}}})",
       "the saved leverage for BTCUSDT in the backup (5e-324) is not a valid multiplier"},
      {"/settings/import", kImport + R"("auto_exec":{"\u200d":true}}})",
       "an agent name in the backup holds an invisible formatting character or a line "
       "separator; a name must be printable text that reads as it is"},
  };
  for (const auto& c : refused) {
    auto r = authorised("POST", c.target, c.body);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 400) << c.text;
    EXPECT_EQ(r->body, c.text + "\n");
  }
  EXPECT_LT(std::filesystem::file_size(dir_.File("vault.bin")), 64u << 10);

  flood.Stop();
  watch.Stop();
  if (proc) {
    // Nothing of the bodies was kept (eight of them at once would be 240 MB), and the open
    // connections stayed within the cap (64) plus a margin for the program's own files.
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine (up to 256 MB), so a sanitized program's
    // resident size says nothing about what it kept.
    EXPECT_LT(watch.peakRSS() - baseRSS, 48 * 1024)
        << "resident KiB went from " << baseRSS << " to " << watch.peakRSS();
#endif
    EXPECT_LE(watch.peakFiles(), baseFiles + 64 + 24)
        << "open files went from " << baseFiles << " to " << watch.peakFiles();
  }
  EXPECT_EQ(program->Stderr().find("too many open files"), std::string::npos) << program->Stderr();

  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(), 0) << program->Stderr();
}

}  // namespace hostile_test
}  // namespace zelvor::app
