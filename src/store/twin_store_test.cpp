/*
 * Checks the twin store through its public calls, on real files in a temporary folder and on a
 * store held only in memory. The file tests write bytes by hand or through the store, load them
 * again and compare both the twins and the exact text, so a change of format shows up at once. The
 * operation tests start from one set of awkward legs and follow how a leg, a twin value or a
 * ticket resolves before a change is applied or refused. Clock, log and file-write failures are
 * replaced through process-wide hooks, which have to be put back before the next test runs. The
 * last tests cover the move of old twins onto connections and the agreement of memory and file
 * under several threads.
 */
#include "store/twin_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "testing/temp_dir.h"
#include "timeutil/timeutil.h"

namespace zelvor::store {
namespace twin_store_test {

// Built by appending: g++ 12 warns falsely (-Wrestrict) on a literal + std::to_string.
std::string numbered(std::string prefix, int i) { return prefix.append(std::to_string(i)); }

// The result is unwrapped without a check, so pass only a well-formed RFC 3339 literal.
base::Time at(const char* rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

// A twin with its optional fields filled by values that differ from the defaults, so one lost on
// the way to the file or back makes the comparison fail. It has to stay in step with
// kFullTwinJson: a field added here needs its key there, at the place where the writer puts it.
Twin fullTwin() {
  Twin t;
  t.Slug = "agent-x";
  t.Symbol = "BTCUSDT";
  t.Side = "long";
  t.EntryPrice = 65000.5;
  t.Qty = 0.01;
  t.Stop = 64000;
  t.TP = 70000;
  t.RealRecordID = "rec-1";
  // The half second checks that a fraction is written without trailing zeros, as "12:00:00.5Z".
  t.OpenedAt = at("2024-05-01T12:00:00.5Z");
  t.PeakPrice = 66000;
  t.PeakPnLPct = 1.5;
  t.PeakRecordedAt = at("2024-05-01T13:00:00Z");
  t.SyntheticStop = 64500;
  t.StopNotAtVenue = true;
  t.ProtectOrderID = "ord-9";
  t.UnconfirmedStopClientID = "sl-7";
  t.Forwarded = true;
  t.PartialTaken = true;
  t.TrailArmed = true;
  t.LastEvaluatedAt = at("2024-05-01T14:00:00Z");
  // Nine digits of fraction: a time cut to micro- or milliseconds would no longer compare equal
  // after the reload.
  t.LastLLMEvaluatedAt = at("2024-05-01T14:30:00.123456789Z");
  t.EntryNonce = "n1";
  t.Origin = "local";
  t.ConnectionID = "c1";
  t.ExchangePositionID = "P1";
  t.SizeUnknownReason = "why";
  t.PriceUnit = "coin";
  t.EntryForward = 65000;
  t.EntryIV = 0.55;
  t.OpenReportKey = "k-1";
  // Raw JSON goes into the file as a nested object, not as a quoted string, and has to come back
  // with the same bytes for the twins to compare equal.
  t.OpenReport = base::json::RawMessage(R"({"venue":"paper","entry_quantity":0.01})");
  // The same instant as 2024-05-01T12:00:00Z, which is how kFullTwinJson spells it.
  t.OpenReportSince = base::Time::Unix(1714564800, 0);
  t.LastReducedBy = "agent-x:exit:9";
  t.Leverage = 4;
  t.VenueSymbol = "CS.D.BTCUSD.CFD.IP";
  return t;
}

// Builds a small valid twin. The slug doubles as a label by which the tests tell which stored twin
// a look-up returned; look-ups do not use it, so probes pass "?". Left at their defaults,
// connection and ticket give a leg as it was kept before connections were tracked.
Twin leg(std::string slug, std::string symbol, std::string side, std::string connection = "",
         std::string ticket = "", double qty = 1) {
  Twin t;
  t.Slug = std::move(slug);
  t.Symbol = std::move(symbol);
  t.Side = std::move(side);
  t.ConnectionID = std::move(connection);
  t.ExchangePositionID = std::move(ticket);
  t.Qty = qty;
  t.EntryPrice = 100;
  return t;
}

// Compared byte for byte with what the store writes, so the order of the keys and the spelling of
// the numbers (64000, not 64000.0) count as much as the values.
constexpr const char* kFullTwinJson =
    R"({"slug":"agent-x","symbol":"BTCUSDT","side":"long","entry_price":65000.5,"qty":0.01,)"
    R"("stop":64000,"tp":70000,"real_record_id":"rec-1","opened_at":"2024-05-01T12:00:00.5Z",)"
    R"("peak_price":66000,"peak_pnl_pct":1.5,"peak_recorded_at":"2024-05-01T13:00:00Z",)"
    R"("synthetic_stop":64500,"stop_not_at_venue":true,"protect_order_id":"ord-9",)"
    R"("unconfirmed_stop_client_id":"sl-7",)"
    R"("forwarded":true,"partial_taken":true,"trail_armed":true,)"
    R"("last_evaluated_at":"2024-05-01T14:00:00Z",)"
    R"("last_llm_evaluated_at":"2024-05-01T14:30:00.123456789Z","entry_nonce":"n1",)"
    R"("origin":"local","connection_id":"c1","exchange_position_id":"P1",)"
    R"("size_unknown_reason":"why","price_unit":"coin","entry_forward":65000,"entry_iv":0.55,)"
    R"("open_report_key":"k-1","open_report":{"venue":"paper","entry_quantity":0.01},)"
    R"("open_report_since":"2024-05-01T12:00:00Z","last_reduced_by":"agent-x:exit:9",)"
    R"("leverage":4,"venue_symbol":"CS.D.BTCUSD.CFD.IP"})";

// Gives each test its own folder, a clock that stands still and a captured log. The clock matters
// wherever a file is moved aside, since the new name is built from the time.
class TwinFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timeutil::SetClockForTest([] { return base::Time::Unix(1700000000, 123); });
  }
  void TearDown() override {
    timeutil::ResetClockForTest();
    // A failing ASSERT leaves the test body at once, before the test can remove the failure it
    // injected. Clearing it here keeps that failure from reaching the writes of later tests.
    base::SetWriteFileAtomicFaultForTest(nullptr);
  }
  std::string path() const { return dir_.File("twins.json"); }

