/*
 * Drives a relay command through decoding, admission and the encoded answer, and checks each stage
 * on its own before the last test joins them. Admission tests start from a command that is valid
 * at a fixed moment and spoil one field, so a refusal has a single cause. The replay window keeps
 * state between calls, so the order of Admit calls inside a test matters: an admission raises the
 * highest sequence number and later expectations build on it. The last test chains the stages in
 * the receiver's order: open, verify, decode, admit.
 */
#include "relay/envelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "relay/crypto.h"

namespace zelvor::relay {
namespace {

using std::chrono::seconds;

// Passed to Admit as the current time, so no result depends on the real clock. The timestamps
// inside the JSON texts further down are written around 09:30:00 UTC and have to move together
// with this value.
const base::Time kEnvNow = base::Time::Date(2025, 3, 1, 9, 30, 0);

// A well-formed command: every command carries a sequence number and an expiry.
Command envCmd(std::string id, std::int64_t seq, std::string_view kind = kKindPauseAll) {
  Command c;
  c.CommandID = std::move(id);
  c.Seq = seq;
  c.Kind = kind;
  // The expiry is 09:31:00. IssuedAt stays unset, which Admit accepts, so tests set it only when
  // they examine the issue time.
  c.ExpiresAt = kEnvNow.Add(seconds(60));
  return c;
}

// Kinds match byte for byte: nothing is trimmed, folded to lower case or completed from a prefix.
TEST(RelayEnvelopeTest, KindTable) {
  for (std::string_view k :
       {kKindClosePosition, kKindFlattenAll, kKindAdjustSLTP, kKindOpenPosition, kKindOpenOption,
        kKindPauseAgent, kKindPauseAll, kKindSetProtection}) {
    EXPECT_TRUE(Kind(k).Valid()) << k;
  }
  // Near misses: empty, wrong case, a space at either end, a truncated name and a plural.
  for (std::string_view k : {"", "Close_Position", "CLOSE_POSITION", "close_position ",
                             " flatten_all", "pause", "open_positions"}) {
    EXPECT_FALSE(Kind(k).Valid()) << k;
  }
}

// The text also holds an unknown key with a nested object, which decoding has to skip without
// failing, so a sender may add fields.
TEST(RelayEnvelopeTest, UnmarshalCommandReadsEveryKey) {
  auto cmd = UnmarshalCommand(
      R"({"command_id":"c-9","seq":9007199254740993,"kind":"adjust_sltp",)"
      R"("issued_at":"2025-03-01T09:29:59.5Z","expires_at":"2025-03-01T10:30:00+01:00",)"
      R"("connection_id":"conn-1","symbol":"BTCUSDT","ticket_id":" 77 ","percent":50,)"
      R"("side":"long","quantity":0.01,"stop_loss":61000.5,"take_profit":null,"slug":"demo",)"
      R"("enabled":true,"option_symbol":"BTC-1MAR25-60000-C","protection_mode":"basic",)"
      R"("unknown":{"nested":[1,2]}})");
  ASSERT_TRUE(cmd.has_value()) << cmd.error().Text();
  EXPECT_EQ(cmd->CommandID, "c-9");
  // This number is 2^53 + 1. A double would round it to 9007199254740992, so the check fails if
  // the sequence number is ever decoded through floating point.
  EXPECT_EQ(cmd->Seq, 9007199254740993);
  EXPECT_EQ(cmd->Kind, kKindAdjustSLTP);
  EXPECT_EQ(cmd->IssuedAt, base::Time::Date(2025, 3, 1, 9, 29, 59, 500000000));
  // 10:30 at offset +01:00 is the same instant as 09:30 UTC; times compare as instants, whatever
  // offset they were written in.
  EXPECT_EQ(cmd->ExpiresAt, base::Time::Date(2025, 3, 1, 9, 30, 0));
  EXPECT_EQ(cmd->ConnectionID, "conn-1");
  EXPECT_EQ(cmd->Symbol, "BTCUSDT");
  // The surrounding spaces survive: decoding hands strings on as sent, and any trimming is left to
  // whoever uses them.
  EXPECT_EQ(cmd->TicketID, " 77 ");
  EXPECT_EQ(cmd->Percent, 50);
  EXPECT_EQ(cmd->Side, "long");
  EXPECT_EQ(cmd->Quantity, 0.01);
  EXPECT_EQ(cmd->StopLoss, 61000.5);
  // An explicit null reads the same as a missing key, not as a price of 0.
  EXPECT_FALSE(cmd->TakeProfit.has_value());
  EXPECT_EQ(cmd->Slug, "demo");
  EXPECT_TRUE(cmd->Enabled);
  EXPECT_EQ(cmd->OptionSymbol, "BTC-1MAR25-60000-C");
  EXPECT_EQ(cmd->ProtectionMode, "basic");
}

// Decoding does not enforce required fields. A command without id, sequence number or expiry
// decodes successfully, and it is Admit that refuses it.
TEST(RelayEnvelopeTest, UnmarshalCommandAbsentKeysAreZero) {
  auto cmd = UnmarshalCommand(R"({"kind":"flatten_all"})");
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(cmd->CommandID, "");
  EXPECT_EQ(cmd->Seq, 0);
  EXPECT_TRUE(cmd->IssuedAt.IsZero());
  EXPECT_TRUE(cmd->ExpiresAt.IsZero());
  EXPECT_EQ(cmd->Percent, 0);
  // The optional prices stay empty instead of becoming 0, so "not given" can be told from a
  // number.
  EXPECT_FALSE(cmd->StopLoss.has_value());
  EXPECT_FALSE(cmd->TakeProfit.has_value());
  EXPECT_FALSE(cmd->Enabled);
}

TEST(RelayEnvelopeTest, UnmarshalCommandRefusals) {
  // No value is coerced to fit: a quoted number, a fractional sequence number, a numeric kind and
  // a string for a flag all fail, as do a top-level array and an object cut off before its closing
  // brace.
  for (std::string_view text :
       {"", "not json", "[1]", R"({"seq":"7"})", R"({"seq":1.5})", R"({"kind":3})",
        R"({"expires_at":"yesterday"})", R"({"enabled":"yes"})", R"({"command_id":"a")"}) {
    auto cmd = UnmarshalCommand(text);
    ASSERT_FALSE(cmd.has_value()) << text;
    // Only the prefix is fixed; the detail after it may change without breaking this test.
    EXPECT_TRUE(cmd.error().Text().starts_with("relay: unmarshal command: "))
        << text << ": " << cmd.error().Text();
  }
}

// Compares whole texts, so key order counts as well. Empty reason and detail are left out, while
// command_id and ok are written even when empty or false, as the "unreadable command" case shows.
TEST(RelayEnvelopeTest, MarshalResultBytes) {
  struct Case {
    std::string name;
    Result result;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"reason",
       {.CommandID = "c-1",
        .OK = true,
        .Reason = "closed 50% of BTCUSDT",
        .At = base::Time::Date(2025, 3, 1, 9, 30, 0, 500000000)},
       R"({"command_id":"c-1","ok":true,"reason":"closed 50% of BTCUSDT",)"
       R"("at":"2025-03-01T09:30:00.5Z"})"},
      {"unreadable command",
       {.Reason = "signature did not verify", .At = base::Time::Date(2025, 3, 1, 9, 30, 0)},
       R"({"command_id":"","ok":false,"reason":"signature did not verify",)"
       R"("at":"2025-03-01T09:30:00Z"})"},
      {"detail, offset turned to UTC",
       {.CommandID = "f",
        .Reason = "closed 1, skipped 1, failed 0",
        .Detail = {"closed: BTCUSDT", "still open: ETHUSDT <conn>"},
        .At = base::Time::Date(2025, 3, 1, 10, 30, 0, 120000000, 3600)},
       R"({"command_id":"f","ok":false,"reason":"closed 1, skipped 1, failed 0",)"
       R"("detail":["closed: BTCUSDT","still open: ETHUSDT \u003cconn\u003e"],)"
       R"("at":"2025-03-01T09:30:00.12Z"})"},
      {"bare",
       {.CommandID = "b", .OK = true, .At = base::Time::Date(2025, 3, 1, 9, 30, 0)},
       R"({"command_id":"b","ok":true,"at":"2025-03-01T09:30:00Z"})"},
  };
  for (const Case& c : cases) {
    auto text = MarshalResult(c.result);
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;
  }
}

TEST(RelayEnvelopeTest, AdmitRefusesMalformedCommandsWithoutRemembering) {
  // One window serves all the refused cases and the admissions after them; a fresh window per case
  // could not show whether a refusal left a trace.
  ReplayWindow w(seconds(120));
  Command expired = envCmd("e", 3);
  // One nanosecond past expiry is the smallest step that must be refused; AdmitTimeBoundaries
  // covers the exact instant.
  expired.ExpiresAt = kEnvNow.Add(-std::chrono::nanoseconds(1));
  Command future = envCmd("f", 3);
  // One second beyond the 60 seconds of clock lead that AdmitTimeBoundaries accepts. The command
  // expires at +60 s, so it is not expired and only the issue time can refuse it.
  future.IssuedAt = kEnvNow.Add(seconds(61));
  Command no_expiry = envCmd("x", 3);
  // A default time counts as no expiry, and the refusal must say that it is missing, not that the
  // command has expired.
  no_expiry.ExpiresAt = base::Time();

  struct Case {
    std::string name;
    Command cmd;
    base::Error want;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no id", envCmd("", 3), ErrNoCommandID, "relay: command_id is required"},
      {"unknown kind", envCmd("k", 3, "Pause_All"), ErrUnknownKind,
       "relay: unknown command kind: \"Pause_All\""},
      {"empty kind", envCmd("k", 3, ""), ErrUnknownKind, "relay: unknown command kind: \"\""},
      {"no expiry", no_expiry, ErrNoExpiry, "relay: expires_at is required"},
      {"seq 0", envCmd("s0", 0), ErrNoSeq, "relay: seq must be a positive number"},
      {"negative seq", envCmd("s1", -4), ErrNoSeq, "relay: seq must be a positive number"},
      {"expired", expired, ErrExpired, "relay: command expired"},
      {"issued 61 s ahead", future, ErrFromFuture, "relay: command issued too far in the future"},
  };
  for (const Case& c : cases) {
    auto r = w.Admit(kEnvNow, c.cmd);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Identity and text are checked separately because they can differ: for an unknown kind the
    // error carries the quoted kind after the sentinel's own text, and base::Is still finds the
    // sentinel.
    EXPECT_TRUE(base::Is(r.error(), c.want)) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
  }
  // None of them was remembered or moved the sequence: the same ids, now well-formed,
  // pass with the sequence number the refused ones carried.
  EXPECT_TRUE(w.Admit(kEnvNow, envCmd("k", 3)).has_value());
  // The number 3 is used up by now, so the other ids need rising numbers. Each passes only if its
  // refused namesake was not remembered.
  EXPECT_TRUE(w.Admit(kEnvNow, envCmd("e", 4)).has_value());
  EXPECT_TRUE(w.Admit(kEnvNow, envCmd("f", 5)).has_value());
  EXPECT_TRUE(w.Admit(kEnvNow, envCmd("x", 6)).has_value());
  EXPECT_EQ(w.State().HighestSeq, 6);
}

// Both time limits are inclusive. The sequence numbers rise from 1 to 3 so that the order check
// cannot interfere.
TEST(RelayEnvelopeTest, AdmitTimeBoundaries) {
  ReplayWindow w(seconds(120));
  Command at_expiry = envCmd("x1", 1);
  // Expiry equal to the current time is still admitted.
  at_expiry.ExpiresAt = kEnvNow;
  EXPECT_TRUE(w.Admit(kEnvNow, at_expiry).has_value());

  Command ahead60 = envCmd("x2", 2);
  // Exactly 60 seconds ahead is the last accepted lead; 61 seconds is refused in the test above.
  ahead60.IssuedAt = kEnvNow.Add(seconds(60));
  EXPECT_TRUE(w.Admit(kEnvNow, ahead60).has_value());

  Command old = envCmd("x3", 3);
  // Thirty days old and still admitted: an early issue time is no ground for refusal, as ExpiresAt
  // alone decides when a command is stale.
  old.IssuedAt = kEnvNow.Add(-std::chrono::hours(24 * 30));
  EXPECT_TRUE(w.Admit(kEnvNow, old).has_value());
}

TEST(RelayEnvelopeTest, AdmitSequenceOrder) {
  ReplayWindow w(seconds(120));
  // The first number need not be 1; a new window accepts 7 and measures later commands against it.
  ASSERT_TRUE(w.Admit(kEnvNow, envCmd("a", 7)).has_value());

  auto r = w.Admit(kEnvNow, envCmd("b", 5));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrOutOfOrder));
  EXPECT_EQ(r.error().Text(), "relay: command sequence out of order");

  // An equal number is refused too, so each admitted number must be strictly greater than the
  // last.
  r = w.Admit(kEnvNow, envCmd("c", 7));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrOutOfOrder));

  // A refused sequence number leaves the highest at 7.
  EXPECT_FALSE(w.Admit(kEnvNow, envCmd("d", 0)).has_value());
  // Had the refused 5 or 0 lowered the highest number, this 7 would pass.
  EXPECT_FALSE(w.Admit(kEnvNow, envCmd("f", 7)).has_value());
  EXPECT_TRUE(w.Admit(kEnvNow, envCmd("g", 8)).has_value());

  // A repeated id is a duplicate even when its sequence would also be out of order.
  r = w.Admit(kEnvNow, envCmd("a", 7));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrDuplicate));
  EXPECT_EQ(r.error().Text(), "relay: duplicate command id");
}

