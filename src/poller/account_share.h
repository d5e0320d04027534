// What this app's records on other connections hold of a leg of the account one connection
// trades. Two keys of one exchange account see one position (or one coin balance): what a
// connection may claim of it is what the account holds beside the twins of the others.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "exec/executor.h"
#include "store/twin.h"

namespace zelvor::poller {

struct OtherConnectionsShare {
  double qty = 0;                        // what their twins hold of the leg
  std::vector<std::string> connections;  // whose twins they are, each once
  std::vector<store::Twin> twins;        // the twins themselves
};

// Of legs (the leg's twins on every connection, under any spelling of its market), those of
// connections other than connection that trade the same account as mine: the same venue, unless
// both venues name their accounts and the two differ, or the two reach the venue at two addresses.
// Where the venue names no account the twin is counted: a share that may be another connection's
// is never this one's. A failure when an account could not be read.
base::Result<OtherConnectionsShare> otherConnectionsShare(
    const base::Context& ctx, exec::Executor& mine, std::string_view connection,
    const std::vector<store::Twin>& legs,
    const std::function<std::shared_ptr<exec::Executor>(const store::Twin&)>& executor_of);

// As otherConnectionsShare, of a holding of coins: what each of their records still claims of
// it, less what its own stop shows it sold since (a record not settled yet claims no coins its
// stop sold), in qty; twins as they are recorded.
base::Result<OtherConnectionsShare> otherCoinClaims(
    const base::Context& ctx, exec::Executor& mine, std::string_view connection,
    const std::vector<store::Twin>& legs,
    const std::function<std::shared_ptr<exec::Executor>(const store::Twin&)>& executor_of);

// What otherConnectionsShare counts of legs, in qty; where an account could not be read, every
// other connection's twin of legs counts, as a share that may be another connection's is never
// this one's.
double OthersRecordedOnAccount(
    const base::Context& ctx, exec::Executor& mine, std::string_view connection,
    const std::vector<store::Twin>& legs,
    const std::function<std::shared_ptr<exec::Executor>(const store::Twin&)>& executor_of);

}  // namespace zelvor::poller