  zelvor::testing::TempDir dir_;
  base::LogCapture logs_;
};

// The key is the symbol and the side, followed by the connection and then the ticket, each only
// when it is not blank. A ticket without a connection therefore takes the connection's place: a
// blank connection with T7 gives "BTCUSDT|long|T7". Nothing is trimmed or folded, so " long" and
// "Long" are refused instead of being read as "long".
TEST(TwinKeyTest, Forms) {
  struct Case {
    const char* symbol;
    const char* side;
    const char* connection;
    const char* ticket;
    const char* want;  // nullptr: the side is refused
  };
  const Case cases[] = {
      {"BTCUSDT", "long", "", "", "BTCUSDT|long"},
      {"BTCUSDT", "short", "c1", "", "BTCUSDT|short|c1"},
      {"BTCUSDT", "long", "c1", "T7", "BTCUSDT|long|c1|T7"},
      {"BTCUSDT", "long", "", "T7", "BTCUSDT|long|T7"},
      {" btc ", "long", "", "", " btc |long"},  // the symbol is used as given
      {"BTCUSDT", "Long", "", "", nullptr},
      {"BTCUSDT", " long", "", "", nullptr},
      {"BTCUSDT", "", "c1", "", nullptr},
      {"BTCUSDT", "buy", "", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.symbol) + "/" + c.side);
    base::Result<std::string> key = TwinKeyForTicket(c.symbol, c.side, c.connection, c.ticket);
    if (c.want == nullptr) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().Text(),
                std::string("twin for \"") + c.symbol + "\" has no usable side \"" + c.side + "\"");
    } else {
      ASSERT_TRUE(key) << key.error().Text();
      EXPECT_EQ(*key, c.want);
    }
  }
}

// Both questions compare the stored text exactly: a blank field or another case ("Coin") answers
// no.
TEST(TwinTest, DerivedTests) {
  Twin t;
  EXPECT_FALSE(t.IsCoinPriced());
  EXPECT_FALSE(t.IsLocal());
  t.PriceUnit = "coin";
  t.Origin = "local";
  EXPECT_TRUE(t.IsCoinPriced());
  EXPECT_TRUE(t.IsLocal());
  t.PriceUnit = "Coin";
  t.Origin = "mirror";
  EXPECT_FALSE(t.IsCoinPriced());
  EXPECT_FALSE(t.IsLocal());
}

TEST_F(TwinFileTest, WritesTheVersionedFileAndReadsItBack) {
  // Nothing exists at the path yet, so this load also covers the first start, where a missing file
  // is an empty store and not a failure.
  auto store = LoadTwins(path());
  ASSERT_TRUE(store) << store.error().Text();
  Twin minimal;
  minimal.Slug = "a";
  minimal.Side = "short";  // Symbol left blank: Open fills it in
  minimal.EntryPrice = 3000;
  minimal.Qty = 1;
  minimal.OpenedAt = at("2024-05-01T12:00:00Z");
  // ETHUSDT is opened first but comes second in the file: the order follows the keys, not the
  // calls. The file text can therefore be compared whole.
  ASSERT_TRUE((*store)->Open("ETHUSDT", minimal));
  ASSERT_TRUE((*store)->Open("BTCUSDT", fullTwin()));

  // Compact, version first, keys in byte order, each twin's keys in field order, a twin
  // without a peak writes the zero time and omits the peak numbers.
  EXPECT_EQ(dir_.Read("twins.json"),
            std::string(R"({"version":8,"twins":{"BTCUSDT|long|c1|P1":)") + kFullTwinJson +
                R"(,"ETHUSDT|short":{"slug":"a","symbol":"ETHUSDT","side":"short",)"
                R"("entry_price":3000,"qty":1,"opened_at":"2024-05-01T12:00:00Z",)"
                R"("peak_recorded_at":"0001-01-01T00:00:00Z"}}})");

  auto again = LoadTwins(path());
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_EQ((*again)->Count(), 2u);
  EXPECT_EQ((*again)->GetLeg("c1", "BTCUSDT", "long"), fullTwin());  // the one leg matches
  EXPECT_EQ((*again)->GetTwin(fullTwin()), fullTwin());
  // Open took the twin by value and filled the symbol into its own copy, so the local one is still
  // blank and needs it before the two can be equal.
  minimal.Symbol = "ETHUSDT";
  EXPECT_EQ((*again)->GetLeg("", "ETHUSDT", "short"), minimal);
  std::vector<std::string> names = dir_.Names();
  EXPECT_EQ(names, std::vector<std::string>{"twins.json"});  // no temporary file left behind
  EXPECT_EQ(std::filesystem::status(path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Each older form is loaded, its keys are rebuilt and compared, and the file is read again to show
// that its bytes did not change. What the twin lacks is taken from the file's key, split at its
// last "|": "ETH|USDT|short" gives the symbol "ETH|USDT" and the side "short". What the twin has
// is added to the key: "XRPUSDT|short" with connection c2 and ticket order:9 becomes
// "XRPUSDT|short|c2|order:9".
TEST_F(TwinFileTest, LoadsOlderVersionsAndKeyForms) {
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::string> want_keys;
  };
  const Case cases[] = {
      {"bare map keyed symbol|side, twins without symbol and side",
       R"({"BTCUSDT|long":{"slug":"a","entry_price":1,"qty":2},)"
       R"("ETH|USDT|short":{"slug":"b","entry_price":1,"qty":2}})",
       {"BTCUSDT|long", "ETH|USDT|short"}},
      {"bare symbol key re-keyed from the twin's own fields",
       R"({"ETHUSDT":{"slug":"a","side":"short","connection_id":"c1","qty":1}})",
       {"ETHUSDT|short|c1"}},
      {"versioned file of an older version with older key forms",
       R"({"version":3,"twins":{"SOLUSDT":{"symbol":"SOLUSDT","side":"long"},)"
       R"("XRPUSDT|short":{"connection_id":"c2","exchange_position_id":"order:9"}}})",
       {"SOLUSDT|long", "XRPUSDT|short|c2|order:9"}},
      {"versioned file without a version", R"({"twins":{"A|long":{}}})", {"A|long"}},
      {"a null twin under a symbol|side key",
       R"({"version":4,"twins":{"A|short":null}})",
       {"A|short"}},
      {"empty object", "{}", {}},
      {"version 5 with no twins", R"({"version":5,"twins":{}})", {}},
      {"version 5 with the keys version 6 names",
       R"({"version":5,"twins":{"A|long":{"open_report_key":"k","last_reduced_by":"a:exit:1"}}})",
       {"A|long"}},
      {"version 6 with no twins", R"({"version":6,"twins":{}})", {}},
      {"version 7 with no twins", R"({"version":7,"twins":{}})", {}},
      {"a version 7 leg, which records no leverage or venue market (as before: 0 and none)",
       R"({"version":7,"twins":{"A|long":{"qty":1}}})",
       {"A|long"}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("twins.json", c.file);
    auto store = LoadTwins(path());
    ASSERT_TRUE(store) << store.error().Text();
    std::vector<std::string> keys;
    // The key is built from the twin's own fields, not taken from the file, so it comes out right
    // only if loading filled in a missing symbol and side.
    for (const Twin& t : (*store)->All()) keys.push_back(FullTwinKey(t).value());
    // The comparison does not rest on the order in which All lists the twins. In exchange,
    // want_keys has to be written in byte order.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, c.want_keys);
    EXPECT_EQ(dir_.Read("twins.json"), c.file) << "loading never writes";
  }
  dir_.Write("twins.json", R"({"BTCUSDT|long":{"slug":"a","entry_price":1,"qty":2}})");
  auto store = LoadTwins(path());
  ASSERT_TRUE(store);
  // The twin in the file names neither symbol nor side; both must have been put into the twin
  // itself, not just used to find it.
  std::optional<Twin> t = (*store)->GetLeg("", "BTCUSDT", "long");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Symbol, "BTCUSDT");
  EXPECT_EQ(t->Side, "long");
  EXPECT_EQ(t->Qty, 2);
  // The first change writes the migrated form as version 7.
  ASSERT_TRUE((*store)->UpdateStop("", "BTCUSDT", "long", 0.5));
  EXPECT_EQ(dir_.Read("twins.json"),
            R"({"version":8,"twins":{"BTCUSDT|long":{"slug":"a","symbol":"BTCUSDT",)"
            R"("side":"long","entry_price":1,"qty":2,"stop":0.5,)"
            R"("opened_at":"0001-01-01T00:00:00Z","peak_recorded_at":"0001-01-01T00:00:00Z"}}})");
}

// Each case goes through the same sequence: two plain starts fail and leave the file alone, a
// start with no twins moves it aside, and the plain start after that finds no file and succeeds.
// Being readable as JSON is not enough: a side that cannot be used, or two entries for one key,
// also stops the load. "BTCUSDT" with side long rebuilds to "BTCUSDT|long", the key of the entry
// beside it, and keeping either one would lose the other position.
TEST_F(TwinFileTest, AnUnreadableFileStopsEveryStartUntilTheUserStartsEmpty) {
  struct Case {
    const char* name;
    const char* file;
    const char* cause;  // part of the failure's text
  };
  const Case cases[] = {
      {"torn (truncated) JSON", R"({"version":5,"twins":{"BTCUSDT|long":{"slug":"a","qty)",
       "unexpected end of JSON input"},
      {"a side that is not exactly long or short, under an unparsed key",
       R"({"version":5,"twins":{"BTCUSDT":{"side":"Long"}}})",
       R"(twin entry "BTCUSDT" has no usable side)"},
      {"two entries that rebuild to one key",
       R"({"version":5,"twins":{"BTCUSDT":{"side":"long"},"BTCUSDT|long":{}}})",
       R"(twin entries collide on "BTCUSDT|long")"},
      {"a versioned file without twins", R"({"version":5})", "version"},
      {"JSON null", "null", "file is neither a versioned snapshot nor a v1 map"},
      {"an array", "[]", "cannot unmarshal array"},
  };
  std::int64_t clock = 1700000000000000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, because the case before leaves its file kept aside and the
    // checks below demand the exact list of names.
    zelvor::testing::TempDir dir;
    const std::string file = dir.File("twins.json");
    dir.Write("twins.json", c.file);
    timeutil::SetClockForTest([clock] { return base::Time::UnixNano(clock); });

    std::string first_text;
    for (int start = 0; start < 2; ++start) {  // a plain restart stops again, same message
      // The second start happens one nanosecond later, yet has to give the same text: the failure
      // must not carry the time or a new file name.
      timeutil::SetClockForTest([clock, start] { return base::Time::UnixNano(clock + start); });
      auto store = LoadTwins(file);
      ASSERT_FALSE(store);
      if (start == 0) first_text = store.error().Text();
      EXPECT_EQ(store.error().Text(), first_text);
      // Callers tell the failures apart by this wrapped error, not by the text, which also carries
      // the path and the cause.
      EXPECT_TRUE(base::Is(store.error(), ErrTwinStateUnreadable));
      EXPECT_NE(store.error().Text().find("twin state " + file + " is unreadable"),
                std::string::npos)
          << store.error().Text();
      EXPECT_NE(store.error().Text().find(c.cause), std::string::npos) << store.error().Text();
      // The message has to tell the user that the positions still exist at the venue; only the
      // local record could not be read.
      EXPECT_NE(store.error().Text().find("NOT lost on the exchange"), std::string::npos);
      EXPECT_EQ(dir.Read("twins.json"), c.file) << "the file stays where it is";
      EXPECT_EQ(dir.Names().size(), 1u);
    }

    // The loop above left the clock one nanosecond ahead. It is set back so that the name of the
    // file kept aside can be predicted.
    timeutil::SetClockForTest([clock] { return base::Time::UnixNano(clock); });
    auto empty = LoadTwinsStartingEmpty(file);
    ASSERT_TRUE(empty) << empty.error().Text();
    EXPECT_EQ((*empty)->Count(), 0u);
    EXPECT_EQ((*empty)->Path(), file);
    const std::string aside = "twins.json.corrupt." + std::to_string(clock);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{aside});
    EXPECT_EQ(dir.Read(aside), c.file);

    auto next = LoadTwins(file);  // the next start finds no file
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ((*next)->Count(), 0u);
  }
}

