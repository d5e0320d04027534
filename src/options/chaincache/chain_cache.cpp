#include "options/chaincache/chain_cache.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "timeutil/timeutil.h"

namespace zelvor::options::chaincache {

class cachedOptionsChainSource final : public broker::OptionsChainSource {
 public:
  cachedOptionsChainSource(std::shared_ptr<broker::OptionsChainSource> inner, base::Duration ttl);

  base::Result<Chain> GetOptionsChain(const base::Context& ctx,
                                      const std::string& currency) override;

 private:
  struct chainFetch;

  const std::shared_ptr<broker::OptionsChainSource> inner_;
  const base::Duration ttl_;
  std::mutex mu_;                         // guards the three maps
  std::map<std::string, base::Time> at_;  // last successful fetch per currency
  std::map<std::string, Chain> chain_;    // the chain of that fetch
  std::map<std::string, std::shared_ptr<chainFetch>> inflight_;  // the fetch now running
};

// One running fetch. done and result are written once, under mu, by the fetching call.
struct cachedOptionsChainSource::chainFetch {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<base::Result<Chain>> result;  // none: the fetch ended without a result

  // Blocks until the fetch has ended or ctx has.
  base::Result<Chain> wait(const base::Context& ctx) {
    const auto id = ctx.OnCancel([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done || ctx.Done(); });
    std::optional<base::Result<Chain>> out;
    if (done) out = result ? *result : base::Result<Chain>(base::Unexpected(errChainFetchAborted));
    lock.unlock();
    // Outside mu: the callback takes it, and removal waits for a running callback.
    ctx.RemoveOnCancel(id);
    if (out) return std::move(*out);
    return base::Unexpected(ctx.Err());
  }

  void finish(std::optional<base::Result<Chain>> r) {
    {
      std::lock_guard lock(mu);
      done = true;
      result = std::move(r);
    }
    cv.notify_all();
  }
};

cachedOptionsChainSource::cachedOptionsChainSource(
    std::shared_ptr<broker::OptionsChainSource> inner, base::Duration ttl)
    : inner_(std::move(inner)), ttl_(ttl) {}

base::Result<Chain> cachedOptionsChainSource::GetOptionsChain(const base::Context& ctx,
                                                              const std::string& currency) {
  std::shared_ptr<chainFetch> fetch;
  {
    std::unique_lock lock(mu_);
    if (auto it = at_.find(currency); it != at_.end() && timeutil::Now().Sub(it->second) < ttl_) {
      return chain_.at(currency);
    }
    if (auto it = inflight_.find(currency); it != inflight_.end()) {
      fetch = it->second;
      lock.unlock();
      return fetch->wait(ctx);
    }
    fetch = std::make_shared<chainFetch>();
    inflight_.emplace(currency, fetch);
  }

  // Ends the fetch also when the inner call throws, so that its waiters are released (with
  // errChainFetchAborted) and the next call for the currency starts a fetch of its own.
  struct Finisher {
    cachedOptionsChainSource& self;
    const std::string& currency;
    const std::shared_ptr<chainFetch>& fetch;
    std::optional<base::Result<Chain>> result;
    ~Finisher() {
      {
        std::lock_guard lock(self.mu_);
        if (auto it = self.inflight_.find(currency);
            it != self.inflight_.end() && it->second == fetch) {
          self.inflight_.erase(it);
        }
      }
      fetch->finish(std::move(result));
    }
  } finisher{*this, currency, fetch, std::nullopt};

  base::Result<Chain> got = inner_->GetOptionsChain(ctx, currency);
  if (got) {
    std::lock_guard lock(mu_);
    at_[currency] = timeutil::Now();
    chain_[currency] = *got;
  }
  finisher.result = got;
  return got;
}

std::shared_ptr<broker::OptionsChainSource> NewCachedOptionsChainSource(
    std::shared_ptr<broker::OptionsChainSource> inner, base::Duration ttl) {
  if (!inner) return nullptr;
  return std::make_shared<cachedOptionsChainSource>(std::move(inner), ttl);
}

}  // namespace zelvor::options::chaincache
