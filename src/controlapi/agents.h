// Whose agents these are: whether a slug names an agent the user follows or one of the user's
// own strategies. Only such an agent has an auto-execute switch, whether the desktop's screen or
// the paired phone flips it: every switch is saved in the vault and copied into each settings
// backup, so a name that no agent has must never reach them.
//
// Thread-safety: pure functions over the cloud client, which is safe for concurrent use.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"

namespace zelvor::zelvor {
class Client;
}

namespace zelvor::controlapi {

enum class AgentMembership { kYes, kNo, kUnconfirmed };

// The agents the cloud service lists as followed or owned now, read once within ten seconds;
// complete is false when a list could not be read (or there is no cloud client). Each failed read
// is told to log as one line.
struct AgentList {
  std::set<std::string> slugs;
  bool complete = true;
};
AgentList FollowedOrOwned(const base::Context& ctx, zelvor::Client* client,
                          const std::function<void(std::string_view)>& log);

// kYes for an agent the process already knows (followed or owned at some pass, pinned by the
// environment, or switched before), else for one the cloud service lists now; kUnconfirmed when
// the service could not be read; kNo otherwise.
AgentMembership FollowsOrOwns(const base::Context& ctx, const std::string& slug, bool known,
                              zelvor::Client* client,
                              const std::function<void(std::string_view)>& log);

}  // namespace zelvor::controlapi