// With the clock fixed at 5000 the first choice of name is already taken, and the file goes to the
// next number, 5001. A plain rename on POSIX replaces an existing target without asking, which
// would destroy the copy kept from an earlier start.
TEST_F(TwinFileTest, QuarantineNeverReplacesAFileAlreadyKeptAside) {
  timeutil::SetClockForTest([] { return base::Time::UnixNano(5000); });
  dir_.Write("twins.json", "{broken");
  dir_.Write("twins.json.corrupt.5000", "earlier");
  auto store = LoadTwinsStartingEmpty(path());
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_EQ(dir_.Read("twins.json.corrupt.5000"), "earlier");
  EXPECT_EQ(dir_.Read("twins.json.corrupt.5001"), "{broken");
  // The log has to name the place the file went to, since the store returned is empty and succeeds
  // like any other.
  EXPECT_TRUE(logs_.Contains("twins.json.corrupt.5001"));
}

TEST_F(TwinFileTest, AFailedQuarantineFailsTheStartAndLeavesTheFile) {
  // A base name that still fits the folder but not with ".corrupt." and the nanoseconds
  // appended: the rename aside fails.
  const std::string name = std::string(240, 't');
  dir_.Write(name, "{torn");
  const std::string file = dir_.File(name);
  // The clock of the fixture reads 1700000000000000123 in nanoseconds, 19 digits, so the new name
  // would need 240 + 9 + 19 = 268 characters. Common Linux file systems allow 255 bytes in a name.
  // An empty store must not be returned here: its first write would replace the only record of the
  // open positions.
  auto store = LoadTwinsStartingEmpty(file);
  ASSERT_FALSE(store);
  const std::string text = store.error().Text();
  // A search that may match only at position 0 checks how the text begins. The cause of the
  // unreadable file comes first, in parentheses, and the failed rename after it, so neither hides
  // the other.
  EXPECT_EQ(text.rfind("twin state " + file + " is unreadable (", 0), 0u) << text;
  EXPECT_NE(text.find(") and could not be quarantined: rename " + file), std::string::npos) << text;
  EXPECT_EQ(dir_.Read(name), "{torn");
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{name});
}

