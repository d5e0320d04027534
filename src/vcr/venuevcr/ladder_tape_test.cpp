/*
 * Exercises the tape in both modes against a scripted ticker and a temporary folder, checking
 * returned prices, file text, untaped counts and log lines. A record file appears only when its
 * phase ends, so the record cases swap once more before they look for it. One case uses two
 * threads to catch a swap in the middle of a read. The last case goes through the process-wide
 * tape and has to put it back to null.
 */
#include "vcr/venuevcr/ladder_tape.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "testing/temp_dir.h"

namespace zelvor::vcr::venuevcr {
namespace {

// A cloud ticker that answers from a script and counts its calls; optionally holds each read
// until released.
class scriptedCloudTicker final : public exec::TickerProvider {
 public:
  base::Result<double> GetTicker(const base::Context&, const std::string&) override {
    ++calls;
    // Each promise can be set and waited on only once, so hold supports a single read per ticker.
    if (hold) {
      entered.set_value();
      release.get_future().wait();
    }
    std::lock_guard lock(mu);
    // An exhausted script gives an error, because front() on an empty deque would be undefined
    // behaviour.
    if (answers.empty()) return base::Unexpected(base::NewError("no answer scripted"));
    base::Result<double> a = answers.front();
    answers.pop_front();
    return a;
  }
  std::mutex mu;
  std::deque<base::Result<double>> answers;
  std::atomic<int> calls{0};
  bool hold = false;
  std::promise<void> entered;
  std::promise<void> release;
};

class LadderTape : public ::testing::Test {
 protected:
  // Spells the path out by hand instead of calling path(), so the tests also pin where the tape
  // puts its files.
  std::string file(const std::string& cassette) {
    return dir_.path() + "/" + cassette + ".server-ladder.json";
  }
  void write(const std::string& cassette, const std::string& body) {
    ASSERT_TRUE(base::MkdirAll(base::DirName(file(cassette)), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(file(cassette), body, 0644));
  }
  testing::TempDir dir_;
  base::LogCapture log_;
  scriptedCloudTicker cloud_;
};

TEST_F(LadderTape, RecordWritesThePhaseInCompletionOrder) {
  auto tape = newLadderPriceTape("record", dir_.path());
  ASSERT_FALSE(tape->swap("desktop-ladder/a").second);
  // The failure has to show up in the file between the two prices, with price 0 and its text,
  // while the successful reads carry no error key. The file is compared byte for byte, including
  // the newline that writeLocked adds at the end.
  cloud_.answers = {100.5, base::Unexpected(base::NewError("cloud down")), 101.0};
  base::Context ctx;
  EXPECT_EQ(*tape->read(ctx, "BTCUSDT", cloud_), 100.5);
  auto failed = tape->read(ctx, "ETHUSDT", cloud_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "cloud down");
  EXPECT_EQ(*tape->read(ctx, "BTCUSDT", cloud_), 101);
  auto [untaped, err] = tape->swap("");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(untaped, 0);
  EXPECT_EQ(*base::ReadFile(file("desktop-ladder/a")),
            "{\n"
            "  \"version\": 1,\n"
            "  \"cassette\": \"desktop-ladder/a\",\n"
            "  \"reads\": [\n"
            "    {\n"
            "      \"symbol\": \"BTCUSDT\",\n"
            "      \"price\": 100.5\n"
            "    },\n"
            "    {\n"
            "      \"symbol\": \"ETHUSDT\",\n"
            "      \"price\": 0,\n"
            "      \"error\": \"cloud down\"\n"
            "    },\n"
            "    {\n"
            "      \"symbol\": \"BTCUSDT\",\n"
            "      \"price\": 101\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_TRUE(
      log_.Contains("venue VCR: server_ladder price taped for BTCUSDT = 100.5 (desktop-ladder/a)"));
}

TEST_F(LadderTape, RecordWithoutCassetteCountsSuccessfulReadsOnly) {
  auto tape = newLadderPriceTape("record", dir_.path());
  cloud_.answers = {7.0, base::Unexpected(base::NewError("down"))};
  base::Context ctx;
  ASSERT_TRUE(tape->read(ctx, "X", cloud_));
  ASSERT_FALSE(tape->read(ctx, "X", cloud_));
  // The 1 is the read that returned 7; the failed one is not counted. It belongs to the phase that
  // ends here, not to venue/b, whose own count is the 0 below.
  EXPECT_EQ(tape->swap("venue/b").first, 1);
  EXPECT_EQ(tape->swap("").first, 0);
  EXPECT_FALSE(base::FileExists(file("venue/b"))) << "a phase without reads writes nothing";
  EXPECT_TRUE(log_.Contains(
      "venue VCR: price source server_ladder for X = 7 (no venue cassette selected: NOT on any "
      "tape)"));
}

TEST_F(LadderTape, ReplayServesInOrderAndFallsBackAcrossPhases) {
  write("venue/r", R"({"version":1,"cassette":"venue/r","reads":[
      {"symbol":"BTCUSDT","price":100},{"symbol":"ETHUSDT","price":0,"error":"cloud down"},
      {"symbol":"BTCUSDT","price":101}]})");
  auto tape = newLadderPriceTape("replay", dir_.path());
  ASSERT_FALSE(tape->swap("venue/r").second);
  base::Context ctx;
  std::vector<double> got;
  // Two BTCUSDT reads are taped, so the third and fourth calls repeat the last one. The ETHUSDT
  // entry between them has its own cursor and does not disturb the order.
  for (int i = 0; i < 4; ++i) got.push_back(*tape->read(ctx, "BTCUSDT", cloud_));
  EXPECT_EQ(got, (std::vector<double>{100, 101, 101, 101}));
  auto failed = tape->read(ctx, "ETHUSDT", cloud_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "cloud down");

