/*
 * Records desktop LLM calls to a tape, or answers them from one without the network. Each request
 * body is sorted into a family by its tool names and prompt wording, and replay hands out a
 * family's recorded answers in tape order. Opening a cassette yields an HTTP client plus a
 * session; requests go through the client, and stopping the session saves a recording or returns
 * the replay's account of unused, surplus and unmatched calls. The matcher's mutex guards its
 * replay position and notes, so concurrent calls are served one at a time.
 */
#include "vcr/llmtape/llmtape.h"

#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "llm/swap.h"
#include "net/url.h"
#include "vcr/redact.h"

namespace zelvor::vcr::llmtape {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLower(a) == base::ToLower(b);
}

// The member a typed decoder would fill for `key`: names match without regard to case, and
// a later member overwrites an earlier one. Null when absent.
const base::json::Value* member(const base::json::Value& obj, std::string_view key) {
  const base::json::Value* found = nullptr;
  for (const auto& m : obj.Members()) {
    // Runs on after a hit so that the last match wins: {"Role":"a","role":"b"} gives "b". The
    // pointer refers into `obj`, which must outlive it.
    if (m.key == key || equalFold(m.key, key)) found = &m.value;
  }
  return found;
}

// A text member: absent and null read as "", any other kind does not fit the shape.
bool textMember(const base::json::Value& obj, std::string_view key, std::string& out) {
  const base::json::Value* v = member(obj, key);
  // `out` is left untouched here, so callers must pass in an empty string for absent to read as
  // "".
  if (v == nullptr || v->IsNull()) return true;
  // A message whose content is a list of parts fails here, which makes the whole body undecodable
  // and its family unknown.
  if (!v->IsString()) return false;
  out = std::string(*v->StringView());
  return true;
}

struct chatMessage {
  std::string role;
  std::string content;
};

struct chatShape {
  std::string system;  // Anthropic's top-level system prompt
  std::vector<chatMessage> messages;
  std::vector<std::string> tool_names;
};

// Decodes the parts of a chat request body that tell its family; false when the body is not
// of that shape.
bool decodeChatShape(std::string_view body, chatShape& out) {
  // On a false return `out` may already be partly filled, so the caller must discard it.
  auto doc = base::json::Parse(body);
  if (!doc || !doc->IsObject()) return false;
  if (!textMember(*doc, "system", out.system)) return false;
  if (const auto* msgs = member(*doc, "messages"); msgs != nullptr && !msgs->IsNull()) {
    if (!msgs->IsArray()) return false;
    for (const auto& m : msgs->Items()) {
      chatMessage cm;
      // A null entry is kept as a message with empty role and content instead of failing the body.
      if (!m.IsNull()) {
        if (!m.IsObject()) return false;
        if (!textMember(m, "role", cm.role) || !textMember(m, "content", cm.content)) return false;
      }
      out.messages.push_back(std::move(cm));
    }
  }
  if (const auto* tools = member(*doc, "tools"); tools != nullptr && !tools->IsNull()) {
    if (!tools->IsArray()) return false;
    for (const auto& t : tools->Items()) {
      std::string name;
      if (!t.IsNull()) {
        if (!t.IsObject()) return false;
        // Accepts both tool shapes: {"function":{"name":"x"}} and {"name":"x"}. Once a non-null
        // `function` is present, the outer name is not consulted, even if the inner one is
        // missing.
        if (const auto* fn = member(t, "function"); fn != nullptr && !fn->IsNull()) {
          if (!fn->IsObject() || !textMember(*fn, "name", name)) return false;
        } else if (!textMember(t, "name", name)) {
          return false;
        }
      }
      out.tool_names.push_back(std::move(name));
    }
  }
  return true;
}

std::string firstContent(const chatShape& shape, std::string_view role) {
  for (const auto& m : shape.messages) {
    // Messages with empty content are passed over, so a blank system message followed by a filled
    // one yields the second. The role must match in exact case.
    if (m.role == role && !m.content.empty()) return m.content;
  }
  return "";
}