// A build that reads only an older version would drop the keys it does not know the next time
// it wrote the file: a newer file is refused in both load modes, left where it is, and the
// refusal says what to do.
TEST_F(TwinFileTest, AFileFromANewerVersionIsRefusedAndLeftInPlace) {
  // The second file holds a quantity that this build cannot decode and the third has no twins at
  // all. Both must still be reported as newer, so the version has to be judged before the twins
  // are decoded.
  const char* files[] = {
      R"({"version":9,"twins":{}})",
      R"({"version":10,"twins":{"k":{"qty":"a text in a later format"}}})",
      R"({"version":9,"twins":null})",
  };
  for (const char* file : files) {
    SCOPED_TRACE(file);
    dir_.Write("twins.json", file);
    // The two loaders share one signature and must agree here: asking for an empty start does not
    // permit moving aside a file that a newer build can still read.
    for (auto load : {&LoadTwins, &LoadTwinsStartingEmpty}) {
      auto store = load(path());
      ASSERT_FALSE(store);
      EXPECT_TRUE(base::Is(store.error(), ErrTwinStateFromNewerVersion));
      // The two errors exclude each other, so a caller that offers to start empty on an unreadable
      // file does not offer it for a newer one.
      EXPECT_FALSE(base::Is(store.error(), ErrTwinStateUnreadable));
      EXPECT_NE(store.error().Text().find(", this build understands 8: twin state written by a "
                                          "newer desktop version"),
                std::string::npos)
          << store.error().Text();
      EXPECT_EQ(dir_.Read("twins.json"), file);
      EXPECT_EQ(dir_.Names().size(), 1u);
    }
  }
  // The whole text is fixed here because it is the user's only instruction: run the newer version
  // again.
  dir_.Write("twins.json", R"({"version":9,"twins":{}})");
  EXPECT_EQ(LoadTwins(path()).error().Text(),
            "twin state " + path() +
                " is version 9, this build understands 8: twin state written by a newer "
                "desktop version -- it was written by a newer zelvor-desktop, and this older "
                "build would drop what it cannot read the next time it saved the file; the file "
                "is left untouched: run the newer version again");
}

TEST_F(TwinFileTest, AReadFailureIsReturnedAndNothingMoves) {
  ASSERT_TRUE(base::MkdirAll(path(), 0700));  // a folder where the file should be
  // Even the start with no twins fails and moves nothing. It moves a file aside when the content
  // cannot be decoded; here no content was read, so nothing is known about it.
  for (auto load : {&LoadTwins, &LoadTwinsStartingEmpty}) {
    auto store = load(path());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().Text().rfind("read twin state " + path() + ": ", 0), 0u)
        << store.error().Text();
    EXPECT_EQ(dir_.Names(), std::vector<std::string>{"twins.json"});
  }
}

// Goes through the stages of an atomic write and lets each fail in turn. The twin file is replaced
// only by the final rename, so a failure at any of them leaves the old bytes, and the temporary
// file has to be gone as well.
TEST_F(TwinFileTest, AFailedWriteKeepsTheOldFileAndTheChangeInMemory) {
  auto loaded = LoadTwins(path());
  ASSERT_TRUE(loaded);
  TwinStore& store = **loaded;
  ASSERT_TRUE(store.Open("BTCUSDT", leg("a", "BTCUSDT", "long")));
  const std::string before = dir_.Read("twins.json");

  for (const char* step : {"write", "sync", "chmod", "rename"}) {
    SCOPED_TRACE(step);
    // The hook is asked at each stage by name; an empty error lets that stage go ahead, so exactly
    // one stage fails in each pass.
    base::SetWriteFileAtomicFaultForTest([step](std::string_view s) {
      return s == step ? base::NewError("injected failure") : base::Error();
    });
    // From the second pass on the stop is already 90 in memory, and the call still reaches the
    // file and fails. A change that sets the value already held is written all the same, so
    // repeating it can bring the file up to date.
    base::Result<void> r = store.UpdateStop("", "BTCUSDT", "long", 90);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "injected failure");
    EXPECT_EQ(dir_.Read("twins.json"), before);
    EXPECT_EQ(dir_.Names(), std::vector<std::string>{"twins.json"}) << "temporary file removed";
    EXPECT_EQ(store.GetLeg("", "BTCUSDT", "long")->Stop, 90) << "the change stays in memory";
  }
  base::SetWriteFileAtomicFaultForTest(nullptr);
  // The change is to another leg, but every write carries the whole collection, so the stop that
  // failed four times reaches the file with it.
  ASSERT_TRUE(store.Open("ETHUSDT", leg("b", "ETHUSDT", "short")));
  auto again = LoadTwins(path());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->GetLeg("", "BTCUSDT", "long")->Stop, 90) << "carried by the next write";
  EXPECT_EQ((*again)->Count(), 2u);
}

TEST_F(TwinFileTest, AStoreWithoutAPathNeverTouchesTheDisk) {
  // Any attempt to write would now fail and turn the result of the change into an error, so the
  // successes below show that no write was tried.
  base::SetWriteFileAtomicFaultForTest(
      [](std::string_view) { return base::NewError("the disk was touched"); });
  auto loaded = LoadTwins("");
  ASSERT_TRUE(loaded);
  TwinStore& store = **loaded;
  EXPECT_TRUE(store.Open("BTCUSDT", leg("a", "BTCUSDT", "long")));
  EXPECT_TRUE(store.UpdateTP("", "BTCUSDT", "long", 120));
  EXPECT_TRUE(store.Close("", "BTCUSDT", "long"));
  EXPECT_EQ(store.Count(), 0u);
  EXPECT_TRUE(dir_.Names().empty());
}

// ---- operations ----

// One store holding the awkward shapes: a legacy leg without connection, one leg on two
// connections, a leg with and without a ticket, and a hedged pair.
class TwinStoreOpsTest : public ::testing::Test {
 protected:
  // GoogleTest builds the fixture anew for each test, so no test sees another's changes. The
  // expected counts, symbols and held sides in the tests rest on exactly these seven twins; adding
  // one means adjusting them.
  void SetUp() override {
    for (const Twin& t : {
             leg("legacy", "BTCUSDT", "long"),
             leg("eth-c1", "ETHUSDT", "long", "c1"),
             leg("eth-c2", "ETHUSDT", "long", "c2"),
             leg("sol-c1", "SOLUSDT", "long", "c1"),
             leg("sol-c1-t7", "SOLUSDT", "long", "c1", "T7"),
             leg("xrp-long", "XRPUSDT", "long", "c1"),
             leg("xrp-short", "XRPUSDT", "short", "c1"),
         }) {
      ASSERT_TRUE(store_.Open(t.Symbol, t));
    }
  }
  // Bound to no path, so the changes in these tests are made in memory and their results say
  // nothing about the disk.
  TwinStore store_;
};