TEST(RelayEnvelopeTest, AdmitRemembersIdsUntilTheirExpiryPlusTheTimeToLive) {
  ReplayWindow w(seconds(120));
  Command a = envCmd("a", 1);
  a.ExpiresAt = kEnvNow.Add(seconds(600));
  ASSERT_TRUE(w.Admit(kEnvNow, a).has_value());
  // 600 seconds of expiry plus the window's 120 give 720.
  EXPECT_EQ(w.State().ForgetAfter.at("a"), kEnvNow.Add(seconds(720)));

  // Still within its expiry: a replay with a higher number is still a duplicate.
  Command again = a;
  // The higher number gets past the order check, leaving the id as the only reason to refuse.
  again.Seq = 2;
  // At +500 s the command has not expired, yet 120 seconds counted from admission would be long
  // over. The id is still known only because its time is counted from the expiry.
  auto r = w.Admit(kEnvNow.Add(seconds(500)), again);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrDuplicate));
}

// The window's memory carried into a fresh window (as a restart does) refuses exactly what the
// first window would have refused.
TEST(RelayEnvelopeTest, RestoredWindowRefusesWhatItAdmittedBefore) {
  ReplayWindow first(seconds(120));
  ASSERT_TRUE(first.Admit(kEnvNow, envCmd("a", 7)).has_value());
  const WindowState kept = first.State();
  EXPECT_EQ(kept.HighestSeq, 7);
  ASSERT_EQ(kept.ForgetAfter.size(), 1u);

  ReplayWindow second(seconds(120));
  second.Restore(kept);
  EXPECT_EQ(second.State(), kept);
  // 9 is above the restored 7, so only the remembered id can refuse this one.
  auto dup = second.Admit(kEnvNow, envCmd("a", 9));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(base::Is(dup.error(), ErrDuplicate));
  // A new id with the old number, so only the restored highest number can refuse it.
  auto old = second.Admit(kEnvNow, envCmd("b", 7));
  ASSERT_FALSE(old.has_value());
  EXPECT_TRUE(base::Is(old.error(), ErrOutOfOrder));
  // 8 passes only if the refused duplicate carrying 9 did not raise the highest number.
  EXPECT_TRUE(second.Admit(kEnvNow, envCmd("c", 8)).has_value());
}