  // A phase whose tape file is missing: BTC comes from the earlier phase, ETH never was served.
  ASSERT_FALSE(tape->swap("venue/none").second);
  EXPECT_EQ(*tape->read(ctx, "BTCUSDT", cloud_), 101);
  auto eth = tape->read(ctx, "ETHUSDT", cloud_);
  ASSERT_FALSE(eth);
  EXPECT_EQ(eth.error().Text(),
            R"(venue replay: no server-ladder price for ETHUSDT on the tape of "venue/none")");
  // Only the ETHUSDT failure counts; BTCUSDT was answered with 101, the last price served, and
  // adds nothing.
  EXPECT_EQ(tape->swap("").first, 1);

  // With no cassette selected even a price served before fails, and counts.
  auto none = tape->read(ctx, "BTCUSDT", cloud_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            R"(venue replay: no server-ladder price for BTCUSDT on the tape of "")");
  EXPECT_EQ(tape->swap("").first, 1);
  EXPECT_EQ(cloud_.calls, 0) << "replay never asks the cloud service";
  EXPECT_TRUE(log_.Contains("venue VCR: server_ladder price replayed for BTCUSDT = 101 (venue/r)"));
}

TEST_F(LadderTape, DamagedFileIsRefusedAndThePhaseHasNoReads) {
  // A string where the price must be a number makes the decode fail, so no read reaches served_
  // although the cassette stays selected.
  write("venue/bad", R"({"reads":[{"symbol":"BTCUSDT","price":"high"}]})");
  auto tape = newLadderPriceTape("replay", dir_.path());
  auto [n, err] = tape->swap("venue/bad");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("server-ladder tape " + file("venue/bad") + ": "));
  EXPECT_EQ(tape->selected(), "venue/bad");
  EXPECT_FALSE(tape->read(base::Context(), "BTCUSDT", cloud_));
}

TEST_F(LadderTape, SwapWaitsForAnOutstandingRecordRead) {
  auto tape = newLadderPriceTape("record", dir_.path());
  ASSERT_FALSE(tape->swap("venue/p1").second);
  cloud_.hold = true;
  cloud_.answers = {42.0};
  std::thread reader([&] { EXPECT_EQ(*tape->read(base::Context(), "SOL", cloud_), 42); });
  // readRecord raises inflight_ before it calls the ticker, so once entered is set the read
  // belongs to venue/p1 and the swap started below has to wait for it.
  cloud_.entered.get_future().wait();
  std::atomic<bool> swapped{false};
  std::thread swapper([&] {
    tape->swap("venue/p2");
    swapped = true;
  });
  // The sleep gives the swapper time to reach its wait. If that thread starts late the check still
  // holds, so a slow machine cannot fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(swapped) << "the swap waits for the read that began in its phase";
  cloud_.release.set_value();
  reader.join();
  swapper.join();
  auto p1 = base::ReadFile(file("venue/p1"));
  ASSERT_TRUE(p1);
  EXPECT_THAT(*p1, ::testing::HasSubstr("\"SOL\""));
}

TEST_F(LadderTape, TickerReadsThroughTheProcessTape) {
  auto cloud = std::make_shared<scriptedCloudTicker>();
  cloud->answers = {5.0};
  serverLadderTicker ticker(cloud);
  EXPECT_EQ(*ticker.GetTicker(base::Context(), "ADA"), 5);
  EXPECT_TRUE(log_.Contains(
      "venue VCR: price source server_ladder for ADA = 5 (NOT on any venue tape; a replay cannot "
      "reproduce it)"));
  auto [none, noErr] = swapLadderTape("venue/x");
  EXPECT_EQ(none, 0);
  EXPECT_FALSE(noErr);

  publishLadderTape(newLadderPriceTape("replay", dir_.path()));
  // A replay tape without a cassette refuses the read. The call count of 1 shows that the live
  // ticker was not asked again, and the swap then reports the refused read as untaped.
  EXPECT_FALSE(ticker.GetTicker(base::Context(), "ADA"));
  EXPECT_EQ(cloud->calls, 1);
  EXPECT_EQ(swapLadderTape("").first, 1);
  // The process tape is global, so it is reset for tests that run later in the same process.
  publishLadderTape(nullptr);
}

}  // namespace
}  // namespace zelvor::vcr::venuevcr