// The exact key of the leg is tried first; only when it is not stored are the matching twins
// counted, and exactly one is needed. For c9 there is no "BTCUSDT|long|c9", but the twin with a
// blank connection matches and is alone, so it is found.
TEST_F(TwinStoreOpsTest, LegResolution) {
  struct Case {
    const char* connection;
    const char* symbol;
    const char* side;
    const char* get_leg;  // slug of the twin GetLeg finds, or nullptr
    // True together with a null get_leg means that several twins match: the leg is held, but
    // GetLeg will not choose one.
    bool has_leg;
  };
  const Case cases[] = {
      {"c9", "BTCUSDT", "long", "legacy", true},  // a legacy leg matches any connection
      {"", "BTCUSDT", "long", "legacy", true},
      {"", "ETHUSDT", "long", nullptr, true},  // on two connections: ambiguous
      {"c1", "ETHUSDT", "long", "eth-c1", true},
      {"c2", "ETHUSDT", "long", "eth-c2", true},
      {"c3", "ETHUSDT", "long", nullptr, false},
      {"c1", "SOLUSDT", "long", "sol-c1", true},  // the exact key wins over the ticketed leg
      {"", "SOLUSDT", "long", nullptr, true},     // no exact key: both legs match
      {"c1", "XRPUSDT", "short", "xrp-short", true},
      {"c1", "XRPUSDT", "long", "xrp-long", true},
      {"c1", "XRPUSDT", "Short", nullptr, false},  // sides are exact
      // A symbol in another case names the same market.
      {"c1", "xrpusdt", "short", "xrp-short", true},
      {"c2", "EthUsdt", "long", "eth-c2", true},
      {"c1", "BTCUSDT", "short", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.connection) + "/" + c.symbol + "/" + c.side);
    std::optional<Twin> got = store_.GetLeg(c.connection, c.symbol, c.side);
    if (c.get_leg == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Slug, c.get_leg);
    }
    EXPECT_EQ(store_.HasLeg(c.connection, c.symbol, c.side), c.has_leg);
  }
}

// GetOn takes no side, so the hedged XRPUSDT pair stays ambiguous even with its connection named,
// while GetLeg with a side resolves it. An ambiguous result also has found set, so a caller has to
// check both before it uses the twin.
TEST_F(TwinStoreOpsTest, SymbolAndTicketLookups) {
  struct Case {
    const char* connection;
    const char* symbol;
    bool found;
    bool ambiguous;
    const char* slug;  // checked when found and not ambiguous
  };
  const Case cases[] = {
      {"c5", "BTCUSDT", true, false, "legacy"},  {"", "ETHUSDT", true, true, nullptr},
      {"c2", "ETHUSDT", true, false, "eth-c2"},  {"c1", "XRPUSDT", true, true, nullptr},
      {"c1", "DOGEUSDT", false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.connection) + "/" + c.symbol);
    TwinLookup got = store_.GetOn(c.connection, c.symbol);
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.ambiguous, c.ambiguous);
    if (c.slug != nullptr) {
      EXPECT_EQ(got.twin.Slug, c.slug);
    }
  }
  EXPECT_TRUE(store_.Get("XRPUSDT").ambiguous);
  EXPECT_TRUE(store_.Has("SOLUSDT"));
  EXPECT_FALSE(store_.Has("DOGEUSDT"));

  EXPECT_EQ(store_.GetTicket("c1", "SOLUSDT", "T7")->Slug, "sol-c1-t7");
  // A blank connection matches here too. The ticket picks out one of the two SOLUSDT legs, which
  // the symbol and side alone could not.
  EXPECT_EQ(store_.GetTicket("", "SOLUSDT", "T7")->Slug, "sol-c1-t7");
  EXPECT_FALSE(store_.GetTicket("c2", "SOLUSDT", "T7"));
  EXPECT_FALSE(store_.GetTicket("c1", "SOLUSDT", "")) << "an empty ticket finds nothing";

  // LegsOn gives back every match instead of refusing to choose, which makes it the call for a leg
  // that GetLeg reports as nothing.
  EXPECT_EQ(store_.LegsOn("", "SOLUSDT", "long").size(), 2u);
  EXPECT_EQ(store_.LegsOn("c2", "ETHUSDT", "long").size(), 1u);
  EXPECT_EQ(store_.OpenSymbols(),
            (std::set<std::string>{"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT"}));
  auto held = store_.HeldSidesOn("c2");
  // The size is checked before the square brackets are used, since on a map they add an empty
  // entry for a symbol that is absent.
  EXPECT_EQ(held.size(), 2u);  // the legacy BTC leg and ETH on c2
  EXPECT_EQ(held["ETHUSDT"], std::set<std::string>{"long"});
  EXPECT_EQ(store_.HeldSides()["XRPUSDT"], (std::set<std::string>{"long", "short"}));
  EXPECT_EQ(store_.Count(), 7u);

  // Every look-up by symbol finds the market in whatever case it is asked or was booked.
  ASSERT_TRUE(store_.Open("dogeusdt", leg("doge-lower", "dogeusdt", "long", "c1")));
  EXPECT_EQ(store_.GetOn("c1", "DOGEUSDT").twin.Slug, "doge-lower");
  EXPECT_EQ(store_.GetOn("c1", "ethusdt").twin.Slug, "eth-c1");
  EXPECT_TRUE(store_.Has("DogeUsdt"));
  EXPECT_EQ(store_.GetTicket("c1", "solusdt", "T7")->Slug, "sol-c1-t7");
  EXPECT_EQ(store_.LegsOn("", "solusdt", "long").size(), 2u);
  EXPECT_TRUE(store_.HasLeg("c1", "DOGEUSDT", "long"));
  auto on_c1 = store_.HeldSidesOn("c1");
  // The leg was booked as "dogeusdt" and is found under the other case by the map's own
  // comparison. With a plain string order the brackets would add a second, empty entry, and the
  // size below would be 6.
  EXPECT_EQ(on_c1["DOGEUSDT"], std::set<std::string>{"long"});
  EXPECT_EQ(on_c1.count("xrpusdt"), 1u);
  EXPECT_EQ(on_c1.size(), 5u) << "one entry per market: BTC, ETH, SOL, XRP, DOGE";
}

