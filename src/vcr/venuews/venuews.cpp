#include "vcr/venuews/venuews.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "broker/venue_transport.h"
#include "net/url.h"
#include "net/websocket.h"
#include "timeutil/timeutil.h"
#include "vcr/cassette.h"
#include "vcr/venue_session.h"

namespace zelvor::vcr::venuews {
namespace {

constexpr std::string_view kRecord = "record";
constexpr std::string_view kReplay = "replay";
constexpr std::string_view kRedacted = "[REDACTED]";
constexpr base::Duration kRetireCheck = 20 * base::Millisecond;

// One tape session. mu guards tape and served; open is changed outside it.
struct session {
  std::string mode;
  std::string name;
  std::string path;
  std::mutex mu;
  Tape tape;
  std::int64_t served = 0;
  std::atomic<std::int64_t> open{0};
};

std::mutex gSleepMu;
std::function<void(base::Duration)> gSleep;  // guarded by gSleepMu

void retireSleep(base::Duration d) {
  std::function<void(base::Duration)> sleep;
  {
    std::lock_guard lock(gSleepMu);
    sleep = gSleep;
  }
  if (sleep) {
    sleep(d);
    return;
  }
  std::this_thread::sleep_for(std::chrono::nanoseconds(d.Nanoseconds()));
}

// A recorded connection: reads pass through and are copied, redacted, onto the tape.
class teeConn final : public broker::AtmosphereConn {
 public:
  teeConn(std::unique_ptr<broker::AtmosphereConn> inner, std::shared_ptr<session> s,
          std::size_t idx, std::vector<std::string> secrets)
      : inner_(std::move(inner)), s_(std::move(s)), idx_(idx), secrets_(std::move(secrets)) {}

  ~teeConn() override {
    // A connection dropped without Close still counts as closed for the retirement wait.
    markClosed();
  }

  base::Result<net::WebSocketMessage> ReadMessage() override {
    auto msg = inner_->ReadMessage();
    if (!msg) return msg;
    std::string text = msg->data;
    for (const std::string& secret : secrets_) text = base::ReplaceAll(text, secret, kRedacted);
    {
      std::lock_guard lock(s_->mu);
      auto& frames = s_->tape.dials[idx_].frames;
      if (!frames) frames.emplace();
      frames->push_back(Frame{.type = static_cast<int>(msg->type), .data = std::move(text)});
    }
    return msg;
  }

  base::Result<void> Close() override {
    markClosed();
    return inner_->Close();
  }

 private:
  void markClosed() {
    if (!closed_.exchange(true)) s_->open.fetch_sub(1);
  }

  std::unique_ptr<broker::AtmosphereConn> inner_;
  std::shared_ptr<session> s_;
  const std::size_t idx_;
  const std::vector<std::string> secrets_;
  std::atomic<bool> closed_{false};
};

// A replayed connection: hands out its frames, then waits silently until closed.
class replayConn final : public broker::AtmosphereConn {
 public:
  explicit replayConn(std::vector<Frame> frames) : frames_(std::move(frames)) {}

  base::Result<net::WebSocketMessage> ReadMessage() override {
    std::unique_lock lock(mu_);
    if (next_ < frames_.size()) {
      const Frame& f = frames_[next_++];
      return net::WebSocketMessage{.type = static_cast<net::WebSocketMessage::Type>(f.type),
                                   .data = f.data};
    }
    closedCv_.wait(lock, [this] { return closed_; });
    return base::Unexpected(ErrReplayClosed);
  }