// The decoded path of a URL, or the whole text when it does not parse.
std::string decodedPath(std::string_view url) {
  auto u = net::Url::Parse(url);
  if (!u) return std::string(url);
  return u->path;
}

// These two families are recognised, yet Match refuses them even when the tape holds such calls;
// those then show up as unconsumed in the report.
bool isReplayableFamily(std::string_view family) {
  return family != kFamilyUnknown && family != kFamilyFleetEntryRetired;
}

}  // namespace

DesktopLLMFamily DesktopLLMFamilyOf(std::string_view body) {
  chatShape shape;
  if (!decodeChatShape(body, shape)) return std::string(kFamilyUnknown);
  // A system message in the list takes precedence; the top-level prompt counts only when no such
  // message has text.
  std::string system = firstContent(shape, "system");
  if (system.empty()) system = shape.system;
  const std::string user = firstContent(shape, "user");
  // Tool names outrank prompt wording. The options tool is sought through the whole list before
  // the plain exit tool, so a request offering both is an options exit whatever their order.
  for (const auto& name : shape.tool_names) {
    if (name == "record_options_exit_evaluation") return std::string(kFamilyOptionsExit);
  }
  for (const auto& name : shape.tool_names) {
    if (name == "record_exit_evaluation") return std::string(kFamilyExitModel);
  }
  // Only the system prompt is lowered, so the phrases compared with it must be lower case, while
  // the user texts below match in exact case.
  const std::string sys = base::ToLower(system);
  const std::string_view trimmedUser = base::TrimSpace(user);
  if (sys.empty() && trimmedUser == "Reply with the single word OK.") {
    return std::string(kFamilyProbe);
  }
  // Tested ahead of "pre-trade gate", so a prompt that mentions both gates is an exit call.
  if (base::Contains(sys, "exit gate") ||
      base::Contains(sys, "evaluating whether an open position"))
    return std::string(kFamilyExitModel);
  if (sys.starts_with(kOwnStrategyOpening)) return std::string(kFamilyOwnStrategy);
  if (base::Contains(sys, "pre-trade gate")) {
    if (trimmedUser.starts_with("Fleet agent:")) return std::string(kFamilyFleetEntryRetired);
    return std::string(kFamilyManualVerdict);
  }
  return std::string(kFamilyUnknown);
}

std::string desktopLLMPath(std::string_view url) {
  // Folds a doubled version segment, so /v1/v1/messages and /v1/messages compare equal. Match
  // applies this to both the live and the recorded URL.
  return base::ReplaceAll(decodedPath(url), "/v1/v1/", "/v1/");
}

// ---- matcher ----

DesktopLLMMatcher::DesktopLLMMatcher(Cassette c) : c_(std::move(c)) {
  // Walking the tape in order leaves each bucket's indexes ascending, which is what makes replay
  // follow recording order. It reads `c_` because `c` has been moved from.
  for (std::size_t i = 0; i < c_.interactions.size(); ++i) {
    buckets_[DesktopLLMFamilyOf(c_.interactions[i].request.body)].push_back(static_cast<int>(i));
  }
}

std::unique_ptr<DesktopLLMMatcher> NewDesktopLLMMatcher(Cassette c) {
  return std::make_unique<DesktopLLMMatcher>(std::move(c));
}

