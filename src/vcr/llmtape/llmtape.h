// AI call tapes: record the calls the AI assessment makes to the user's AI provider during a
// scenario, or replay them with no provider and no AI key.
//
// OpenDesktopLLMCassette opens a tape in mode "record" (calls go to the provider through the
// shared Recorder and are captured; on Stop the tape is redacted with scrubSensitiveData and
// written, so the AI key never reaches the file) or "replay" (no call leaves the machine).
// Replay does not compare prompts: each call is put into a family by what kind of call it is
// (the key check, an exit review, an option exit review, a manual entry review), and the n-th
// call of a family is answered by the n-th recorded call of that family, provided method and
// path agree. Recorded tapes live under "desktop/"; no name may contain "..", so a tape never
// lands outside its folder. Tapes implements the recording control's LLMTapes seam over these
// sessions and the process-wide AI switch (llm::SwapActiveHTTPClient).
//
// Thread-safety: any number of calls may run through one session's transport at once; the
// matcher serialises its choices with its own mutex, and the family of a live call is worked
// out outside it. Stop may be called more than once and from several threads; concurrent
// stops save once. The replay transport keeps answering after Stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/client.h"
#include "net/http.h"
#include "vcr/cassette.h"
#include "vcr/venuevcr/recording.h"

namespace zelvor::vcr::llmtape {

// The report of a stopped tape, as the control API sends it.
using DesktopLLMReport = venuevcr::LLMTapeReport;

// The kind of an AI call, as replay groups them.
using DesktopLLMFamily = std::string;
inline constexpr std::string_view kFamilyOptionsExit = "options_exit";
inline constexpr std::string_view kFamilyExitModel = "exit_model";
inline constexpr std::string_view kFamilyProbe = "probe";
inline constexpr std::string_view kFamilyManualVerdict = "manual_verdict";
// The review of a signal of the user's own strategy, known by the opening sentence of its
// system prompt (the assessor's, which must stay in step with this one).
inline constexpr std::string_view kFamilyOwnStrategy = "own_strategy";
inline constexpr std::string_view kOwnStrategyOpening =
    "you are an analytical tool that reads a trade signal produced by the trader's own strategy";
inline constexpr std::string_view kFamilyFleetEntryRetired = "fleet_entry_retired";
inline constexpr std::string_view kFamilyUnknown = "unknown";

inline constexpr std::string_view kDesktopLLMRecordPrefix = "desktop/";

inline const base::Error ErrDesktopLLMUnmatched =
    base::NewError("desktop LLM replay: no recorded call of this family");
inline const base::Error ErrDesktopLLMOverconsumed =
    base::NewError("desktop LLM replay: one call more than the tape recorded");

// The family of a request body, in the OpenAI chat shape (a "messages" list of role and text
// content, with the system prompt as a "system" message; a "tools" list whose entries carry a
// "function" with a "name") or Anthropic's (the system prompt as a top-level "system" text,
// tools naming themselves with "name"). Bodies of neither shape are "unknown".
DesktopLLMFamily DesktopLLMFamilyOf(std::string_view body);

// The path compared in replay: the URL's decoded path (the whole text when it does not parse)
// with "/v1/v1/" folded to "/v1/", since base URLs are configured with and without "/v1".
std::string desktopLLMPath(std::string_view url);

// Chooses the recorded interaction that answers a live call.
class DesktopLLMMatcher {
 public:
  explicit DesktopLLMMatcher(Cassette c);

  // The index of the interaction that answers the call (method, URL and body of `req` are
  // read), or a failure wrapping ErrDesktopLLMUnmatched or ErrDesktopLLMOverconsumed.
  base::Result<int> Match(const CassetteRequest& req);
  // The replay part of a report: interactions, unserved ones, calls beyond the tape and calls
  // without a recording.
  DesktopLLMReport Report() const;

  const Cassette& cassette() const { return c_; }

 private:
  const Cassette c_;
  mutable std::mutex mu_;
  std::map<DesktopLLMFamily, std::vector<int>> buckets_;  // fixed after construction
  std::map<DesktopLLMFamily, int> next_;                  // guarded by mu_
  std::map<int, bool> consumed_;                          // guarded by mu_
  std::vector<std::string> overconsumed_;                 // guarded by mu_
  std::vector<std::string> unmatched_;                    // guarded by mu_
};

std::unique_ptr<DesktopLLMMatcher> NewDesktopLLMMatcher(Cassette c);

// The replay transport: answers each call from the tape, never from the network.
class desktopLLMReplayer : public net::Transport {
 public:
  explicit desktopLLMReplayer(std::unique_ptr<DesktopLLMMatcher> matcher)
      : matcher_(std::move(matcher)) {}
  base::Result<net::Response> RoundTrip(const base::Context& ctx, const net::Request& req) override;
  DesktopLLMMatcher& matcher() { return *matcher_; }

 private:
  std::unique_ptr<DesktopLLMMatcher> matcher_;
};

struct DesktopLLMCassette;

class DesktopLLMSession : public venuevcr::LLMTapeSession {
 public:
  // Ends the session. Replay reports what was served, left over, overrun and missed; record
  // writes the redacted tape (even with no call captured) and reports the calls captured as
  // the pass-through. A second call reports only the tape name and the mode. A failed save
  // gives its failure together with the report; the session counts as stopped all the same.
  std::pair<DesktopLLMReport, base::Error> Stop() override;

  const std::string& Name() const { return name_; }
  const std::string& Mode() const { return mode_; }

 private:
  friend base::Result<DesktopLLMCassette> OpenDesktopLLMCassette(std::string_view, std::string_view,
                                                                 std::string_view);
  DesktopLLMSession() = default;

  std::string mode_;
  std::string name_;
  std::shared_ptr<Recorder> rec_;
  std::shared_ptr<desktopLLMReplayer> replay_;
  std::shared_ptr<std::atomic<std::int64_t>> captured_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::mutex mu_;  // guards stopped_ and the whole of Stop
  bool stopped_ = false;
};

// An open tape: the client (60 s for a whole call) whose transport records or replays, and
// its session.
struct DesktopLLMCassette {
  net::Client client;
  std::shared_ptr<DesktopLLMSession> session;
};

// Opens the tape `cassetteName` (".yaml" appended) in `cassetteDir` (empty: cassettesDir) in
// mode "record" (names under "desktop/" only) or "replay" (any name; a missing or damaged
// file fails).
base::Result<DesktopLLMCassette> OpenDesktopLLMCassette(std::string_view mode,
                                                        std::string_view cassetteDir,
                                                        std::string_view cassetteName);

// The recording control's AI seam: opens tapes with OpenDesktopLLMCassette, installs clients
// with llm::SwapActiveHTTPClient, and reads the live-call count from `take_passthroughs`
// (null: no such count, always 0).
class Tapes : public venuevcr::LLMTapes {
 public:
  explicit Tapes(std::function<std::int64_t()> take_passthroughs = nullptr)
      : take_passthroughs_(std::move(take_passthroughs)) {}

  base::Result<Opened> Open(std::string_view mode, std::string_view dir,
                            std::string_view name) override;
  std::function<std::int64_t(base::Duration)> SwapActive(
      std::optional<net::Client> client) override;
  std::int64_t TakePassthroughs() override;

 private:
  const std::function<std::int64_t()> take_passthroughs_;
};

}  // namespace zelvor::vcr::llmtape
