#include "base/context.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace zelvor::base {

struct Context::State {
  // Guards every field below.
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<SteadyTime> deadline;
  bool never_ends = false;
  std::vector<std::weak_ptr<State>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // The callback being run by cancel(), so that RemoveOnCancel can wait for it.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  // Keeps the parent's state (and so its cancellation) alive while this child lives.
  std::shared_ptr<State> parent;

  void cancel(const Error& e) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::unique_lock lock(mu);
      if (err) return;
      err = e;
      kids.swap(children);
      running_thread = std::this_thread::get_id();
      while (!callbacks.empty()) {
        auto it = callbacks.begin();
        auto id = it->first;
        auto fn = std::move(it->second);
        callbacks.erase(it);
        running_id = id;
        lock.unlock();
        fn();
        lock.lock();
        running_id = 0;
        cv.notify_all();
      }
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancel(e);
    }
  }

  // Ends the context lazily when its deadline has passed, so that Err() is exact even if the
  // timer thread has not woken yet.
  void checkDeadline() {
    bool expired = false;
    {
      std::lock_guard lock(mu);
      expired = !err && deadline && std::chrono::steady_clock::now() >= *deadline;
    }
    if (expired) cancel(ErrDeadlineExceeded);
  }
};

namespace {

// One thread ends every context whose deadline passes.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: lives as long as the process
    return *t;
  }

  void Add(SteadyTime when, std::weak_ptr<Context::State> s) {
    bool earliest;
    {
      std::lock_guard lock(mu_);
      earliest = queue_.empty() || when < queue_.top().when;
      queue_.push(Entry{when, std::move(s)});
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    // The timer thread only needs waking when its next wake-up moves earlier.
    if (earliest) cv_.notify_one();
  }

 private:
  struct Entry {
    SteadyTime when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto s = queue_.top().state;
      queue_.pop();
      lock.unlock();
      if (auto st = s.lock()) st->checkDeadline();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  bool started_ = false;
};

std::shared_ptr<Context::State> backgroundState() {
  static auto s = [] {
    auto st = std::make_shared<Context::State>();
    st->never_ends = true;
    return st;
  }();
  return s;
}

}  // namespace

Context::Context() : state_(backgroundState()) {}

Error Context::Err() const {
  if (state_->never_ends) return Error();
  state_->checkDeadline();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return static_cast<bool>(state_->err); });
}

bool Context::WaitFor(Duration d) const {
  const auto until = std::chrono::steady_clock::now() + d.Chrono();
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (state_->err) return true;
    const auto now = std::chrono::steady_clock::now();
    if (state_->deadline && now >= *state_->deadline) {
      // End it here rather than trusting the timer thread's latency.
      lock.unlock();
      state_->checkDeadline();
      lock.lock();
      continue;
    }
    if (now >= until) return false;
    auto wake = until;
    if (state_->deadline && *state_->deadline < wake) wake = *state_->deadline;
    state_->cv.wait_until(lock, wake);
  }
}

std::uint64_t Context::OnCancel(std::function<void()> fn) const {
  if (state_->never_ends) return 0;
  state_->checkDeadline();
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool Context::RemoveOnCancel(std::uint64_t id) const {
  if (id == 0) return false;
  std::unique_lock lock(state_->mu);
  if (state_->callbacks.erase(id) > 0) return true;
  if (state_->running_thread != std::this_thread::get_id()) {
    state_->cv.wait(lock, [&] { return state_->running_id != id; });
  }
  return false;
}

std::pair<Context, std::function<void()>> newChild(const Context& parent,
                                                   std::optional<SteadyTime> deadline) {
  auto child = std::make_shared<Context::State>();
  auto ps = parent.state_;
  // Ends the parent first when its own deadline has passed, so the child inherits that end.
  if (!ps->never_ends) ps->checkDeadline();
  // The child's fields are set only while no other thread can reach it: once it is in its
  // parent's list, a cancel of the parent may write them at any moment (under the child's lock).
  bool live = false;
  {
    // Background() changes nothing after it is made, and every thread starts children of it.
    std::unique_lock lock(ps->mu, std::defer_lock);
    if (!ps->never_ends) lock.lock();
    if (ps->deadline && (!deadline || *ps->deadline < *deadline)) deadline = ps->deadline;
    child->deadline = deadline;
    if (!ps->never_ends) {
      child->parent = ps;
      if (ps->err) child->err = ps->err;
    }
    if (!child->err && deadline && std::chrono::steady_clock::now() >= *deadline) {
      child->err = ErrDeadlineExceeded;
    }
    live = !child->err;
    if (!ps->never_ends && live) {
      // Drop the entries of children that are gone, so a long-lived parent does not grow.
      auto& kids = ps->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(),
                                [](const std::weak_ptr<Context::State>& w) { return w.expired(); }),
                 kids.end());
      kids.push_back(child);
    }
  }
  if (deadline && live) DeadlineTimer::Get().Add(*deadline, child);
  std::weak_ptr<Context::State> weak = child;
  auto cancel = [weak] {
    if (auto s = weak.lock()) s->cancel(ErrCanceled);
  };
  return {Context(child), cancel};
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return newChild(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return newChild(parent, std::chrono::steady_clock::now() + d.Chrono());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  return newChild(parent, deadline);
}

Context WithoutCancel(const Context&) { return Context(); }

std::pair<Context, CancelFunc> WithDeadlineForTest(const Context& parent) {
  auto [ctx, cancel] = newChild(parent, std::chrono::steady_clock::now() + std::chrono::hours(1));
  std::weak_ptr<Context::State> weak = ctx.state_;
  return {ctx, [weak] {
            if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded);
          }};
}

Result<void> SleepFor(const Context& ctx, Duration d) {
  if (Error e = ctx.Err()) return Unexpected(e);
  if (d.Nanoseconds() <= 0) return {};
  if (ctx.WaitFor(d)) return Unexpected(ctx.Err());
  return {};
}

Context NotifySignals(const Context& parent, std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = WithCancel(parent);
  std::thread([set, cancel = cancel] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) cancel();
    }
  }).detach();
  return ctx;
}

}  // namespace zelvor::base