// A twin value with a ticket stands for that one position and nothing else; without a ticket it
// falls back to the rules for a leg.
TEST_F(TwinStoreOpsTest, TwinValueResolution) {
  // The full key first.
  EXPECT_EQ(store_.GetTwin(leg("?", "SOLUSDT", "long", "c1", "T7"))->Slug, "sol-c1-t7");
  // A ticket that is not stored finds nothing, even when an untracked leg matches.
  Twin unknown_ticket = leg("?", "BTCUSDT", "long", "", "T99");
  EXPECT_FALSE(store_.HasTwin(unknown_ticket));
  // The legacy BTCUSDT leg has the same symbol and side. Falling back to it would remove the
  // record of a different position that is still open, so the close does nothing and reports
  // success.
  ASSERT_TRUE(store_.CloseTwin(unknown_ticket));
  EXPECT_TRUE(store_.Has("BTCUSDT"));
  // Without a ticket the leg is resolved; an ambiguous leg is not found, without error.
  EXPECT_EQ(store_.GetTwin(leg("?", "BTCUSDT", "long", "c7"))->Slug, "legacy");
  Twin ambiguous = leg("?", "ETHUSDT", "long");
  EXPECT_FALSE(store_.HasTwin(ambiguous));
  // A change addressed by twin value passes over an ambiguous leg in silence, where one addressed
  // by leg returns ErrTwinAmbiguousLeg. The caller gets no sign that nothing was done. That the
  // function did not run shows below, where the c1 leg still has a quantity of 1.
  EXPECT_TRUE(store_.MutateTwin(ambiguous, [](Twin& t) { t.Qty = 99; }));
  EXPECT_TRUE(store_.CloseTwin(ambiguous));
  EXPECT_EQ(store_.Count(), 7u);

  // Reads return copies.
  std::optional<Twin> copy = store_.GetLeg("c1", "ETHUSDT", "long");
  copy->Qty = 42;
  EXPECT_EQ(store_.GetLeg("c1", "ETHUSDT", "long")->Qty, 1);
}

// Without a connection both ETHUSDT legs match, and each of these calls has to fail before it
// touches either of them. Once the connection is named, the close removes that leg alone.
TEST_F(TwinStoreOpsTest, LegChangesRefuseAnAmbiguousLeg) {
  EXPECT_TRUE(base::Is(store_.Close("", "ETHUSDT", "long").error(), ErrTwinAmbiguousLeg));
  EXPECT_TRUE(base::Is(store_.Reduce("", "ETHUSDT", "long", 0.5).error(), ErrTwinAmbiguousLeg));
  EXPECT_TRUE(base::Is(store_.UpdateStop("", "ETHUSDT", "long", 1).error(), ErrTwinAmbiguousLeg));
  EXPECT_TRUE(
      base::Is(store_.SetRecordIDFor("", "ETHUSDT", "long", "", "r").error(), ErrTwinAmbiguousLeg));
  EXPECT_EQ(ErrTwinAmbiguousLeg.Text(),
            "more than one open position matches this leg (a hedged pair, or the same leg on two "
            "connections); name the connection");
  EXPECT_EQ(store_.Count(), 7u);
  EXPECT_EQ(store_.GetLeg("c1", "ETHUSDT", "long")->Stop, std::nullopt);
  // A missing leg is not an error.
  EXPECT_TRUE(store_.Close("c1", "DOGEUSDT", "long"));
  EXPECT_TRUE(store_.UpdateStop("c1", "DOGEUSDT", "long", 1));
  EXPECT_TRUE(store_.Close("c1", "ETHUSDT", "long"));
  EXPECT_FALSE(store_.HasLeg("c1", "ETHUSDT", "long"));
  EXPECT_TRUE(store_.HasLeg("c2", "ETHUSDT", "long"));
}

// Each setter gets its own value, so one that wrote to a neighbouring field would be noticed when
// all are read back together.
TEST_F(TwinStoreOpsTest, LegChangesSetTheirFields) {
  base::Time t = at("2024-06-01T10:00:00Z");
  ASSERT_TRUE(store_.UpdateStop("c1", "XRPUSDT", "long", 0.4));
  ASSERT_TRUE(store_.UpdateTP("c1", "XRPUSDT", "long", 0.9));
  ASSERT_TRUE(store_.UpdatePeak("c1", "XRPUSDT", "long", 0.7, 12.5, t));
  ASSERT_TRUE(store_.SetSyntheticStop("c1", "XRPUSDT", "long", 0.45));
  ASSERT_TRUE(store_.SetTrailArmed("c1", "XRPUSDT", "long", true));
  ASSERT_TRUE(store_.SetPartialTaken("c1", "XRPUSDT", "long", true));
  ASSERT_TRUE(store_.SetRecordID("c1", "XRPUSDT", "long", "rec-7"));
  Twin got = *store_.GetLeg("c1", "XRPUSDT", "long");
  EXPECT_EQ(got.Stop, 0.4);
  EXPECT_EQ(got.TP, 0.9);
  EXPECT_EQ(got.PeakPrice, 0.7);
  EXPECT_EQ(got.PeakPnLPct, 12.5);
  EXPECT_EQ(got.PeakRecordedAt, t);
  EXPECT_EQ(got.SyntheticStop, 0.45);
  EXPECT_TRUE(got.TrailArmed);
  EXPECT_TRUE(got.PartialTaken);
  EXPECT_EQ(got.RealRecordID, "rec-7");
  // No value means that the stop is cleared, which differs from a stop at price 0.
  ASSERT_TRUE(store_.SetSyntheticStop("c1", "XRPUSDT", "long", std::nullopt));
  EXPECT_EQ(store_.GetLeg("c1", "XRPUSDT", "long")->SyntheticStop, std::nullopt);
  EXPECT_EQ(store_.GetLeg("c1", "XRPUSDT", "short")->RealRecordID, "") << "other side untouched";

  // The record id ends a pending open report.
  ASSERT_TRUE(store_.MutateTwin(*store_.GetLeg("c1", "XRPUSDT", "long"), [](Twin& t) {
    t.OpenReportKey = "k";
    t.OpenReport = base::json::RawMessage("{}");
  }));
  ASSERT_TRUE(store_.SetRecordIDFor("c1", "XRPUSDT", "long", "", "rec-8"));
  got = *store_.GetLeg("c1", "XRPUSDT", "long");
  EXPECT_EQ(got.RealRecordID, "rec-8");
  EXPECT_EQ(got.OpenReportKey, "");
  EXPECT_TRUE(got.OpenReport.IsEmpty());

  // With a ticket only the exact key matches.
  ASSERT_TRUE(store_.SetRecordIDFor("c1", "SOLUSDT", "long", "T7", "rec-t7"));
  EXPECT_EQ(store_.GetTicket("c1", "SOLUSDT", "T7")->RealRecordID, "rec-t7");
  EXPECT_EQ(store_.GetLeg("c1", "SOLUSDT", "long")->RealRecordID, "");
  // The keys tried are "SOLUSDT|long|c2|T7" and then "SOLUSDT|long|T7", and neither is stored.
  // Unlike GetTicket, a blank connection does not match here; both calls succeed and change
  // nothing.
  ASSERT_TRUE(store_.SetRecordIDFor("c2", "SOLUSDT", "long", "T7", "nope"));
  ASSERT_TRUE(store_.SetRecordIDFor("", "SOLUSDT", "long", "T7", "nope"));
  EXPECT_EQ(store_.GetTicket("c1", "SOLUSDT", "T7")->RealRecordID, "rec-t7");
}