// Eight threads make 3200 offers in all but share the numbers 1 to 200, so at most 200 may be
// admitted.
TEST(RelayEnvelopeTest, ConcurrentAdmitSeesEachIdAndNumberOnce) {
  ReplayWindow w(seconds(120));
  // Guards the admitted vector alone. Admit is called outside it, so the window has to withstand
  // concurrent calls by itself.
  std::mutex mu;
  std::vector<std::int64_t> admitted;
  {
    // The threads join when this vector goes out of scope, so the checks after the block read the
    // admitted numbers without the lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // The thread number is captured by value because the loop variable changes while the threads
      // run.
      threads.emplace_back([&, t] {
        for (int i = 1; i <= 200; ++i) {
          // Every thread offers the same ids and, under ids of its own, the same numbers.
          for (std::string id : {"same-" + std::to_string(i),
                                 "own-" + std::to_string(t) + "-" + std::to_string(i)}) {
            if (w.Admit(kEnvNow, envCmd(id, i))) {
              std::lock_guard lock(mu);
              admitted.push_back(i);
            }
          }
        }
      });
    }
  }
  ASSERT_FALSE(admitted.empty());
  // Threads append after Admit has returned, so the vector need not be in admission order;
  // adjacent_find sees only neighbouring repeats and needs sorted input.
  std::vector<std::int64_t> sorted = admitted;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
      << "a sequence number was admitted twice";
  EXPECT_EQ(w.State().HighestSeq, sorted.back());
}