base::Result<int> DesktopLLMMatcher::Match(const CassetteRequest& req) {
  const DesktopLLMFamily family = DesktopLLMFamilyOf(req.body);
  const std::string path = desktopLLMPath(req.url);

  std::lock_guard lock(mu_);
  auto bucket = buckets_.find(family);
  if (!isReplayableFamily(family) || bucket == buckets_.end() || bucket->second.empty()) {
    std::string note = base::Sprintf("%s %s: family %s", req.method, path, family);
    unmatched_.push_back(note);
    return std::unexpected(base::Errorf("%w (%s)", ErrDesktopLLMUnmatched, note));
  }
  const std::vector<int>& recorded = bucket->second;
  // Starts at 0 on a family's first call. It counts calls within this family alone, so calls of
  // different families may interleave differently than on the tape.
  int& n = next_[family];
  if (n < static_cast<int>(recorded.size())) {
    const int idx = recorded[static_cast<std::size_t>(n)];
    const CassetteRequest& cand = c_.interactions[static_cast<std::size_t>(idx)].request;
    const std::string candPath = desktopLLMPath(cand.url);
    // Method and path must agree, but the body is not compared beyond its family. A mismatch
    // returns without advancing `n`, so the same recorded call is still next in line.
    if (cand.method != req.method || candPath != path) {
      std::string note = base::Sprintf("%s %s: family %s recorded as %s %s", req.method, path,
                                       family, cand.method, candPath);
      unmatched_.push_back(note);
      return std::unexpected(base::Errorf("%w (%s)", ErrDesktopLLMUnmatched, note));
    }
    ++n;
    consumed_[idx] = true;
    return idx;
  }
  // With two recorded calls, the third arrives with n = 2 and is noted as "call #3, tape holds 2".
  // Counting goes on past the end, so the next one is #4.
  std::string note = base::Sprintf("%s call #%d, tape holds %d", family, n + 1, recorded.size());
  overconsumed_.push_back(note);
  ++n;
  return std::unexpected(base::Errorf("%w (%s)", ErrDesktopLLMOverconsumed, note));
}

DesktopLLMReport DesktopLLMMatcher::Report() const {
  std::lock_guard lock(mu_);
  DesktopLLMReport rep;
  rep.Interactions = static_cast<std::int64_t>(c_.interactions.size());
  for (std::size_t i = 0; i < c_.interactions.size(); ++i) {
    const int idx = static_cast<int>(i);
    // Uses find because operator[] would insert an entry and is not allowed in a const method.
    if (auto it = consumed_.find(idx); it != consumed_.end() && it->second) continue;
    const CassetteRequest& r = c_.interactions[i].request;
    // Shows the path without folding /v1/v1/, so the detail line reflects the URL as it was
    // recorded.
    rep.UnconsumedDetail.push_back(
        base::Sprintf("#%d %s %s", idx, DesktopLLMFamilyOf(r.body), decodedPath(r.url)));
  }
  rep.Unconsumed = static_cast<std::int64_t>(rep.UnconsumedDetail.size());
  rep.OverconsumedDetail = overconsumed_;
  rep.Overconsumed = static_cast<std::int64_t>(overconsumed_.size());
  rep.UnmatchedDetail = unmatched_;
  rep.Unmatched = static_cast<std::int64_t>(unmatched_.size());
  return rep;
}

// ---- replay transport ----

base::Result<net::Response> desktopLLMReplayer::RoundTrip(const base::Context& /*ctx*/,
                                                          const net::Request& req) {
  // Copies just the three fields Match reads.
  CassetteRequest r;
  r.method = req.method;
  r.url = req.url;
  r.body = req.body;
  auto idx = matcher_->Match(r);
  // An unmatched or surplus call surfaces as a transport error; there is no fallback to the
  // network.
  if (!idx) return std::unexpected(idx.error());
  return ResponseFrom(matcher_->cassette().interactions[static_cast<std::size_t>(*idx)].response,
                      req.url);
}

// ---- sessions ----

