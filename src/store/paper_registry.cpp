/*
 * Hands out paper connectors by connection id in three steps: by id in conns_, by account file in
 * byPath_, and last by loading the file, so ids that lead to one file get one connector.
 * SetMarkSource and Get meet on mu_: a connector is either in byPath_ when the source changes, or
 * takes the new source when Get makes it. Provider wraps Get in a callable for the connector
 * factory.
 */
#include "store/paper_registry.h"

#include <utility>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "store/state_file.h"

namespace zelvor::store {

std::shared_ptr<PaperRegistry> NewPaperRegistry(std::string dir) {
  return std::make_shared<PaperRegistry>(std::move(dir));
}

void PaperRegistry::SetMarkSource(MarkSourceFunc source) {
  std::vector<std::shared_ptr<PaperConnector>> conns;
  {
    std::lock_guard lock(mu_);
    markSource_ = source;
    // byPath_ holds each connector once, while conns_ repeats one that several ids share. The list
    // is copied so that the connectors are called after mu_ is released.
    for (const auto& [path, conn] : byPath_) conns.push_back(conn);
  }
  for (const auto& conn : conns) conn->SetMarkSource(source);
}

std::shared_ptr<PaperConnector> PaperRegistry::Get(const std::string& connection_id, bool testnet) {
  std::lock_guard lock(mu_);
  if (auto it = conns_.find(connection_id); it != conns_.end()) return it->second;

  std::string path = PaperAccountPath(dir_, connection_id);
  if (auto it = byPath_.find(path); it != byPath_.end()) {
    base::Logf(
        "[desktop] The paper connection %q uses the same account file as another paper "
        "connection (%s), so the two share one paper account.",
        connection_id, path);
    // Records the id as an alias, so that its next Get stops at the first lookup and the message
    // above is logged once for it.
    conns_.emplace(connection_id, it->second);
    return it->second;
  }

  std::shared_ptr<PaperConnector> conn;
  if (base::Result<std::shared_ptr<PaperConnector>> loaded = LoadPaperConnector(path, testnet)) {
    conn = std::move(*loaded);
  } else {
    conn = NewPaperConnector(path, testnet);
    base::Result<std::string> moved = internal::MoveAside(path);
    if (moved) {
      base::Logf(
          "[desktop] The paper account file %s could not be loaded (%v). It was moved to %s and "
          "kept there; a fresh paper account begins.",
          path, loaded.error(), *moved);
    } else {
      base::Logf(
          "[desktop] The paper account file %s could not be loaded (%v) and could not be moved "
          "aside (%v). A fresh paper account is shown, but it saves nothing, and so cannot trade, "
          "until the file can be moved aside; it is never written over.",
          path, loaded.error(), moved.error());
      conn->keepAsideBeforeWriting(loaded.error());
    }
  }
  conn->SetMarkSource(markSource_);
  conns_.emplace(connection_id, conn);
  byPath_.emplace(std::move(path), conn);
  return conn;
}

broker::PaperConnectorProvider PaperRegistry::Provider() {
  // shared_from_this throws std::bad_weak_ptr when no shared_ptr owns the registry.
  std::shared_ptr<PaperRegistry> self = shared_from_this();
  return [self](const std::string& connection_id, bool testnet) -> broker::ConnectorPtr {
    return self->Get(connection_id, testnet);
  };
}

}  // namespace zelvor::store