TEST_F(TwinStoreOpsTest, Reductions) {
  struct Case {
    double qty;
    double closed;
    bool remains;
  };
  // The limit is 1e-8: what is left at or below it counts as flat and the twin goes. In doubles
  // 0.1 + 0.2 is 0.30000000000000004, slightly more than the 0.3 held, so closing a little too
  // much also has to remove the twin and not leave a negative size.
  const Case cases[] = {
      {1, 1, false},                                  // the full quantity
      {1, 1 - 1e-9, false},                           // a remainder of 1e-9
      {1, 1 - 1e-7, true},                            // a remainder of 1e-7 stays
      {2, 0.5, true},       {0.3, 0.1 + 0.2, false},  // float noise below the dust limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.closed);
    // Every case runs through both ways of naming the twin, each on a new store, because the first
    // reduction may have removed it.
    for (bool by_twin : {false, true}) {
      TwinStore store;
      Twin t = leg("a", "BTCUSDT", "long", "c1", "", c.qty);
      ASSERT_TRUE(store.Open("BTCUSDT", t));
      ASSERT_TRUE(by_twin ? store.ReduceTwin(t, c.closed)
                          : store.Reduce("c1", "BTCUSDT", "long", c.closed));
      // The local t keeps the old quantity and still finds the stored twin: only symbol, side,
      // connection and ticket take part in the look-up.
      EXPECT_EQ(store.HasTwin(t), c.remains);
      if (c.remains) {
        // Taken in decimal: 1 less 0.9999999 is 1e-7, where doubles give 1.0000000005838672e-07.
        EXPECT_NEAR(store.GetTwin(t)->Qty, c.qty - c.closed, 1e-15);
      }
    }
  }
  // The remainder stays on the step the sizes are written on: a sale of 0.01 of 0.015 leaves
  // 0.005, which a venue with a step of 0.001 sizes as it is, not 0.004999999999999999 (0.004).
  for (const auto& [qty, closed, left] :
       {std::tuple{0.015, 0.01, 0.005}, {0.3, 0.1, 0.2}, std::tuple{1.1, 0.2, 0.9}}) {
    TwinStore store;
    Twin t = leg("a", "BTCUSDT", "long", "c1", "", qty);
    ASSERT_TRUE(store.Open("BTCUSDT", t));
    ASSERT_TRUE(store.ReduceTwin(t, closed));
    // The comparison is exact on purpose. Plain subtraction of doubles gives 0.19999999999999998
    // for 0.3 less 0.1 and 0.9000000000000001 for 1.1 less 0.2, and either would fail here.
    EXPECT_EQ(store.GetTwin(t)->Qty, left) << qty << " less " << closed;
  }
  // A remainder records the exit that reduced it, in the same write.
  {
    TwinStore store;
    Twin t = leg("a", "BTCUSDT", "long", "c1", "", 2);
    ASSERT_TRUE(store.Open("BTCUSDT", t));
    ASSERT_TRUE(store.ReduceTwin(t, 1, "a:exit:5"));
    EXPECT_EQ(store.GetTwin(t)->LastReducedBy, "a:exit:5");
    // An amount without a signal passes an empty name, which leaves the earlier one in place
    // instead of blanking it.
    ASSERT_TRUE(store.ReduceTwin(t, 0.5));
    EXPECT_EQ(store.GetTwin(t)->LastReducedBy, "a:exit:5") << "kept by a reduction of no signal";
  }
  TwinStore store;
  Twin t = leg("a", "BTCUSDT", "long", "c1", "", 2);
  ASSERT_TRUE(store.Open("BTCUSDT", t));
  // A negative amount would make the leg larger, a NaN compares false with any limit, and an
  // infinite amount would make the whole leg look sold. Each is refused before the quantity is
  // touched.
  for (double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(store.Reduce("c1", "BTCUSDT", "long", bad));
  }
  EXPECT_EQ(store.GetTwin(t)->Qty, 2);
}

TEST_F(TwinStoreOpsTest, OpenReplacesTheSameLegAndRefusesWhatCannotBeStored) {
  Twin again = leg("legacy-2", "BTCUSDT", "long", "", "", 5);
  // Both twins build the key "BTCUSDT|long", so the new one takes the old one's place and the
  // count stays at seven.
  ASSERT_TRUE(store_.Open("BTCUSDT", again));
  EXPECT_EQ(store_.GetLeg("", "BTCUSDT", "long")->Slug, "legacy-2");
  EXPECT_EQ(store_.Count(), 7u);

  // The twin's symbol is blank, so the text can name "BTCUSDT" only from the argument.
  base::Result<void> bad_side = store_.Open("BTCUSDT", leg("x", "", "buy"));
  ASSERT_FALSE(bad_side);
  EXPECT_EQ(bad_side.error().Text(), R"(twin for "BTCUSDT" has no usable side "buy")");
  EXPECT_FALSE(store_.Open("ETHUSDT", leg("x", "BTCUSDT", "long")))
      << "the key must agree with the twin's own symbol";

  Twin nan_price = leg("x", "ADAUSDT", "long");
  // One such number in memory would make every later write of the whole file fail, also for the
  // other legs, so it is refused at the door. The text names the key and the field as the file
  // spells it.
  nan_price.EntryPrice = std::nan("");
  base::Result<void> r = store_.Open("ADAUSDT", nan_price);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "twin ADAUSDT|long: entry_price is NaN, not a finite number");
  EXPECT_FALSE(store_.UpdateStop("c1", "XRPUSDT", "long", std::numeric_limits<double>::infinity()));
  EXPECT_EQ(store_.GetLeg("c1", "XRPUSDT", "long")->Stop, std::nullopt);
  EXPECT_FALSE(store_.Has("ADAUSDT"));

  // A connection id and a ticket can spell one key: the other leg is not replaced.
  TwinStore store;
  ASSERT_TRUE(store.Open("BTC", leg("by-connection", "BTC", "long", "x")));
  base::Result<void> clash = store.Open("BTC", leg("by-ticket", "BTC", "long", "", "x"));
  // Both build "BTC|long|x", since connection and ticket stand in the same place when the other is
  // blank. Replacing the stored twin as if it were the same leg would leave its position without a
  // record, so the second Open fails.
  ASSERT_FALSE(clash);
  EXPECT_EQ(store.GetLeg("x", "BTC", "long")->Slug, "by-connection");
}

TEST_F(TwinStoreOpsTest, MutateTwinChangesACopyUnderItsKey) {
  Twin target = leg("?", "SOLUSDT", "long", "c1", "T7");
  ASSERT_TRUE(store_.MutateTwin(target, [](Twin& t) {
    t.ProtectOrderID = "stop-1";
    t.StopNotAtVenue = true;
  }));
  Twin got = *store_.GetTwin(target);
  EXPECT_EQ(got.ProtectOrderID, "stop-1");
  EXPECT_TRUE(got.StopNotAtVenue);
  // The target's own slug is "?", so the function was given the stored twin, not the value used to
  // find it.
  EXPECT_EQ(got.Slug, "sol-c1-t7");

  // With another connection the twin would sit under a key that its own fields no longer build,
  // and look-ups by key would miss it. The copy is thrown away, and the stored twin keeps c1.
  base::Result<void> moved = store_.MutateTwin(target, [](Twin& t) { t.ConnectionID = "c2"; });
  ASSERT_FALSE(moved);
  EXPECT_EQ(store_.GetTwin(target)->ConnectionID, "c1");
  EXPECT_EQ(store_.Count(), 7u);
}