base::Result<DesktopLLMCassette> OpenDesktopLLMCassette(std::string_view mode,
                                                        std::string_view cassetteDir,
                                                        std::string_view cassetteName) {
  auto path = TapePathFor(cassetteDir, cassetteName);
  if (!path) return std::unexpected(base::Errorf("desktop LLM cassette %w", path.error()));
  const std::string file = *path + ".yaml";
  const std::string name(cassetteName);

  std::shared_ptr<DesktopLLMSession> session(new DesktopLLMSession());
  session->mode_ = std::string(mode);
  session->name_ = name;
  std::shared_ptr<net::Transport> transport;

  if (mode == "record") {
    // Stopping a recorder replaces an existing file, so the prefix keeps recordings from
    // overwriting tapes named outside it. Replay has no such limit.
    if (!cassetteName.starts_with(kDesktopLLMRecordPrefix)) {
      return std::unexpected(base::Errorf("desktop LLM record writes only under %s (got %q)",
                                          kDesktopLLMRecordPrefix, name));
    }
    // The hook holds the counter and not the session: the session owns the recorder, which owns
    // the hook, so capturing the session would form a cycle that is never freed.
    auto captured = session->captured_;
    Recorder::Options opts;
    opts.path = file;
    opts.after_capture = {[captured](Interaction&) -> base::Result<void> {
      captured->fetch_add(1);
      return {};
    }};
    // Runs during Stop, just before the file is written. Until then the interactions in memory
    // still hold the live text.
    opts.before_save = {[](Interaction& in) -> base::Result<void> {
      scrubSensitiveData(in);
      return {};
    }};
    session->rec_ = std::make_shared<Recorder>(std::move(opts));
    transport = session->rec_;
  } else if (mode == "replay") {
    // Loading happens at open, so a missing or damaged tape fails here instead of at the first
    // request.
    auto loaded = LoadCassette(file);
    if (!loaded) {
      return std::unexpected(
          base::Errorf("desktop LLM replay: no tape %q: %w", name, loaded.error()));
    }
    session->replay_ =
        std::make_shared<desktopLLMReplayer>(NewDesktopLLMMatcher(std::move(*loaded)));
    transport = session->replay_;
  } else {
    return std::unexpected(
        base::Errorf("desktop LLM VCR mode must be \"record\" or \"replay\", got %q", mode));
  }

  net::Client::Options copts;
  copts.transport = std::move(transport);
  copts.timeout = 60 * base::Second;
  // The session keeps its own share of the transport, so it can still be stopped after the client
  // is gone.
  return DesktopLLMCassette{net::Client(std::move(copts)), std::move(session)};
}

std::pair<DesktopLLMReport, base::Error> DesktopLLMSession::Stop() {
  std::lock_guard lock(mu_);
  DesktopLLMReport rep;
  // A repeated Stop returns just the name and mode with no error, even if the first one failed to
  // save.
  if (stopped_) {
    rep.Cassette = name_;
    rep.Mode = mode_;
    return {rep, {}};
  }
  // Set before saving, so a failed save is not tried again by a later call.
  stopped_ = true;
  // Replaces the whole report, so the name, mode and passthrough count must be filled in
  // afterwards.
  if (replay_) rep = replay_->matcher().Report();
  rep.Cassette = name_;
  rep.Mode = mode_;
  rep.Passthrough = captured_->load();
  if (rec_) {
    if (auto ok = rec_->Stop(); !ok) {
      // The report is still filled in when saving fails, so callers should check the error and not
      // judge by the report.
      return {rep, base::Errorf("desktop LLM cassette %q: save: %w", name_, ok.error())};
    }
  }
  return {rep, {}};
}

// ---- the recording control's seam ----

base::Result<Tapes::Opened> Tapes::Open(std::string_view mode, std::string_view dir,
                                        std::string_view name) {
  auto opened = OpenDesktopLLMCassette(mode, dir, name);
  if (!opened) return std::unexpected(opened.error());
  return Opened{std::move(opened->client), std::move(opened->session)};
}

std::function<std::int64_t(base::Duration)> Tapes::SwapActive(std::optional<net::Client> client) {
  return llm::SwapActiveHTTPClient(std::move(client));
}

// Without a configured function the count reads as 0, since calling an empty std::function would
// throw.
std::int64_t Tapes::TakePassthroughs() { return take_passthroughs_ ? take_passthroughs_() : 0; }

}  // namespace zelvor::vcr::llmtape
