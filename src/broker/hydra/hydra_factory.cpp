// The connector factory's construction rule for "hydra" connections.
#include <memory>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "broker/hydra/hydra.h"

namespace zelvor::broker::hydra {

base::Result<ConnectorPtr> CreateHydraConnector(const ConnectorFactory& factory,
                                                const ConnectionConfig& cfg) {
  std::string username = cfg.Username;
  std::string password = cfg.Password;
  const FieldDecryptor* dec = factory.Encryptor();
  if (username.empty() && !cfg.EncryptedUsername.empty() && dec != nullptr) {
    auto user = dec->DecryptBytes(cfg.EncryptedUsername);
    if (!user) {
      return base::Unexpected(base::Errorf("failed to decrypt Hydra username: %w", user.error()));
    }
    auto pw = dec->DecryptBytes(cfg.EncryptedPassword);
    if (!pw) {
      return base::Unexpected(base::Errorf("failed to decrypt Hydra password: %w", pw.error()));
    }
    username = std::move(*user);
    password = std::move(*pw);
  }
  if (username.empty() || password.empty()) {
    return base::Unexpected(base::NewError(
        "hydra: the connection has no usable user name and password (sealed credentials need "
        "the factory's decryptor); add them to the connection to trade on Hydra"));
  }

  // Every prop firm runs its own deployment, and the login goes wherever this points: a
  // missing address is refused rather than guessed.
  std::string base_url(base::TrimSpace(cfg.BaseURL));
  while (base_url.ends_with('/')) base_url.pop_back();
  if (base_url.empty()) {
    return base::Unexpected(base::NewError(
        "hydra: the connection names no web address of its Hydra trading platform (base_url); "
        "set it to the address you log in to in the browser -- the login is never sent to a "
        "guessed host"));
  }

  std::vector<HydraOption> options;
  if (factory.HTTPClient()) options.push_back(WithHydraHTTPClient(factory.HTTPClient()));
  // The factory reaches the process's one cache, so a logged-in session outlives this connector.
  HydraSessionCache& sessions =
      factory.hydraSessions<HydraSessionCache>([]() -> std::shared_ptr<HydraSessionCache> {
        return {&hydraProcessSessions(), [](HydraSessionCache*) {}};
      });
  return ConnectorPtr(newHydraConnectorVia(&sessions, cfg.ConnectionID, username, password,
                                           base_url, cfg.IsTestnet, options));
}

}  // namespace zelvor::broker::hydra