  base::Result<void> Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    closedCv_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;  // guards next_ and closed_
  std::condition_variable closedCv_;
  std::vector<Frame> frames_;
  std::size_t next_ = 0;
  bool closed_ = false;
};

broker::VenueWSDialHook recordHook(std::shared_ptr<session> s) {
  return [s](const base::Context& ctx, const std::string& target, const net::Headers& header,
             const broker::AtmosphereDialer& realDial)
             -> base::Result<std::unique_ptr<broker::AtmosphereConn>> {
    auto conn = realDial(ctx);
    if (!conn) return conn;
    std::size_t idx = 0;
    {
      std::lock_guard lock(s->mu);
      s->tape.dials.push_back(Dial{.url = scrubURL(target)});
      idx = s->tape.dials.size() - 1;
    }
    s->open.fetch_add(1);
    return std::unique_ptr<broker::AtmosphereConn>(
        std::make_unique<teeConn>(std::move(*conn), s, idx, cookieValues(header)));
  };
}

broker::VenueWSDialHook replayHook(std::shared_ptr<session> s) {
  return [s](const base::Context&, const std::string&, const net::Headers&,
             const broker::AtmosphereDialer&)
             -> base::Result<std::unique_ptr<broker::AtmosphereConn>> {
    std::lock_guard lock(s->mu);
    const auto& dials = s->tape.dials;
    if (dials.empty()) {
      return base::Unexpected(base::Errorf(
          "venuews: no recorded Atmosphere connection on %s (the recording opened none in this "
          "phase)",
          s->name));
    }
    const std::size_t at = static_cast<std::size_t>(s->served) < dials.size()
                               ? static_cast<std::size_t>(s->served)
                               : dials.size() - 1;
    ++s->served;
    std::vector<Frame> frames = dials[at].frames.value_or(std::vector<Frame>{});
    return std::unique_ptr<broker::AtmosphereConn>(std::make_unique<replayConn>(std::move(frames)));
  };
}

struct opened {
  std::shared_ptr<session> s;
  broker::VenueWSDialHook hook;
};

base::Result<opened> openSession(std::string_view mode, std::string_view dir,
                                 std::string_view name) {
  if (name.empty() || mode.empty()) return opened{};
  auto path = TapePathFor(dir, name);
  if (!path) return base::Unexpected(base::Errorf("venuews: cassette %w", path.error()));
  auto s = std::make_shared<session>();
  s->mode = std::string(mode);
  s->name = std::string(name);
  s->path = *path + ".atmosphere.json";
  s->tape.cassette = s->name;
  if (mode == kRecord) {
    bool prefixed = false;
    for (std::string_view p : kVenueRecordPrefixes) prefixed = prefixed || name.starts_with(p);
    if (!prefixed) {
      return base::Unexpected(base::Errorf("%w (got %q)", ErrVenueRecordPrefix, name));
    }
    return opened{s, recordHook(s)};
  }
  if (mode == kReplay) {
    auto data = base::ReadFile(s->path);
    if (!data) {
      if (!base::Is(data.error(), base::ErrNotExist)) {
        return base::Unexpected(base::Errorf("venuews: read %s: %w", s->path, data.error()));
      }
    } else {
      Tape t;
      if (auto r = base::json::UnmarshalInto(*data, t); !r) {
        return base::Unexpected(base::Errorf("venuews: parse %s: %w", s->path, r.error()));
      }
      s->tape = std::move(t);
    }
    return opened{s, replayHook(s)};
  }
  return base::Unexpected(
      base::Errorf("venuews: mode %q must be %q or %q", mode, kRecord, kReplay));
}

// Retires a session: waits for its recorded connections, then writes a record tape.
std::pair<Report, base::Error> stop(session& s) {
  const base::Time began = timeutil::Now();
  while (s.open.load() > 0 && timeutil::Now().Sub(began) < RetireDrainTimeout) {
    retireSleep(kRetireCheck);
  }
  std::lock_guard lock(s.mu);
  Report rep{.tape = s.path,
             .mode = s.mode,
             .dials_recorded = static_cast<std::int64_t>(s.tape.dials.size()),
             .dials_served = s.served,
             .open_at_retire = s.open.load()};
  if (s.mode != kRecord || s.tape.dials.empty()) return {rep, {}};
  if (auto r = base::MkdirAll(base::DirName(s.path), kTapeDirMode); !r) {
    return {rep, base::Errorf("venuews: mkdir for %s: %w", s.path, r.error())};
  }
  auto encoded = base::json::MarshalIndent(s.tape, "", "  ");
  if (!encoded) return {rep, base::Errorf("venuews: encode %s: %w", s.path, encoded.error())};
  if (auto r = base::WriteFileAtomic(s.path, *encoded + "\n", kTapeFileMode); !r) {
    return {rep, base::Errorf("venuews: write %s: %w", s.path, r.error())};
  }
  if (rep.open_at_retire > 0) {
    return {rep, base::Errorf(
                     "venuews: %s was retired with %d Atmosphere connection(s) still open after "
                     "%s: the tape is written but INCOMPLETE (its later frames are missing)",
                     s.path, rep.open_at_retire, RetireDrainTimeout)};
  }
  return {rep, {}};
}

std::mutex gMu;                 // the module lock: one Select at a time
std::shared_ptr<session> gCur;  // guarded by gMu

}  // namespace

std::string SidecarPath(std::string_view dir, std::string_view cassette, std::string_view suffix) {
  std::string folder = dir.empty() ? cassettesDir() : std::string(dir);
  return base::JoinPath(folder, std::string(cassette) + std::string(suffix));
}

std::string TapePath(std::string_view dir, std::string_view cassette) {
  return SidecarPath(dir, cassette, ".atmosphere.json");
}

std::pair<Report, base::Error> Select(std::string_view mode, std::string_view dir,
                                      std::string_view cassette) {
  std::lock_guard lock(gMu);
  auto next = openSession(mode, dir, cassette);
  opened installed = next ? *next : opened{};
  if (installed.s == nullptr && mode == kReplay) {
    // Replay promises that nothing reaches a venue, also with no tape or a tape that would not
    // open: every dial then meets an empty tape.
    installed.s = std::make_shared<session>();
    installed.s->mode = std::string(mode);
    installed.s->name = std::string(cassette);
    installed.s->tape.cassette = installed.s->name;
    installed.hook = replayHook(installed.s);
  }
  broker::SetVenueWSDialHook(installed.hook);
  std::shared_ptr<session> prev = std::move(gCur);
  gCur = installed.s;
  Report rep;
  if (prev != nullptr) {
    auto [r, err] = stop(*prev);
    if (err) return {r, err};
    rep = std::move(r);
  }
  if (!next) return {rep, next.error()};
  return {rep, {}};
}

std::vector<std::string> cookieValues(const net::Headers& header) {
  std::vector<std::string> out;
  for (const std::string& value : header.Values("Cookie")) {
    for (std::string_view piece : base::Split(value, ";")) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string v(base::TrimSpace(piece.substr(eq + 1)));
      if (v.empty() || v == kRedacted) continue;
      out.push_back(std::move(v));
    }
  }
  return out;
}

std::string scrubURL(std::string_view target) {
  auto u = net::Url::Parse(target);
  if (!u) return "";
  return u->scheme + "://" + u->host + u->path;
}

void SetRetireSleepForTest(std::function<void(base::Duration)> sleep) {
  std::lock_guard lock(gSleepMu);
  gSleep = std::move(sleep);
}

}  // namespace zelvor::vcr::venuews