TEST_F(TwinStoreOpsTest, MutateTwinRunsUnderTheWriteLock) {
  // A reader started from inside the change can only get in once the change is stored: it
  // never sees the twin as it was before.
  Twin target = leg("?", "XRPUSDT", "short", "c1");
  // Declared outside the change on purpose. The destructor of a future from std::async waits for
  // its task, and the reader cannot finish until the change lets go of the lock; a future local to
  // the change would wait for ever.
  std::future<double> seen;
  ASSERT_TRUE(store_.MutateTwin(target, [&](Twin& t) {
    // The launch policy forces a thread of its own. A deferred task would run only at get(), after
    // the change, and would show nothing about the lock.
    seen = std::async(std::launch::async, [&] { return store_.GetTwin(target)->Qty; });
    t.Qty = 42;
  }));
  EXPECT_EQ(seen.get(), 42);
}

TEST(TwinBackfillTest, StampsConnectionsOntoLegacyTwins) {
  zelvor::testing::TempDir dir;
  base::LogCapture logs;
  auto loaded = LoadTwins(dir.File("twins.json"));
  ASSERT_TRUE(loaded);
  TwinStore& store = **loaded;
  ASSERT_TRUE(store.Open("BTCUSDT", leg("agent-a", "BTCUSDT", "long")));
  ASSERT_TRUE(store.Open("ETHUSDT", leg("agent-a", "ETHUSDT", "short", "", "T1")));
  ASSERT_TRUE(store.Open("SOLUSDT", leg("agent-b", "SOLUSDT", "long")));
  ASSERT_TRUE(store.Open("SOLUSDT", leg("agent-b", "SOLUSDT", "long", "cb")));  // blocks the move
  ASSERT_TRUE(store.Open("XRPUSDT", leg("", "XRPUSDT", "long")));               // no slug
  ASSERT_TRUE(store.Open("ADAUSDT", leg("agent-c", "ADAUSDT", "long")));        // unmapped

  EXPECT_EQ(store.BackfillConnectionIDs({}).moved, 0);
  // The two agent-a twins move, the second keeping its ticket: "ETHUSDT|short|T1" becomes
  // "ETHUSDT|short|ca|T1". The agent-b leg without a connection stays, since "SOLUSDT|long|cb" is
  // taken and moving would overwrite that twin. A slug mapped to a blank connection counts as
  // unmapped, and agent-z has no twin here.
  BackfillResult r = store.BackfillConnectionIDs(
      {{"agent-a", "ca"}, {"agent-b", "cb"}, {"agent-c", ""}, {"agent-z", "cz"}});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.moved, 2);
  std::vector<std::string> keys;
  for (const Twin& t : store.All()) keys.push_back(FullTwinKey(t).value());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ADAUSDT|long", "BTCUSDT|long|ca", "ETHUSDT|short|ca|T1",
                                      "SOLUSDT|long", "SOLUSDT|long|cb", "XRPUSDT|long"}));
  auto reloaded = LoadTwins(dir.File("twins.json"));
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->All(), store.All());

  // Running it again changes nothing: the moved twins now have a connection, and the blocked one
  // is still blocked.
  BackfillResult none = store.BackfillConnectionIDs({{"agent-a", "ca"}, {"agent-b", "cb"}});
  EXPECT_EQ(none.moved, 0);
  EXPECT_FALSE(none.err);
}

TEST(TwinBackfillTest, ReportsTheWriteFailureWithTheCount) {
  zelvor::testing::TempDir dir;
  auto loaded = LoadTwins(dir.File("twins.json"));
  ASSERT_TRUE(loaded);
  ASSERT_TRUE((*loaded)->Open("BTCUSDT", leg("agent-a", "BTCUSDT", "long")));
  // Set only after the Open, whose own write has to succeed.
  base::SetWriteFileAtomicFaultForTest(
      [](std::string_view) { return base::NewError("disk full"); });
  BackfillResult r = (*loaded)->BackfillConnectionIDs({{"agent-a", "ca"}});
  // Removed before the first check: this test has no fixture to clean up after it, and a failing
  // ASSERT would leave the disk "full" for the tests that follow.
  base::SetWriteFileAtomicFaultForTest(nullptr);
  // The count tells what moved in memory, whether or not the file could be written, so a caller
  // has to look at the error as well.
  EXPECT_EQ(r.moved, 1);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "disk full");
  EXPECT_TRUE((*loaded)->GetLeg("ca", "BTCUSDT", "long")) << "the move stays in memory";
}

// Each writer uses a connection of its own, so no two of them touch the same leg; what they
// compete for is the collection and the file. The reader runs beside them to cross its look-ups
// with changes in progress.
TEST(TwinStoreConcurrencyTest, ConcurrentChangesAndReadsLoseNothing) {
  zelvor::testing::TempDir dir;
  auto loaded = LoadTwins(dir.File("twins.json"));
  ASSERT_TRUE(loaded);
  TwinStore& store = **loaded;
  constexpr int kWriters = 4;
  constexpr int kLegs = 10;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The number is captured by value because the loop goes on changing it. The store may be
    // captured by reference, since all threads are joined before it goes out of scope.
    threads.emplace_back([&store, w] {
      const std::string connection = numbered("c", w);
      for (int i = 0; i < kLegs; ++i) {
        std::string symbol = numbered("S", i);
        EXPECT_TRUE(store.Open(symbol, leg("a", symbol, "long", connection)));
        EXPECT_TRUE(store.UpdateStop(connection, symbol, "long", i));
      }
    });
  }
  threads.emplace_back([&store] {
    for (int i = 0; i < 200; ++i) {
      for (const Twin& t : store.All()) EXPECT_FALSE(t.Symbol.empty());
      // The results are dropped: the calls are there only to read while the writers change the
      // collection.
      store.GetOn("", "S1");
      store.HeldSides();
    }
  });
  for (std::thread& t : threads) t.join();
  // 4 writers with 10 legs each make 40 twins; a lost insertion would lower the count.
  EXPECT_EQ(store.Count(), static_cast<std::size_t>(kWriters * kLegs));
  auto reloaded = LoadTwins(dir.File("twins.json"));
  ASSERT_TRUE(reloaded);
  // Holds only if the last write carried the last change. Had an older state been written after a
  // newer one, a leg or a stop would be missing from the reloaded store.
  EXPECT_EQ((*reloaded)->All(), store.All()) << "the file holds the last collection";
}

}  // namespace twin_store_test
}  // namespace zelvor::store