// The whole road of one command: the phone seals and signs it, the desktop opens, verifies,
// decodes and admits it, and the phone opens the sealed answer. A replay of the same envelope
// and an expired one are refused.
TEST(RelayEnvelopeTest, PhoneToDesktopRoundTrip) {
  auto desktop = GenerateECDH();
  // The phone side uses the base primitives directly and the desktop side the relay functions, so
  // the test also pins the key agreement and the sealed format between them. The phone holds two
  // key pairs, one for the shared secret and one for signing.
  auto phone_ecdh = base::EcP256PrivateKey::Generate();
  auto phone_signer = base::EcP256PrivateKey::Generate();
  auto nonce = NewPairingNonce();
  ASSERT_TRUE(desktop && phone_ecdh && phone_signer && nonce);

  auto phone_secret = base::EcdhSharedSecret(*phone_ecdh, desktop->PublicPoint());
  ASSERT_TRUE(phone_secret.has_value());
  // Secret, pairing nonce, label and the length of 32 bytes must match what DeriveChannelKey uses;
  // otherwise the two keys differ and Open fails below.
  auto phone_key = base::HkdfSha256(*phone_secret, *nonce, kChannelKeyLabel, 32);
  ASSERT_TRUE(phone_key.has_value());
  auto peer = ParseECDHPublic(phone_ecdh->PublicPoint());
  ASSERT_TRUE(peer.has_value());
  auto key = DeriveChannelKey(*desktop, *peer, *nonce);
  ASSERT_TRUE(key.has_value());
  auto signing_key = ParseECDSAPublic(phone_signer->PublicPoint());
  ASSERT_TRUE(signing_key.has_value());

  // Shared by all calls of receive, which is how the second delivery of an envelope is recognised.
  ReplayWindow window(seconds(120));
  // The desktop's handling of one envelope, up to admission.
  const auto receive = [&](const std::string& ciphertext,
                           const std::string& sig) -> base::Result<Command> {
    auto plain = Open(*key, ciphertext);
    if (!plain) return base::Unexpected(plain.error());
    // The signature covers the plaintext, so it can be checked only after opening, and it is
    // checked before any of the JSON is parsed.
    if (auto ok = Verify(*signing_key, *plain, sig); !ok) return base::Unexpected(ok.error());
    auto cmd = UnmarshalCommand(*plain);
    if (!cmd) return cmd;
    if (auto ok = window.Admit(kEnvNow, *cmd); !ok) return base::Unexpected(ok.error());
    return cmd;
  };

  const std::string text =
      R"({"command_id":"p-1","seq":1,"kind":"close_position","symbol":"BTCUSDT",)"
      R"("percent":50,"issued_at":"2025-03-01T09:29:58Z","expires_at":"2025-03-01T09:31:00Z"})";
  auto sealed = Seal(*phone_key, text);
  auto sig = base::EcdsaSign(*phone_signer, text);
  ASSERT_TRUE(sealed && sig);

  auto cmd = receive(*sealed, *sig);
  ASSERT_TRUE(cmd.has_value()) << cmd.error().Text();
  EXPECT_EQ(cmd->Kind, kKindClosePosition);
  EXPECT_EQ(cmd->Percent, 50);

  // The identical bytes open and verify again, since neither step remembers earlier envelopes; the
  // window is what refuses them.
  auto replay = receive(*sealed, *sig);
  ASSERT_FALSE(replay.has_value());
  EXPECT_TRUE(base::Is(replay.error(), ErrDuplicate));

  // The same plaintext signed by another key, or another plaintext under the first
  // signature, never reaches admission.
  auto other_signer = base::EcP256PrivateKey::Generate();
  auto forged_sig = base::EcdsaSign(*other_signer, text);
  const std::string text2 = R"({"command_id":"p-2","seq":2,"kind":"flatten_all"})";
  auto sealed2 = Seal(*phone_key, text2);
  ASSERT_TRUE(forged_sig && sealed2);
  for (const auto& [c, s] : {std::pair{*sealed2, *forged_sig}, std::pair{*sealed2, *sig}}) {
    auto r = receive(c, s);
    ASSERT_FALSE(r.has_value());
    // The second text has no expires_at, so Admit would have refused it with ErrNoExpiry. Getting
    // ErrBadSignature shows that it stopped before admission.
    EXPECT_TRUE(base::Is(r.error(), ErrBadSignature));
  }

  // Expired one minute before kEnvNow, with a new id and a number above 1, so nothing but the
  // expiry can refuse it.
  const std::string stale_text =
      R"({"command_id":"p-3","seq":3,"kind":"flatten_all","expires_at":"2025-03-01T09:29:00Z"})";
  auto stale_sealed = Seal(*phone_key, stale_text);
  auto stale_sig = base::EcdsaSign(*phone_signer, stale_text);
  ASSERT_TRUE(stale_sealed && stale_sig);
  auto stale = receive(*stale_sealed, *stale_sig);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(base::Is(stale.error(), ErrExpired));

  // The answer travels back sealed and the phone reads it with its own key.
  auto result = MarshalResult(
      {.CommandID = cmd->CommandID, .OK = true, .Reason = "closed 50% of BTCUSDT", .At = kEnvNow});
  ASSERT_TRUE(result.has_value());
  // Sealed with the desktop's derived key and opened with the phone's, which checks the channel in
  // the opposite direction.
  auto sealed_result = Seal(*key, *result);
  ASSERT_TRUE(sealed_result.has_value());
  // The sealed blob starts with a 12-byte nonce and the rest is what AES-GCM opens; splitting it
  // by hand here fixes that layout.
  auto answer =
      base::AesGcmOpen(*phone_key, sealed_result->substr(0, 12), sealed_result->substr(12));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, R"({"command_id":"p-1","ok":true,"reason":"closed 50% of BTCUSDT",)"
                     R"("at":"2025-03-01T09:30:00Z"})");
}

}  // namespace
}  // namespace zelvor::relay
